// The ".cfg" segment-list loader of the HTTP stream's disk cache; what it
// accepts is written back and must load again to the same ranges and size
// (text members may come back escaped differently).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovel_rtc/player/seg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovel_rtc::SegFile file, again;
  std::string why;
  if (!tovel_rtc::ParseSegFile(std::string(reinterpret_cast<const char*>(data), size), &file, &why)) return 0;
  if (!tovel_rtc::ParseSegFile(tovel_rtc::WriteSegFile(file), &again, &why) || again.segments != file.segments ||
      again.size != file.size)
    abort();
  return 0;
}
