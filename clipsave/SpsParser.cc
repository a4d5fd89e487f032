#include "clipsave/SpsParser.h"

namespace {

unsigned ReadBits(const uint8_t* data, unsigned length, unsigned* pos, unsigned count) {
  unsigned v = 0;
  for (unsigned i = 0; i < count; ++i) {
    unsigned bit = 0;
    if (*pos < length * 8) bit = (data[*pos / 8] >> (7 - *pos % 8)) & 1;
    ++*pos;
    v = v << 1 | bit;
  }
  return v;
}

int ReadSignedExpGolomb(const uint8_t* data, unsigned length, unsigned* pos) {
  unsigned k = ReadExpGolomb(data, length, pos);
  return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
}

void SkipScalingList(const uint8_t* data, unsigned length, unsigned* pos, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      // Hostile streams can carry deltas far outside -128..127; wrap them without overflow.
      int64_t delta = ReadSignedExpGolomb(data, length, pos);
      next = static_cast<int>(((last + delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
    if (*pos > length * 8) return;
  }
}

}  // namespace

unsigned ReadExpGolomb(const uint8_t* data, unsigned length, unsigned* position) {
  unsigned zeros = 0;
  while (*position < length * 8 && !((data[*position / 8] >> (7 - *position % 8)) & 1)) {
    ++zeros;
    ++*position;
  }
  ++*position;  // the 1 that ends the zeros
  if (zeros > 31) zeros = 31;
  unsigned bits = ReadBits(data, length, position, zeros);
  return ((1u << zeros) - 1) + bits;
}

bool ParseSpsSize(const uint8_t* sps, unsigned length, int* width, int* height) {
  if (!sps || length < 4 || (sps[0] & 0x1F) != 7) return false;
  unsigned pos = 32;
  int profile = sps[1];
  ReadExpGolomb(sps, length, &pos);  // seq_parameter_set_id
  unsigned chroma = 1;  // 4:2:0 unless the high profiles say otherwise
  // Every profile above High carries the chroma format, bit depths and scaling lists.
  static const int kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
  bool high = false;
  for (int p : kHighProfiles) high = high || p == profile;
  if (high) {
    chroma = ReadExpGolomb(sps, length, &pos);
    if (chroma == 3) ++pos;
    ReadExpGolomb(sps, length, &pos);
    ReadExpGolomb(sps, length, &pos);
    ++pos;
    if (ReadBits(sps, length, &pos, 1)) {
      int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i)
        if (ReadBits(sps, length, &pos, 1)) SkipScalingList(sps, length, &pos, i < 6 ? 16 : 64);
    }
  }
  ReadExpGolomb(sps, length, &pos);  // log2_max_frame_num_minus4
  unsigned pocType = ReadExpGolomb(sps, length, &pos);
  if (pocType == 0) {
    ReadExpGolomb(sps, length, &pos);
  } else if (pocType == 1) {
    ++pos;
    ReadExpGolomb(sps, length, &pos);
    ReadExpGolomb(sps, length, &pos);
    unsigned cycle = ReadExpGolomb(sps, length, &pos);
    for (unsigned i = 0; i < cycle && pos < length * 8; ++i) ReadExpGolomb(sps, length, &pos);
  }
  ReadExpGolomb(sps, length, &pos);  // max_num_ref_frames
  ++pos;
  unsigned w = ReadExpGolomb(sps, length, &pos);
  unsigned h = ReadExpGolomb(sps, length, &pos);
  // An SPS that ends before the size fields reports nothing.
  if (pos > length * 8 || w > 1023 || h > 1023) return false;
  // Field-coded streams count map units of two macroblock rows.
  unsigned frameMbsOnly = ReadBits(sps, length, &pos, 1);
  if (pos > length * 8) frameMbsOnly = 1;
  int codedWidth = static_cast<int>((w + 1) * 16);
  int codedHeight = static_cast<int>((h + 1) * 16 * (2 - frameMbsOnly));
  // The picture is the coded frame less its cropping (1920x1080 is coded as 1920x1088).
  if (!frameMbsOnly) ++pos;  // mb_adaptive_frame_field_flag
  ++pos;                     // direct_8x8_inference_flag
  if (pos < length * 8 && ReadBits(sps, length, &pos, 1)) {
    unsigned left = ReadExpGolomb(sps, length, &pos);
    unsigned right = ReadExpGolomb(sps, length, &pos);
    unsigned top = ReadExpGolomb(sps, length, &pos);
    unsigned bottom = ReadExpGolomb(sps, length, &pos);
    // Cropping counts chroma samples: two luma samples across for 4:2:0 and 4:2:2, two
    // down for 4:2:0; doubled vertically for field coding.
    int unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    int unitY = (chroma == 1 ? 2 : 1) * static_cast<int>(2 - frameMbsOnly);
    long cropW = (static_cast<long>(left) + right) * unitX;
    long cropH = (static_cast<long>(top) + bottom) * unitY;
    if (pos <= length * 8 && cropW < codedWidth && cropH < codedHeight) {
      codedWidth -= static_cast<int>(cropW);
      codedHeight -= static_cast<int>(cropH);
    }
  }
  *width = codedWidth;
  *height = codedHeight;
  return true;
}
