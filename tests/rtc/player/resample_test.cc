// The resampler as the player feeds it: block after block of one stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tovel_rtc/player/resample.h"

using tovel_rtc::CResample;

namespace {

std::vector<int16_t> Sine(int rate, int channels, double freq, int frames, double amplitude = 12000) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * freq * i / rate));
  return pcm;
}

// Feeds `pcm` in blocks of `block` frames through one resampler.
std::vector<int16_t> InBlocks(CResample& r, const std::vector<int16_t>& pcm, int channels, int block) {
  std::vector<int16_t> out, buf(static_cast<size_t>(CResample::kMaxOutputFrames) * 6);
  const int frames = static_cast<int>(pcm.size()) / channels;
  for (int at = 0; at < frames; at += block) {
    const int n = std::min(block, frames - at);
    const int got = r.Resample(pcm.data() + static_cast<size_t>(at) * channels, n, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(got) * r.out_channels());
  }
  return out;
}

TEST(Resample, BlocksGiveTheSameSamplesAsOneLongBlock) {
  struct Case {
    int in_rate, in_channels, out_rate, out_channels, block;
  } cases[] = {
      {44100, 2, 16000, 1, 1024}, {48000, 2, 16000, 1, 1024}, {8000, 1, 16000, 1, 160},
      {22050, 1, 16000, 2, 333},  {32000, 2, 16000, 2, 900}, {11025, 2, 16000, 6, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_rate) + "x" + std::to_string(c.in_channels) + " in " + std::to_string(c.block));
    const auto pcm = Sine(c.in_rate, c.in_channels, 440, 8 * c.block);
    CResample whole, blocks;
    ASSERT_TRUE(whole.Init(c.out_channels, c.in_channels, c.out_rate, c.in_rate));
    ASSERT_TRUE(blocks.Init(c.out_channels, c.in_channels, c.out_rate, c.in_rate));
    const auto one = InBlocks(whole, pcm, c.in_channels, 8 * c.block);
    ASSERT_LT(one.size(), static_cast<size_t>(CResample::kMaxOutputFrames) * c.out_channels);
    EXPECT_EQ(InBlocks(blocks, pcm, c.in_channels, c.block), one);
  }
}

TEST(Resample, SixtySecondsOfBlocksKeepTheirLengthAndPhase) {
  const int frames = 60 * 44100;
  const double freq = 1000;
  const auto pcm = Sine(44100, 2, freq, frames);
  CResample r;
  ASSERT_TRUE(r.Init(1, 2, 16000, 44100));
  const auto out = InBlocks(r, pcm, 2, 1024);
  EXPECT_NEAR(static_cast<double>(out.size()), 960000.0, 96.0);
  // A continuous 1 kHz tone at 16 kHz: neighbours never differ by more than
  // the sine's own slope allows (a restarted phase or average would).
  const double max_step = 12000 * 2 * std::sin(M_PI * freq / 16000) * 1.05 + 4;
  int worst = 0;
  for (size_t i = 1; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - out[i - 1]));
  EXPECT_LT(worst, max_step);
  // The tone's phase at the end is where 60 s of it puts it: count zero crossings.
  int crossings = 0;
  for (size_t i = 1; i < out.size(); ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
  EXPECT_NEAR(crossings, 2 * 60 * 1000, 2);
}

TEST(Resample, EdgeCases) {
  CResample r;
  // Three input channels are refused with the message on standard output.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(r.Init(1, 3, 16000, 44100));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Resampling with input channels greater than 2 unsupported.\n");
  EXPECT_FALSE(r.Init(6, 1, 16000, 44100));  // no right-hand source to spread
  EXPECT_FALSE(r.Init(1, 1, 16000, 0));
  int16_t out[CResample::kMaxOutputFrames * 6];
  EXPECT_EQ(r.Resample(nullptr, 10, out), 0);

  // 8 kHz doubles and is cut at the block buffer.
  ASSERT_TRUE(r.Init(1, 1, 16000, 8000));
  const auto in8 = Sine(8000, 1, 300, 2048);
  EXPECT_EQ(r.Resample(in8.data(), 2048, out), CResample::kMaxOutputFrames);
  EXPECT_EQ(out[0], in8[0]);  // the first output is the first input sample

  // Same rate, stereo to mono: (L + R) >> 1, copied.
  ASSERT_TRUE(r.Init(1, 2, 16000, 16000));
  const int16_t stereo[] = {100, 301, -5, -6, 32767, 32767, -32768, -32768};
  ASSERT_EQ(r.Resample(stereo, 4, out), 4);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[1], -6);
  EXPECT_EQ(out[2], 32767);
  EXPECT_EQ(out[3], -32768);

  // Stereo to six channels: L, L/2 + R/2, R, then silence.
  ASSERT_TRUE(r.Init(6, 2, 16000, 16000));
  const int16_t pair[] = {101, -7};
  ASSERT_EQ(r.Resample(pair, 1, out), 1);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{101, 50 + -3, -7, 0, 0, 0}));
}

}  // namespace
