#include "tovel_rtc/speech/speech_wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovel_rtc {
namespace {

constexpr uint64_t kMaxWavBytes = 64u << 20;

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool ReadWavSamples(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels) {
  *rate = 0;
  *channels = 0;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  struct stat st;
  std::string bytes;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxWavBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    bytes.resize(bytes.empty() ? 0 : fread(&bytes[0], 1, bytes.size(), f));
  }
  fclose(f);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0) return false;
  bool have_format = false;
  int bits = 0, format = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = Le32(b + at + 4);
    size_t body = at + 8;
    size_t available = bytes.size() - body;
    if (!memcmp(b + at, "fmt ", 4) && size >= 16 && available >= 16) {
      format = Le16(b + body);
      *channels = Le16(b + body + 2);
      *rate = static_cast<int>(Le32(b + body + 4) & 0x7fffffff);
      bits = Le16(b + body + 14);
      have_format = true;
    } else if (!memcmp(b + at, "data", 4)) {
      if (!have_format || format != 1 || bits != 16 || *channels < 1) return false;
      size_t n = std::min<size_t>(size, available) / 2;
      samples->resize(n);
      if (n) memcpy(samples->data(), b + body, n * 2);
      return true;
    }
    if (size > available) return false;
    at = body + size + (size & 1);
  }
  return false;
}


}  // namespace tovel_rtc
