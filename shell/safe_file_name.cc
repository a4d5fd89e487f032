/*
 * Turns free text into a usable file name: forbidden characters become '_', leading and trailing
 * dots and spaces go, and an empty remainder yields the fallback.
 */
#include "safe_file_name.h"

#include <cstring>

std::string SafeFileName(const std::string& part, const std::string& fallback, size_t maxBytes) {
  std::string out;
  out.reserve(part.size());
  for (unsigned char c : part) {
    if (c >= 0x80) {
      out += static_cast<char>(c);  // UTF-8 bytes never encode an ASCII separator
    } else if (c < 0x20 || c == 0x7f || strchr("/\\:*?\"<>|", c)) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return fallback;
  out.erase(0, begin);
  if (out.size() > maxBytes) {
    // Backs up to the start of a UTF-8 character: "aé" cut at 2 bytes becomes "a".
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Trimmed after the cut, which can leave a dot or space at the end.
  size_t end = out.find_last_not_of(". ");
  if (end == std::string::npos) return fallback;
  out.resize(end + 1);
  return out;
}

