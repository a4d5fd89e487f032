/*
 * Returns a copy of a log text in which ICE passwords and the string values of five JSON members
 * read as ***. The ICE pass runs first, then one pass per key over the previous result. Each pass
 * scans forward and copies what it does not mask, so the text need not be valid JSON.
 */
#include "tovel_rtc/janus/log_mask.h"

#include <array>

namespace tovel_rtc {

namespace {

constexpr std::string_view kMask = "***";

// Characters an ICE password may hold.
bool IsIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the run of ICE characters after each "a=ice-pwd:".
std::string MaskIcePasswords(std::string_view text) {
  static constexpr std::string_view kAttr = "a=ice-pwd:";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(kAttr, pos);
    if (at == std::string_view::npos) break;
    size_t value = at + kAttr.size();
    out.append(text.substr(pos, value - pos));
    size_t end = value;
    while (end < text.size() && IsIceChar(text[end])) ++end;
    // An attribute with no password after it gets no mask; "a=ice-pwd:ab+1" becomes
    // "a=ice-pwd:***".
    if (end > value) out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Masks the string value of `"<key>" : "..."`, wherever the member stands.
std::string MaskJsonMember(std::string_view text, std::string_view key) {
  // The quotes are part of the search, so the key pwd does not match inside "ice-pwd".
  const std::string quoted = "\"" + std::string(key) + "\"";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(quoted, pos);
    if (at == std::string_view::npos) break;
    size_t i = at + quoted.size();
    while (i < text.size() && IsSpace(text[i])) ++i;
    // Without a colon the quoted word is itself a value, as in {"type":"token"}, and is copied
    // unmasked.
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;  // the value's opening quote
    out.append(text.substr(pos, i - pos));
    // A backslash skips the character after it, so an escaped quote does not end the value early.
    size_t end = i;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(kMask);
    // A text ending in a backslash can push end one past its size, and substr would throw there. A
    // value with no closing quote is masked to the end of the text.
    pos = end < text.size() ? end : text.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string MaskLogSecrets(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"apisecret", "token", "credential", "password", "pwd"};
  std::string out = MaskIcePasswords(text);
  for (std::string_view key : kKeys) out = MaskJsonMember(out, key);
  return out;
}

}  // namespace tovel_rtc
