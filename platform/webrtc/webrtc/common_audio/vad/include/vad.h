#ifndef WEBRTC_COMMON_AUDIO_VAD_INCLUDE_VAD_H_
#define WEBRTC_COMMON_AUDIO_VAD_INCLUDE_VAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc {

// Voice-activity detection of 10, 20 or 30 ms frames at 8, 16, 32 or 48 kHz.
// The detector here is an energy detector of the project's own (Debian's
// audio-processing package carries no usable public detector): a frame is
// voice when its level stands far enough above a tracked noise floor and
// above an absolute minimum; a short hang-over keeps syllable gaps inside
// speech. Higher aggressiveness asks for more level and hangs over less.
class Vad {
 public:
  enum Aggressiveness { kVadNormal = 0, kVadLowBitrate = 1, kVadAggressive = 2, kVadVeryAggressive = 3 };
  enum Activity { kPassive = 0, kActive = 1, kError = -1 };

  virtual ~Vad() = default;
  // kError for another rate or frame length, or no samples.
  virtual Activity VoiceActivity(const int16_t* audio, size_t num_samples, int sample_rate_hz) = 0;
  virtual void Reset() = 0;
};

// Null for an aggressiveness outside 0..3.
std::unique_ptr<Vad> CreateVad(Vad::Aggressiveness aggressiveness);

}  // namespace webrtc

#endif  // WEBRTC_COMMON_AUDIO_VAD_INCLUDE_VAD_H_
