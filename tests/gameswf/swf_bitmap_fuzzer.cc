// The bitmap decoders fuzzed: the first byte picks the decoder and the
// lossless format, the rest is the tag data.
#include <cstddef>
#include <cstdint>

#include "gameswf/gameswf_impl.h"

namespace {
void quiet(bool, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gameswf::register_log_callback(quiet);
  // The three bytes used for the choices below must be present; the decoder's data may be empty.
  if (size < 3) return 0;
  uint8_t pick = data[0];
  // Keeps both sides between 1 and 64, so a byte of 64 gives 1 and a byte of 63 gives 64.
  int w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  data += 3;
  size -= 3;
  switch (pick % 5) {
    case 0: gameswf::decode_jpeg(data, size, nullptr); break;
    case 1: {
      // Scales the first byte to a split point below size: 128 with 100 bytes gives 50. Empty data
      // is not read.
      size_t jpeg = size ? data[0] * size / 256 : 0;
      gameswf::decode_jpeg_alpha(data, size, jpeg, nullptr);
      break;
    }
    case 2: {
      gameswf::movie_def_impl m;
      size_t split = size / 2;
      m.m_jpeg_tables.assign(data, data + split);
      m.m_has_jpeg_tables = true;
      gameswf::decode_jpeg_with_tables(data + split, size - split, &m, nullptr);
      break;
    }
    // Takes remainders 3 and 4, so lossless images get two inputs in five.
    default: {
      static const int formats[] = {3, 4, 5};
      gameswf::decode_lossless(data, size, (pick & 0x10) ? 36 : 20, formats[(pick >> 5) % 3], w, h, nullptr);
    }
  }
  int jw, jh;
  // Runs on the same bytes whichever decoder was picked.
  gameswf::jpeg_header(data, size, &jw, &jh);
  return 0;
}
