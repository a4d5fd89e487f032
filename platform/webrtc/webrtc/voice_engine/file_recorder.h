#ifndef WEBRTC_VOICE_ENGINE_FILE_RECORDER_H_
#define WEBRTC_VOICE_ENGINE_FILE_RECORDER_H_

// One recording of the voice engine into a caller's stream: takes the
// engine's 10 ms frames at the device rate and writes 10 ms chunks of 16-bit
// mono PCM at the recording's rate.

#include <cstdint>
#include <vector>

#include "webrtc/common_types.h"

namespace webrtc {

class PcmFileRecorder {
 public:
  // Rate without a codec record: 16 kHz mono.
  static constexpr int kDefaultRate = 16000;

  // False (and nothing kept) for a null stream or a record that is not "L16"
  // at 8, 16, 32 or 48 kHz mono. Writes the WAV header for an "L16" record.
  bool Start(OutStream* stream, const CodecInst* codec);
  void Stop();
  bool active() const { return stream_ != nullptr; }
  // One 10 ms frame at `rate`; converted and written.
  void Feed(const int16_t* samples, size_t count, int rate);

 private:
  OutStream* stream_ = nullptr;
  int rate_ = kDefaultRate;
  std::vector<int16_t> chunk_;
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_FILE_RECORDER_H_
