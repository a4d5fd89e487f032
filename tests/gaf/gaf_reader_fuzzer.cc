// The animation file reader on arbitrary text, and lookups on what it accepts.
#include <cstddef>
#include <cstdint>

#include "GAFReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gaf::GAFReader reader;
  gaf::GAFFile file;
  if (!reader.read(reinterpret_cast<const char*>(data), size, "fuzz.gaf", &file)) return 0;
  for (const auto& t : file.timelines) {
    for (const auto& o : t.objects)
      if (o.type == gaf::GAFObjectType::kTimeline && !file.timelineById(o.ref)) __builtin_trap();
    for (const auto& s : t.sequences) (void)s.length();
  }
  for (const auto& s : file.sounds) (void)file.soundById(s.id);
  return 0;
}
