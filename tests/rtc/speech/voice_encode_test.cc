// Speex records: length fields match their bytes, and libspeex decodes them.
#include <gtest/gtest.h>
#include <speex/speex.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tovel_rtc/speech/voice_encode.h"

namespace {

using namespace tovel_rtc;

// Splits records, checking that each length field matches the bytes that follow.
std::vector<std::vector<char>> Records(const uint8_t* out, int size) {
  std::vector<std::vector<char>> records;
  int at = 0;
  while (at + 4 <= size) {
    uint32_t n = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | static_cast<uint32_t>(out[at + 3]) << 24;
    EXPECT_LE(at + 4 + static_cast<int>(n), size);
    if (at + 4 + static_cast<int>(n) > size) break;
    records.emplace_back(out + at + 4, out + at + 4 + n);
    at += 4 + static_cast<int>(n);
  }
  EXPECT_EQ(at, size);
  return records;
}

TEST(VoiceEncode, RecordsDecodeWithSpeex) {
  VoiceEncoder* enc = voice_encode_init(8);
  ASSERT_NE(enc, nullptr);
  const int fs = voice_encode_frame_size(enc);
  ASSERT_EQ(fs, 320);

  // One second of a 440 Hz tone, encoded as the assessment does: 320 samples a call.
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  void* dec = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_WB));
  SpeexBits bits;
  speex_bits_init(&bits);
  double energy = 0;
  int frames = 0;
  uint8_t out[640];
  for (size_t at = 0; at < tone.size(); at += fs) {
    int n = voice_encode(enc, fs, tone.data() + at, fs, out, sizeof out);
    auto records = Records(out, n);
    ASSERT_EQ(records.size(), 1u);
    speex_bits_read_from(&bits, records[0].data(), static_cast<int>(records[0].size()));
    std::vector<float> pcm(fs);
    ASSERT_EQ(speex_decode(dec, &bits, pcm.data()), 0);
    for (float s : pcm) energy += s * s;
    ++frames;
  }
  EXPECT_EQ(frames, 50);
  // The decoded tone carries about the energy of the original (RMS 8000 / sqrt 2).
  double rms = std::sqrt(energy / (frames * fs));
  EXPECT_GT(rms, 3000);
  EXPECT_LT(rms, 8000);
  speex_bits_destroy(&bits);
  speex_decoder_destroy(dec);

  // A short block is one whole frame, read no further than its samples; nothing gives nothing;
  // a record that does not fit is not cut.
  std::vector<int16_t> hundred(100, 1000);
  int n = voice_encode(enc, fs, hundred.data(), 100, out, sizeof out);
  EXPECT_EQ(Records(out, n).size(), 1u);
  EXPECT_EQ(voice_encode(enc, fs, hundred.data(), 0, out, sizeof out), 0);
  EXPECT_EQ(voice_encode(enc, fs, tone.data(), 320 * 3, out, 10), 0);
  int three = voice_encode(enc, fs, tone.data(), 320 * 3, out, sizeof out);
  EXPECT_EQ(Records(out, three).size(), 3u);
  voice_encode_release(enc);
}

}  // namespace
