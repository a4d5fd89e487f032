#ifndef WEBRTC_MODULES_INCLUDE_MODULE_COMMON_TYPES_H_
#define WEBRTC_MODULES_INCLUDE_MODULE_COMMON_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace webrtc {

// One block of interleaved 16-bit audio with a fixed room of 3840 samples
// (60 ms of 32 kHz stereo), built on the stack by the audio paths.
class AudioFrame {
 public:
  static constexpr size_t kMaxDataSizeSamples = 3840;

  // Copies `data` (or silence for null); false, and the frame left empty,
  // when samples_per_channel x num_channels exceeds the room.
  bool UpdateFrame(const int16_t* data, size_t samples_per_channel, int sample_rate_hz, size_t num_channels) {
    if (num_channels == 0 || samples_per_channel * num_channels > kMaxDataSizeSamples) {
      samples_per_channel_ = 0;
      return false;
    }
    samples_per_channel_ = samples_per_channel;
    sample_rate_hz_ = sample_rate_hz;
    num_channels_ = num_channels;
    const size_t n = samples_per_channel * num_channels;
    if (data)
      std::memcpy(data_, data, n * sizeof(int16_t));
    else
      std::memset(data_, 0, n * sizeof(int16_t));
    return true;
  }

  size_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  int16_t data_[kMaxDataSizeSamples];
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_INCLUDE_MODULE_COMMON_TYPES_H_
