/*
 * Splits an address with plain string searches, front to back: scheme, authority, then path and
 * query. It reports no syntax errors; a part that is missing leaves its field empty or zero.
 */
#include "tovel_rtc/janus/url.h"

#include <cctype>
#include <cstdlib>

namespace tovel_rtc {

ParsedUrl ParseUrl(const std::string& url) {
  ParsedUrl u;
  std::string rest = url;
  size_t sep = url.find("://");
  if (sep != std::string::npos) {
    u.scheme = url.substr(0, sep);
    for (auto& c : u.scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    rest = url.substr(sep + 3);
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  // The last '@' counts, so user info that itself contains an '@' is dropped whole.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    u.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      u.port = atoi(authority.c_str() + close + 2);
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = atoi(authority.c_str() + colon + 1);
  }
  if (u.port < 0 || u.port > 65535) u.port = 0;
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  if (q != std::string::npos) u.query = tail.substr(q + 1);
  return u;
}

}  // namespace tovel_rtc
