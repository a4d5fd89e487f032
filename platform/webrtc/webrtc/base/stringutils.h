#ifndef WEBRTC_BASE_STRINGUTILS_H_
#define WEBRTC_BASE_STRINGUTILS_H_

#include <string>

namespace rtc {

// Spaces, tabs, carriage returns and line feeds: what string_trim removes.
extern const char kWhitespace[];

// `s` without leading and trailing whitespace ("" when nothing else is left).
std::string string_trim(const std::string& s);

}  // namespace rtc

#endif  // WEBRTC_BASE_STRINGUTILS_H_
