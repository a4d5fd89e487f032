// The sink the voice engine records PCM into for a capture: a growing ring
// of samples and, when it drives the mix, the capture to notify after each
// 10 ms chunk.
#ifndef TOVEL_RTC_CAPTURE_AUDIO_STREAM_H_
#define TOVEL_RTC_CAPTURE_AUDIO_STREAM_H_

#include <atomic>
#include <cstddef>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/common_types.h"

namespace tovel_rtc {

class ScreenCapture;

class AudioStream : public webrtc::OutStream {
 public:
  static constexpr size_t kInitialSamples = 8000;

  explicit AudioStream(int source_id);

  // On the voice engine's recording thread: a lone 44-byte "RIFF" header is
  // dropped; anything else is 16-bit mono PCM of a 10 ms chunk.
  bool Write(const void* buf, size_t len) override;

  void set_owner(ScreenCapture* owner) { owner_ = owner; }
  ScreenCapture* owner() const { return owner_; }
  int source_id() const { return source_id_; }
  PcmRingBuffer& buffer() { return buffer_; }

 private:
  PcmRingBuffer buffer_;
  const int source_id_;
  std::atomic<ScreenCapture*> owner_{nullptr};
};

// The shared microphone recording (10 ms chunks of mono PCM at any rate) brought to the
// capture's own rate before it reaches `target`.
class ResamplingStream : public webrtc::OutStream {
 public:
  ResamplingStream(webrtc::OutStream* target, int rate) : target_(target), rate_(rate) {}
  bool Write(const void* buf, size_t len) override;

 private:
  webrtc::OutStream* const target_;
  const int rate_;
  webrtc::PushResampler<int16_t> resampler_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_AUDIO_STREAM_H_
