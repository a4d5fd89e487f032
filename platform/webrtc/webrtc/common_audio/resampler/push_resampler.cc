/*
 * Wraps a speexdsp resampler for interleaved 16-bit audio. InitializeIfNeeded() must succeed
 * before Resample() accepts a block; the rates and channel count it stores drive the size checks
 * there. A non-null state_ implies that those three values are valid and non-zero.
 */
#include "webrtc/common_audio/resampler/include/push_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>

namespace webrtc {

namespace {
constexpr int kQuality = 5;  // speexdsp's default, good for speech and music
}

template <typename T>
PushResampler<T>::PushResampler() = default;

template <typename T>
PushResampler<T>::~PushResampler() {
  if (state_) speex_resampler_destroy(static_cast<SpeexResamplerState*>(state_));
}

template <typename T>
int PushResampler<T>::InitializeIfNeeded(int src_sample_rate_hz, int dst_sample_rate_hz, size_t num_channels) {
  // An unchanged setup keeps the running filter, so this may be called before every block without
  // losing its history.
  if (state_ && src_sample_rate_hz == src_rate_ && dst_sample_rate_hz == dst_rate_ && num_channels == channels_)
    return 0;
  // Checked before the old state is destroyed: rejected parameters leave the previous setup
  // usable.
  if (src_sample_rate_hz <= 0 || dst_sample_rate_hz <= 0 || src_sample_rate_hz > 384000 ||
      dst_sample_rate_hz > 384000 || num_channels == 0 || num_channels > 8)
    return -1;
  if (state_) speex_resampler_destroy(static_cast<SpeexResamplerState*>(state_));
  int err = 0;
  state_ = speex_resampler_init(static_cast<spx_uint32_t>(num_channels), static_cast<spx_uint32_t>(src_sample_rate_hz),
                                static_cast<spx_uint32_t>(dst_sample_rate_hz), kQuality, &err);
  if (!state_) {
    // Clears the setup along with the null state_, so Resample() returns -1 until a later
    // initialisation succeeds.
    src_rate_ = dst_rate_ = 0;
    channels_ = 0;
    return -1;
  }
  src_rate_ = src_sample_rate_hz;
  dst_rate_ = dst_sample_rate_hz;
  channels_ = num_channels;
  return 0;
}

template <typename T>
int PushResampler<T>::Resample(const T* src, size_t src_length, T* dst, size_t maxLength) {
  // state_ is tested first because channels_ is zero without it, and the modulo would divide by
  // zero.
  if (!state_ || !src || !dst || src_length % channels_ != 0) return -1;
  const size_t in_frames = src_length / channels_;
  // The converted block plus a frame of rounding.
  const size_t need = (in_frames * static_cast<size_t>(dst_rate_) + static_cast<size_t>(src_rate_) - 1) /
                      static_cast<size_t>(src_rate_);
  // need is rounded up: 100 frames from 44100 to 48000 Hz are 108.84 frames, so room for 109 is
  // required, times the channel count.
  if (need * channels_ > maxLength) return -1;
  if (src_rate_ == dst_rate_) {
    std::copy(src, src + src_length, dst);
    return static_cast<int>(src_length);
  }
  spx_uint32_t in_len = static_cast<spx_uint32_t>(in_frames);
  // Lengths are passed in frames per channel; speexdsp overwrites out_len with the frames it
  // really produced, and the return value is built from that.
  spx_uint32_t out_len = static_cast<spx_uint32_t>(maxLength / channels_);
  speex_resampler_process_interleaved_int(static_cast<SpeexResamplerState*>(state_), src, &in_len, dst, &out_len);
  return static_cast<int>(out_len * channels_);
}

template class PushResampler<int16_t>;

}  // namespace webrtc
