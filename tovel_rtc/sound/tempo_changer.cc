#include "tovel_rtc/sound/tempo_changer.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace tovel_rtc {

// SoundTouch throws for more than 16 channels or a rate above its limit; a file
// may claim anything, so both are kept inside what it takes.
constexpr int kMaxChannels = 16;
constexpr int kMaxSampleRate = 192000;

TempoChanger::TempoChanger(int channels, int sample_rate)
    : channels_(std::clamp(channels, 1, kMaxChannels)), touch_(std::make_unique<soundtouch::SoundTouch>()) {
  touch_->setChannels(static_cast<unsigned>(channels_));
  touch_->setSampleRate(static_cast<unsigned>(std::clamp(sample_rate, 1, kMaxSampleRate)));
}

TempoChanger::~TempoChanger() = default;

bool TempoChanger::NeedsSetup(float speed) {
  if (!(speed > 0)) return false;
  return std::fabs(touch_->getInputOutputSampleRatio() - 1.0 / speed) > 0.01;
}

void TempoChanger::Setup(float speed) {
  touch_->setTempo(speed);
  touch_->setRate(1.0);
  // The pitch never changes here, so the rate transposer only copies: its
  // anti-alias filter would cost a fifth of the time for nothing.
  touch_->setSetting(SETTING_USE_AA_FILTER, 0);
}

void TempoChanger::Put(const int16_t* samples, size_t frames) {
  const size_t count = frames * static_cast<size_t>(channels_);
  scratch_.resize(count);
  for (size_t i = 0; i < count; ++i) scratch_[i] = samples[i] / 32768.0f;
  touch_->putSamples(scratch_.data(), static_cast<unsigned>(frames));
}

size_t TempoChanger::Take(int16_t* out, size_t max_frames) {
  scratch_.resize(max_frames * static_cast<size_t>(channels_));
  const size_t got = touch_->receiveSamples(scratch_.data(), static_cast<unsigned>(max_frames));
  const size_t count = got * static_cast<size_t>(channels_);
  for (size_t i = 0; i < count; ++i) {
    const float v = std::clamp(scratch_[i] * 32768.0f, -32768.0f, 32767.0f);
    out[i] = static_cast<int16_t>(std::lrint(v));
  }
  return got;
}

void TempoChanger::Flush() { touch_->flush(); }

}  // namespace tovel_rtc
