/*
 * Converts H.264 start-code framing to length prefixes, picks parameter sets and key pictures out
 * of an access unit, and packs or unpacks the two AAC header forms. SplitAccessUnit builds on the
 * conversion and walks its output, so the caller's buffer holds the converted frame afterwards.
 * The AAC functions share one rate table, whose position is the index stored in the headers. No
 * state is kept between calls.
 */
#include "clipsave/Bitstream.h"

#include <cstring>

namespace {
// The last three indexes have no rate and give 0.
const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
}

const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end) {
  // At least one byte must follow the start code, so fewer than 4 bytes can't match. end means not
  // found.
  if (!from || !end || end - from < 4) return end;
  const uint8_t* last = end - 3;  // p + 3 < end
  const uint8_t* p = from;
  // Step over bytes that cannot end a start code: when p[2] > 1 none of p, p+1, p+2 can start one.
  while (p < last) {
    if (p[2] > 1) {
      p += 3;
    } else if (p[2] == 1) {
      if (p[0] == 0 && p[1] == 0) return p;
      p += 3;
    } else {
      // A zero at p[2] may be the first or second zero of a start code, so only one byte can be
      // skipped.
      ++p;
    }
  }
  return end;
}

// For example, 00 00 00 01 67 42 00 00 01 68 CE becomes 00 00 00 02 67 42 00 00 00 02 68 CE. Input
// without a start code succeeds with length 0.
bool AnnexBToLengthPrefixed(const uint8_t* data, unsigned length, uint8_t* out, unsigned* outLength) {
  *outLength = 0;
  if (!data || length == 0) return true;
  const uint8_t* end = data + length;
  const uint8_t* p = FindStartCode(data, end);
  if (p == end) return true;
  uint8_t* o = out;
  while (p < end) {
    // Skip the start code: its zeros and the 01.
    while (p < end && *p == 0) ++p;
    if (p < end) ++p;
    const uint8_t* unit = p;
    if (unit >= end) break;
    const uint8_t* next = FindStartCode(unit, end);
    const uint8_t* unitEnd = next;
    if (next != end && next > unit && next[-1] == 0) --unitEnd;  // part of a 4-byte start code
    unsigned n = static_cast<unsigned>(unitEnd - unit);
    o[0] = static_cast<uint8_t>(n >> 24);
    o[1] = static_cast<uint8_t>(n >> 16);
    o[2] = static_cast<uint8_t>(n >> 8);
    o[3] = static_cast<uint8_t>(n);
    std::memcpy(o + 4, unit, n);
    o += 4 + n;
    p = next;
  }
  *outLength = static_cast<unsigned>(o - out);
  return true;
}

bool SplitAccessUnit(const uint8_t* data, int length, uint8_t* out, unsigned* outLength, ByteString* sps,
                     ByteString* pps, bool* idr) {
  if (idr) *idr = false;
  if (length < 0) length = 0;
  AnnexBToLengthPrefixed(data, static_cast<unsigned>(length), out, outLength);
  unsigned pos = 0;
  while (pos + 4 <= *outLength) {
    unsigned n = static_cast<unsigned>(out[pos]) << 24 | out[pos + 1] << 16 | out[pos + 2] << 8 | out[pos + 3];
    const uint8_t* unit = out + pos + 4;
    // A length running past the converted data ends the walk before anything is read from that
    // unit.
    if (n > *outLength - pos - 4) break;
    if (n > 0) {
      // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives
      // 5 (IDR). A later parameter set replaces an earlier one.
      int type = unit[0] & 0x1F;
      if (type == 7 && sps) sps->assign(unit, n);
      else if (type == 8 && pps) pps->assign(unit, n);
      else if (type == 5 && idr) *idr = true;
    }
    pos += 4 + n;
  }
  return true;
}

int SampleRateIndex(int sampleRate) {
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sampleRate) return i;
  // Unlisted rates fall back to the index of 22050.
  return 7;
}

int SampleRateFromIndex(int index) { return index >= 0 && index < 16 ? kRates[index] : 0; }

// Needs two bytes. 12 10 gives type 2, index 4 (44100 Hz) and 2 channels; the index straddles both
// bytes.
int ParseAudioSpecificConfig(const uint8_t* config, int* sampleRate, int* channels, unsigned* objectType) {
  unsigned type = config[0] >> 3;
  int index = (config[0] & 7) << 1 | config[1] >> 7;
  int ch = (config[1] >> 3) & 0x0F;
  if (objectType) *objectType = type;
  if (sampleRate) *sampleRate = SampleRateFromIndex(index);
  if (channels) *channels = ch;
  return 2;
}

int MakeAudioSpecificConfig(uint8_t* out, int sampleRate, int channels, int objectType) {
  int index = SampleRateIndex(sampleRate);
  out[0] = static_cast<uint8_t>((objectType & 0x1F) << 3 | (index >> 1));
  out[1] = static_cast<uint8_t>((index & 1) << 7 | (channels & 0x0F) << 3);
  return 2;
}

bool ParseAdtsHeader(const uint8_t* header, unsigned* sampleRate, unsigned* channels, unsigned* objectType) {
  // Only this exact second byte is accepted; otherwise the outputs stay untouched.
  if (header[0] != 0xFF || header[1] != 0xF1) return false;
  if (objectType) *objectType = (header[2] >> 6) + 1;
  if (sampleRate) *sampleRate = static_cast<unsigned>(SampleRateFromIndex((header[2] >> 2) & 0x0F));
  if (channels) *channels = (header[2] & 1) << 2 | header[3] >> 6;
  return true;
}

int MakeAdtsHeader(uint8_t* out, unsigned payloadLength, int sampleRate, int channels, int objectType) {
  // The length field counts the 7 header bytes and has 13 bits, so the payload may be at most 8184
  // bytes. A payload of 100 gives 107, stored as 80 0D 7F in bytes 3 to 5 for stereo.
  unsigned frame = (payloadLength + 7) & 0x1FFF;
  int index = SampleRateIndex(sampleRate);
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = static_cast<uint8_t>(((objectType - 1) & 3) << 6 | index << 2 | ((channels >> 2) & 1));
  out[3] = static_cast<uint8_t>((channels & 3) << 6 | frame >> 11);
  out[4] = static_cast<uint8_t>(frame >> 3);
  out[5] = static_cast<uint8_t>((frame & 7) << 5 | 0x1F);
  out[6] = 0xFC;
  return 0;
}
