/*
 * Turns each block into one or two mono runs, filters them and interleaves the result again. Init
 * derives the averaging factor and interpolation step from the two rates and must succeed before
 * Resample gives any output. Resample mixes or splits the channels, and ResampleChannel averages,
 * interpolates or does both. Blocks must come in stream order, and small enough for their output
 * to fit kMaxOutputFrames, since the excess is not kept for the next call.
 */
#include "tovel_rtc/player/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tovel_rtc {

// The reset clears all filter state, and a refused format leaves filterChannels_ at 0, which makes
// Resample return 0.
bool CResample::Init(int outChannels, int inChannels, int outRate, int inRate) {
  *this = CResample();
  if (inChannels > 2) {
    printf("Resampling with input channels greater than 2 unsupported.\n");
    return false;
  }
  if (inChannels < 1 || outRate <= 0 || inRate <= 0 || (outChannels != 1 && outChannels != 2 && outChannels != 6) ||
      (outChannels == 6 && inChannels == 1))
    return false;
  inChannels_ = inChannels;
  outChannels_ = outChannels;
  ratio_ = static_cast<float>(outRate) / static_cast<float>(inRate);
  filterChannels_ = std::min(std::min(outChannels, inChannels), 2);
  for (int i = 0; i < filterChannels_; ++i) {
    Channel& c = channels_[i];
    const float r = 1.0f / ratio_;
    // From 44100 to 16000, r is about 2.756: factor 2 and step 90316, or 1.378 samples. From 8000
    // to 16000, r is 0.5: factor 1 and step 32768.
    c.factor = std::max(1, static_cast<int>(std::floor(r)));
    c.countdown = c.factor;
    c.step = static_cast<int>(r / static_cast<float>(c.factor) * 65536.0f);
    // A whole sample of phase skips the initial zero in previous, so the first output is the first
    // input sample.
    c.phase = 65536;
    c.scale = 65536 / c.factor;
  }
  return true;
}

// An unfinished group stays in sum and countdown: with factor 3, ten samples give three averages
// and the tenth waits for the next call.
int CResample::DownsampleChannel(Channel& c, const int16_t* in, int n, int16_t* out) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    c.sum += in[i];
    if (--c.countdown == 0) {
      out[count++] = static_cast<int16_t>((static_cast<int64_t>(c.sum) * c.scale) >> 16);
      c.countdown = c.factor;
      c.sum = 0;
    }
  }
  return count;
}

int CResample::InterpolateChannel(Channel& c, const int16_t* in, int n, int16_t* out) {
  if (n <= 0) return 0;
  int l0 = c.previous;
  int l1 = in[0];
  int next = 1;
  int written = 0;
  // A phase of a whole sample or more left by the previous call is spent on
  // this call's input before anything is written.
  while (c.phase >= 65536) {
    c.phase -= 65536;
    if (next >= n) {
      c.previous = l1;
      return 0;
    }
    l0 = l1;
    l1 = in[next++];
  }
  for (;;) {
    if (written == kMaxOutputFrames) break;
    // The weights add up to 65536, so the result lies between l0 and l1 and the sum fits 32 bits.
    // A fresh channel with step 32768 turns 100, 200 into 100, 150; a following 300 gives 200,
    // 250.
    out[written++] = static_cast<int16_t>((l0 * (65536 - c.phase) + l1 * c.phase) >> 16);
    c.phase += c.step;
    bool used_up = false;
    while (c.phase >= 65536) {
      c.phase -= 65536;
      if (next >= n) {
        used_up = true;  // the phase now counts from l1, kept as the previous sample
        break;
      }
      l0 = l1;
      l1 = in[next++];
    }
    if (used_up) break;
  }
  c.previous = l1;
  return written;
}

int CResample::ResampleChannel(Channel& c, const int16_t* in, int n, int16_t* out) {
  if (c.factor >= 2) {
    // Both channels share this scratch buffer, which works because one is finished before the
    // other starts.
    average_.resize(static_cast<size_t>(n));
    n = DownsampleChannel(c, in, n, average_.data());
    in = average_.data();
  }
  // A whole-number rate ratio needs no interpolation after averaging.
  if (c.step == 65536) {
    const int count = std::min(n, kMaxOutputFrames);
    std::copy(in, in + count, out);
    return count;
  }
  return InterpolateChannel(c, in, n, out);
}

int CResample::Resample(const int16_t* input, int frames, int16_t* output) {
  if (filterChannels_ == 0 || !input || !output || frames <= 0) return 0;
  if (inChannels_ == outChannels_ && ratio_ == 1.0f) {
    const int count = std::min(frames, kMaxOutputFrames);
    std::memcpy(output, input, static_cast<size_t>(count) * static_cast<size_t>(inChannels_) * sizeof(int16_t));
    return count;
  }
  const size_t n = static_cast<size_t>(frames);
  for (auto& v : in_) v.resize(n);
  for (auto& v : out_) v.resize(static_cast<size_t>(kMaxOutputFrames) + 16);
  int count = 0;
  if (inChannels_ == 2 && outChannels_ == 1) {
    for (size_t i = 0; i < n; ++i) in_[0][i] = static_cast<int16_t>((input[2 * i] + input[2 * i + 1]) >> 1);
    return ResampleChannel(channels_[0], in_[0].data(), frames, output);
  }
  if (outChannels_ < 2) return ResampleChannel(channels_[0], input, frames, output);
  if (inChannels_ == 1) {
    count = ResampleChannel(channels_[0], input, frames, out_[0].data());
    for (int i = 0; i < count; ++i) output[2 * i] = output[2 * i + 1] = out_[0][i];
    return count;
  }
  for (size_t i = 0; i < n; ++i) {
    in_[0][i] = input[2 * i];
    in_[1][i] = input[2 * i + 1];
  }
  count = ResampleChannel(channels_[0], in_[0].data(), frames, out_[0].data());
  const int right = ResampleChannel(channels_[1], in_[1].data(), frames, out_[1].data());
  count = std::min(count, right);
  for (int i = 0; i < count; ++i) {
    const int16_t l = out_[0][i], r = out_[1][i];
    if (outChannels_ == 2) {
      output[2 * i] = l;
      output[2 * i + 1] = r;
    } else {
      int16_t* f = output + 6 * i;
      f[0] = l;
      // Halving each side first keeps the middle channel within 16 bits: 1000 and 500 give 750.
      f[1] = static_cast<int16_t>(l / 2 + r / 2);
      f[2] = r;
      f[3] = f[4] = f[5] = 0;
    }
  }
  return count;
}

}  // namespace tovel_rtc
