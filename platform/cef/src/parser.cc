/*
 * Splits a URL into its parts and converts between bytes and Base64 text. The functions share no
 * state. The URL parser and the decoder report bad input by returning false and leave no
 * half-filled result: the parts stay blank and the decoded bytes are cleared.
 */
#include <cctype>

#include "include/cef_parser.h"

bool CefParseURL(const CefString& url, CefURLParts& parts) {
  const std::string& s = url.ToString();
  parts = CefURLParts();
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string scheme = s.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string rest = s.substr(colon + 1);
  std::string host, port, path, query, fragment, user, pass;
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      std::string cred = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t c = cred.find(':');
      user = cred.substr(0, c);
      if (c != std::string::npos) pass = cred.substr(c + 1);
    }
    size_t pc = authority.rfind(':');
    // A ':' with a ']' after it lies inside an IPv6 literal and starts no port: "[::1]" has none,
    // while "[::1]:80" gives "80".
    if (pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
      port = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
      for (char c : port)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = authority;
    for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (host.empty() && scheme != "file") return false;
  } else {
    path = rest;
  }
  parts.spec = s;
  parts.scheme = scheme;
  parts.username = user;
  parts.password = pass;
  parts.host = host;
  parts.port = port;
  parts.path = path;
  parts.query = query;
  parts.fragment = fragment;
  parts.origin = host.empty() ? scheme + "://" : scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/";
  return true;
}

CefString CefBase64Encode(const void* data, size_t data_size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((data_size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data_size; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over: one gives two characters and "==", two give three characters
  // and "=".
  if (i < data_size) {
    unsigned v = p[i] << 16;
    if (i + 1 < data_size) v |= p[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data_size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool CefBase64Decode(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  unsigned v = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=') { ++pad; continue; }
    else { out->clear(); return false; }
    if (pad) {  // data after padding
      out->clear();
      return false;
    }
    // Six bits come in per character and a byte goes out once eight are there. v is not cleared;
    // old bits fall off the top of the unsigned value. "TQ==" adds 19 and 16, which makes 12 bits:
    // 0x4D is stored and the last 4 are dropped.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>((v >> bits) & 0xFF));
    }
  }
  if (pad > 2 || (text.size() % 4) != 0) {
    out->clear();
    return false;
  }
  return true;
}
