// Parses arbitrary bytes as an H.264 sequence parameter set.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clipsave/SpsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sps(data, data + size);  // exact size: reads past it are caught
  int w = 0, h = 0;
  ParseSpsSize(sps.data(), static_cast<unsigned>(sps.size()), &w, &h);
  unsigned pos = 0;
  for (int i = 0; i < 8 && pos < sps.size() * 8; ++i) ReadExpGolomb(sps.data(), static_cast<unsigned>(sps.size()), &pos);
  return 0;
}
