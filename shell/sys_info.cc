#include "sys_info.h"

#include <cpuid.h>
#include <dirent.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "lang.h"

namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The per-round shift amounts and the sine-derived constants of MD5.
const uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t Rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

void Md5Block(uint32_t h[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 | uint32_t(p[i * 4 + 3]) << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = tmp;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
}

std::string LocaleText() {
  for (const char* var : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) return v;
  }
  return std::string();
}

}  // namespace

void Md5(const void* data, size_t len, uint8_t digest[16]) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t full = len / 64 * 64;
  for (size_t off = 0; off < full; off += 64) Md5Block(h, p + off);
  uint8_t tail[128] = {0};
  size_t rest = len - full;
  if (rest) memcpy(tail, p + full, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(len) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t off = 0; off < tail_len; off += 64) Md5Block(h, tail + off);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<uint8_t>(h[i] >> (8 * k));
}

std::string Md5Hex(const std::string& text) {
  uint8_t d[16];
  Md5(text.data(), text.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool GetMacAddress(std::string& out, const std::string& sys_class_net) {
  DIR* dir = opendir(sys_class_net.c_str());
  if (!dir) return false;
  struct Adapter {
    long index;
    std::string name;
  };
  std::vector<Adapter> adapters;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = sys_class_net + "/" + e->d_name;
    std::string index = ReadFirstLine(base + "/ifindex");
    adapters.push_back({index.empty() ? 1L << 30 : atol(index.c_str()), e->d_name});
  }
  closedir(dir);
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  for (const Adapter& a : adapters) {
    std::string base = sys_class_net + "/" + a.name;
    if (ReadFirstLine(base + "/type") != "1") continue;  // ARPHRD_ETHER
    if (access((base + "/wireless").c_str(), F_OK) == 0 || access((base + "/phy80211").c_str(), F_OK) == 0)
      continue;
    unsigned v[6];
    std::string addr = ReadFirstLine(base + "/address");
    if (sscanf(addr.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) continue;
    char text[13];
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", v[0], v[1], v[2], v[3], v[4], v[5]);
    out = text;
    return true;
  }
  return false;
}

bool GetDeviceId(std::string& out, const std::string& sys_class_net) {
  std::string mac;
  if (!GetMacAddress(mac, sys_class_net)) return false;
  out = Md5Hex(mac);
  return true;
}

std::string SysInfo::ToUtf8(const std::u16string& text) { return Utf16ToUtf8(text); }

int SysInfo::GetCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  int count = 0;
  for (int i = 0; i < 32; ++i)  // the low 32 bits of the affinity mask
    if (CPU_ISSET(i, &set)) ++count;
  return count;
}

std::string SysInfo::GetCpuVendor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return std::string();
  char v[13];
  memcpy(v, &b, 4);
  memcpy(v + 4, &d, 4);
  memcpy(v + 8, &c, 4);
  v[12] = '\0';
  return v;
}

int64_t SysInfo::GetMemorySize() {
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    printf("GlobalMemoryStatusEx failed.\n");
    return -1;
  }
  return static_cast<int64_t>(si.totalram) * si.mem_unit;
}

std::string SysInfo::GetDeviceModel() { return "Not available"; }

std::string SysInfo::GetPlatformName() { return "linux"; }

std::string SysInfo::GetCountryId() {
  std::string loc = LocaleText();
  size_t us = loc.find('_');
  if (us == std::string::npos) return std::string();
  std::string country = loc.substr(us + 1, loc.find_first_of(".@", us + 1) - us - 1);
  if (country.size() > 49) country.resize(49);
  return country;
}

std::string SysInfo::GetCpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    std::string name = line.substr(colon + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    if (name.size() > 49) name.resize(49);
    return name;
  }
  return std::string();
}

std::string SysInfo::GetOsName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::string();
}
