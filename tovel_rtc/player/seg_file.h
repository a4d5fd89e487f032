// The ".cfg" file beside a cached download: which byte ranges of the ".tmp"
// file hold the content, for which URL, size and Content-MD5.
#ifndef TOVEL_RTC_PLAYER_SEG_FILE_H_
#define TOVEL_RTC_PLAYER_SEG_FILE_H_

#include <cstdint>
#include <map>
#include <string>

namespace tovel_rtc {

struct SegFile {
  std::string md5;
  std::string url;
  int64_t size = 0;
  std::map<int64_t, int64_t> segments;  // start -> end (exclusive)
};

// No ".cfg" larger than this is read.
constexpr int64_t kMaxSegFileBytes = 4 * 1024 * 1024;

// One compact JSON object {"md5","segs","size","url"} and CR LF.
std::string WriteSegFile(const SegFile& file);

// False (with the reason) for text that is no segment list: not JSON, members
// of other types, numbers out of 0..size, ranges that run backwards or overlap.
// An odd last element of "segs" is dropped.
bool ParseSegFile(const std::string& text, SegFile* out, std::string* why);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_SEG_FILE_H_
