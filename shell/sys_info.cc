/*
 * Gathers facts about the machine from kernel files, system calls, the CPUID instruction and the
 * locale variables. Nothing is cached, so a call reads its source anew, and a failed read shows as
 * an empty string, 0, -1 or false. The device id builds on the adapter search: the chosen MAC
 * address becomes fixed-form text, and that text is hashed, so a change to the choice or the
 * format changes the id.
 */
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

std::string LocaleText() {
  // The first variable that is set and not empty wins, even if it names no country: with LC_ALL=C,
  // LANG is not consulted.
  for (const char* var : {"LC_ALL", "LC_ADDRESS", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) return v;
  }
  return std::string();
}

}  // namespace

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
    // An adapter without a readable index sorts behind those with ordinary ones.
    adapters.push_back({index.empty() ? 1L << 30 : atol(index.c_str()), e->d_name});
  }
  closedir(dir);
  // readdir gives no fixed order; sorting by index, then name, makes the same adapter win on each
  // run.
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
    // All six octets must parse, or the next adapter is tried; |out| stays untouched until one
    // succeeds.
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

// Counts the CPUs this process may run on, not those installed, so the result is at most 32; 0
// means the mask could not be read.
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
  // CPUID leaf 0 spreads the twelve characters over EBX, EDX and ECX in that order, hence d before
  // c.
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
  // totalram counts blocks of mem_unit bytes; widening it first keeps the product in 64 bits.
  return static_cast<int64_t>(si.totalram) * si.mem_unit;
}

std::string SysInfo::GetDeviceModel() { return "Not available"; }

std::string SysInfo::GetPlatformName() { return "linux"; }

std::string SysInfo::GetCountryId() {
  std::string loc = LocaleText();
  size_t us = loc.find('_');
  if (us == std::string::npos) return std::string();
  // For "de_AT.UTF-8" us is 2 and the dot is at 5, so 5 - 2 - 1 = 2 characters give "AT". Without
  // a suffix the length is huge and substr stops at the end of the text.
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
    // For a blank value find_first_not_of gives npos, and erase then empties the name.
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
    // 12 is the length of "PRETTY_NAME="; a value that opens with a quote loses its first and last
    // character.
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::string();
}
