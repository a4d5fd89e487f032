/*
 * Strips leading and trailing whitespace by searching from both ends and copying the span between
 * them.
 */
#include "webrtc/base/stringutils.h"

namespace rtc {

const char kWhitespace[] = " \n\r\t";

std::string string_trim(const std::string& s) {
  size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

}  // namespace rtc
