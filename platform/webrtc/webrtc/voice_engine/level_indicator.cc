/*
 * Tracks the peak of incoming blocks and at intervals turns it into two published levels.
 * ComputeLevel scans a block before taking the mutex, and the getters return the last published
 * values, which stay put between updates.
 */
#include "webrtc/voice_engine/level_indicator.h"

#include <algorithm>
#include <cstdlib>

namespace webrtc {
namespace voe {

namespace {
// Peak / 1000 onto the 0..9 scale: finer at the quiet end.
const int8_t kPermutation[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                 7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
}  // namespace

int8_t AudioLevel::Level() const {
  std::lock_guard<std::mutex> lock(lock_);
  return current_level_;
}

int16_t AudioLevel::LevelFullRange() const {
  std::lock_guard<std::mutex> lock(lock_);
  return current_level_full_range_;
}

void AudioLevel::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  abs_max_ = 0;
  count_ = 0;
  current_level_ = 0;
  current_level_full_range_ = 0;
}

void AudioLevel::ComputeLevel(const AudioFrame& audioFrame) {
  ComputeLevel(audioFrame.data_, audioFrame.samples_per_channel_ * audioFrame.num_channels_);
}

void AudioLevel::ComputeLevel(const int16_t* samples, size_t count) {
  int peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  // The magnitude of -32768 is 32768, which int16_t cannot hold.
  peak = std::min(peak, 32767);
  std::lock_guard<std::mutex> lock(lock_);
  if (peak > abs_max_) abs_max_ = static_cast<int16_t>(peak);
  if (count_++ == kUpdateFrequency) {
    current_level_full_range_ = abs_max_;
    count_ = 0;
    // The cap of 32767 keeps the index within 32. A peak of 5200 gives index 5 and level 4, then
    // decays to 1300.
    current_level_ = kPermutation[abs_max_ / 1000];
    abs_max_ >>= 2;  // decay
  }
}

}  // namespace voe
}  // namespace webrtc
