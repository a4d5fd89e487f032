#ifndef WEBRTC_COMMON_AUDIO_RESAMPLER_INCLUDE_PUSH_RESAMPLER_H_
#define WEBRTC_COMMON_AUDIO_RESAMPLER_INCLUDE_PUSH_RESAMPLER_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Converts interleaved blocks from one rate to another, keeping the filter's
// state between blocks (speexdsp's resampler underneath). Blocks may be of
// any length: a 10 ms block gives 10 ms back once the filter is primed.
template <typename T>
class PushResampler {
 public:
  PushResampler();
  ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  // Sets up for these rates and channels unless already set up for them;
  // -1 for a rate outside 1..384000 Hz or a channel count outside 1..8.
  int InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels);

  // Samples (all channels) written to `dst`, -1 when not initialised, when
  // `src_length` is not whole frames or when `dst` has too little room for
  // the converted block.
  int Resample(const T* src, size_t src_length, T* dst, size_t maxLength);

 private:
  void* state_ = nullptr;
  int src_rate_ = 0;
  int dst_rate_ = 0;
  size_t channels_ = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_COMMON_AUDIO_RESAMPLER_INCLUDE_PUSH_RESAMPLER_H_
