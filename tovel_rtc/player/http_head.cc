/*
 * Turns the text of a response head into a status code and a map of fields, then answers typed
 * questions from that map. ParseHttpHead walks the text line by line: the first line goes to
 * ParseStatusLine, later ones are split at their first colon and stored under a lower-case name.
 * The HttpHead accessors look those names up and pass numeric text to ParseDecimal64. No state is
 * kept between calls.
 */
#include "tovel_rtc/player/http_head.h"

#include <strings.h>

#include <cctype>

namespace tovel_rtc {

namespace {

constexpr size_t kMaxLine = 511;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Reads an unsigned decimal at text[*at], as many digits as there are (at
// most 9, so it fits); false without digits.
bool ReadUnsigned(const std::string& text, size_t* at, unsigned* value) {
  size_t i = *at;
  unsigned v = 0;
  int digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // A tenth digit fails the whole read, leading zeros included; *at and *value are still
    // unchanged then.
    if (++digits > 9) return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  if (digits == 0) return false;
  *value = v;
  *at = i;
  return true;
}

bool ParseStatusLine(const std::string& line, HttpHead* out) {
  if (line.compare(0, 4, "HTTP") != 0) return false;
  size_t at = 4;
  unsigned code = 0;
  if (at < line.size() && line[at] == '/') {
    unsigned major = 0, minor = 0;
    ++at;
    if (!ReadUnsigned(line, &at, &major) || major != 1) return false;
    if (at >= line.size() || line[at] != '.') return false;
    ++at;
    if (!ReadUnsigned(line, &at, &minor)) return false;
    out->version_missing = false;
  } else {
    out->version_missing = true;
  }
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  // What follows the digits is ignored: "HTTP/1.1 206 Partial Content" gives 206.
  if (!ReadUnsigned(line, &at, &code)) return false;
  out->status = code;
  return true;
}

}  // namespace

bool ParseDecimal64(const std::string& text, int64_t* value) {
  // The largest 18-digit number is below the int64_t maximum, which has 19 digits, so the loop
  // needs no overflow check.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

const std::string* HttpHead::Field(const std::string& lower_name) const {
  auto it = fields.find(lower_name);
  return it == fields.end() ? nullptr : &it->second;
}

int64_t HttpHead::ContentLength() const {
  const std::string* v = Field("content-length");
  int64_t n = 0;
  return v && ParseDecimal64(*v, &n) ? n : 0;
}

bool HttpHead::ContentRange(int64_t* first, int64_t* last, int64_t* total) const {
  const std::string* v = Field("content-range");
  if (!v || v->compare(0, 6, "bytes ") != 0) return false;
  const std::string rest = v->substr(6);
  const size_t dash = rest.find('-');
  const size_t slash = rest.find('/');
  // "bytes 100-199/1000" has its dash at 3 and its slash at 7 of the rest, giving 100, 199 and
  // 1000. A total of "*" gives false, with *first and *last already written.
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  return ParseDecimal64(rest.substr(0, dash), first) && ParseDecimal64(rest.substr(dash + 1, slash - dash - 1), last) &&
         ParseDecimal64(rest.substr(slash + 1), total);
}

bool HttpHead::HasTransferCoding() const {
  const std::string* v = Field("transfer-encoding");
  return v && strcasecmp(v->c_str(), "identity") != 0;
}

bool ParseHttpHead(const std::string& head, HttpHead* out) {
  *out = HttpHead();
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    if (end - at > kMaxLine) {
      if (first) return false;
      break;
    }
    const std::string line = head.substr(at, end - at);
    // Without a final LF, end is head.size(), so this steps past it and ends the loop.
    at = end + 1;
    if (first) {
      if (!ParseStatusLine(line, out)) return false;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    // The empty line that closes the head is passed over here too.
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    if (name.empty()) continue;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out->fields[name] = Trim(line.substr(colon + 1));
  }
  // An empty head has no status line, so it gives false.
  return !first;
}

}  // namespace tovel_rtc
