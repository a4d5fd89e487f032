// The parts of a gateway address, as both transports read it.
#pragma once

#include <string>

namespace tovel_rtc {

struct ParsedUrl {
  std::string scheme;  // lower case; "" when the text has no "://"
  std::string host;    // without user info, without the brackets of an IPv6 literal
  int port = 0;        // 0 = none given (or out of range): the scheme's default
  std::string path;    // from the first '/' up to the query; may be empty
  std::string query;   // without '?'
};

ParsedUrl ParseUrl(const std::string& url);

}  // namespace tovel_rtc
