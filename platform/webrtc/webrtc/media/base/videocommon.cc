/*
 * Renders pixel-format codes and capture formats as text.
 */
#include "webrtc/media/base/videocommon.h"

#include <sstream>

namespace cricket {

std::string GetFourccName(uint32_t fourcc) {
  if (fourcc == FOURCC_ANY) return "ANY";
  std::string name;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte; unprintable bytes become '?'.
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    name += (c >= 32 && c < 127) ? c : '?';
  }
  return name;
}

std::string VideoFormat::ToString() const {
  std::ostringstream os;
  os << GetFourccName(fourcc) << " " << width << "x" << height << "x" << framerate();
  return os.str();
}

}  // namespace cricket
