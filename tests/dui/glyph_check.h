// Finds the characters of a text that the window layer draws as its missing-glyph
// box: each character is drawn alone and compared with a character no font has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "duilib/UIRender.h"

namespace dui_test {

inline std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

inline std::vector<uint32_t> CodepointsOf(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The pixels of one character, black on white, 40 px high.
inline std::vector<uint8_t> InkOf(uint32_t cp) {
  DuiLib::CRenderCanvas canvas;
  canvas.Resize(64, 64);
  canvas.Clear(0xFFFFFFFFu);
  canvas.DrawText({0, 0, 64, 64}, Utf8Of(cp), 0xFF000000u, 40, DuiLib::DT_LEFT | DuiLib::DT_TOP);
  return std::vector<uint8_t>(canvas.Data(), canvas.Data() + 64 * 64 * 4);
}

inline bool HasInk(const std::vector<uint8_t>& px) {
  for (size_t i = 0; i < px.size(); i += 4)
    if (px[i] < 128) return true;
  return false;
}

// The characters of `text` (blanks aside) drawn as the box or not at all, as UTF-8.
inline std::string MissingGlyphs(const std::string& text) {
  static const std::vector<uint8_t> box = InkOf(0x10FFFD);  // a private-use character of no font
  std::string missing;
  for (uint32_t cp : CodepointsOf(text)) {
    if (cp == ' ' || cp == 0x3000) continue;
    std::vector<uint8_t> ink = InkOf(cp);
    if (ink == box || !HasInk(ink)) missing += Utf8Of(cp);
  }
  return missing;
}

}  // namespace dui_test
