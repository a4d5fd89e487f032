// The response head of the HTTP range stream: status line and header fields,
// parsed from the bytes a server sent. Used by HttpStream and its fuzz target.
#ifndef TOVEL_RTC_PLAYER_HTTP_HEAD_H_
#define TOVEL_RTC_PLAYER_HTTP_HEAD_H_

#include <cstdint>
#include <map>
#include <string>

namespace tovel_rtc {

struct HttpHead {
  unsigned status = 0;
  bool version_missing = false;  // "HTTP 200" without a version
  // Field names in lower case; a later field of a name replaces an earlier one.
  std::map<std::string, std::string> fields;

  const std::string* Field(const std::string& lower_name) const;
  // "Content-Length" as a decimal number; 0 when absent or not a number >= 0.
  int64_t ContentLength() const;
  // "Content-Range: bytes a-b/total"; false when absent or malformed.
  bool ContentRange(int64_t* first, int64_t* last, int64_t* total) const;
  // A transfer coding other than "identity" (the body would not be raw content).
  bool HasTransferCoding() const;
};

// A head is done when it ends with CR LF CR LF; no more than this many bytes
// are taken before the request fails.
constexpr size_t kMaxHttpHeadBytes = 64 * 1024;

// Parses a complete head. Lines end at LF; a line of more than 511 characters
// ends the parsing (the fields before it stay). False for a status line that is
// not "HTTP/1.x <code>" or "HTTP <code>".
bool ParseHttpHead(const std::string& head, HttpHead* out);

// A decimal number of at most 18 digits (no sign, no spaces); false otherwise.
bool ParseDecimal64(const std::string& text, int64_t* value);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_HTTP_HEAD_H_
