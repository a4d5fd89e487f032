// URL parts and Base64 as the library gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/cef_base.h"

struct CefURLParts {
  CefString spec, scheme, username, password, host, port, origin, path, query, fragment;
};

// false when the text is not an absolute URL.
bool CefParseURL(const CefString& url, CefURLParts& parts);
CefString CefBase64Encode(const void* data, size_t data_size);
// false (and `out` empty) when `text` is not Base64.
bool CefBase64Decode(const std::string& text, std::vector<uint8_t>* out);
