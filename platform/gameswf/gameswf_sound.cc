// ADPCM sound data decoded to 16-bit samples (packets of 4096 samples a
// channel, code sizes 2 to 5 bits).
#include <algorithm>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

// Turns a bit stream into interleaved samples by tracking a predicted sample and a step index for
// each channel. adpcm_decode reads the code width once, then reloads both values from every packet
// header; each later code goes through channel::step, which moves the sample and picks the step
// size for the next code.
const int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const int kIndex2[] = {-1, 2};
const int kIndex3[] = {-1, -1, 2, 4};
const int kIndex4[] = {-1, -1, -1, -1, 2, 4, 6, 8};
const int kIndex5[] = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 6, 8, 10, 13, 16};

struct channel {
  int sample = 0, index = 0;
  void step(unsigned code, int bits) {
    const int* table = bits == 2 ? kIndex2 : bits == 3 ? kIndex3 : bits == 4 ? kIndex4 : kIndex5;
    unsigned sign = 1u << (bits - 1);
    int step = kStepTable[index];
    int diff = 0;
    // Magnitude bits weigh step, step/2, step/4 from the top down. With 4 bits and index 8 (step
    // 16), code 5 gives 16 + 4, plus the leftover 2 below, so 22.
    for (unsigned k = sign >> 1; k; k >>= 1, step >>= 1)
      if (code & k) diff += step;
    diff += step;
    sample += (code & sign) ? -diff : diff;
    sample = std::clamp(sample, -32768, 32767);
    // Adapts only after the sample has moved, so the new index affects the next code; clamping
    // keeps it inside kStepTable.
    index = std::clamp(index + table[code & (sign - 1)], 0, 88);
  }
};

}  // namespace

std::vector<int16_t> adpcm_decode(const uint8_t* data, size_t size, bool stereo, size_t max_samples) {
  std::vector<int16_t> out;
  stream in(data, size);
  int bits = static_cast<int>(in.read_uint(2)) + 2;
  int channels = stereo ? 2 : 1;
  while (!in.failed() && out.size() < max_samples) {
    channel ch[2];
    for (int c = 0; c < channels; c++) {
      ch[c].sample = in.read_sint(16);
      ch[c].index = static_cast<int>(in.read_uint(6));
      if (ch[c].index > 88) ch[c].index = 88;
    }
    // A truncated header ends decoding before its samples are output.
    if (in.failed()) break;
    for (int c = 0; c < channels; c++) out.push_back(static_cast<int16_t>(ch[c].sample));
    // Starts at 1 because the header sample already counts as the packet's first.
    for (int i = 1; i < 4096 && out.size() < max_samples; i++) {
      for (int c = 0; c < channels; c++) {
        unsigned code = in.read_uint(bits);
        if (in.failed()) return out;
        ch[c].step(code, bits);
        out.push_back(static_cast<int16_t>(ch[c].sample));
      }
    }
  }
  return out;
}

}  // namespace gameswf
