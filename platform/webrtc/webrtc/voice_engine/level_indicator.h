#ifndef WEBRTC_VOICE_ENGINE_LEVEL_INDICATOR_H_
#define WEBRTC_VOICE_ENGINE_LEVEL_INDICATOR_H_

#include <cstdint>
#include <mutex>

#include "webrtc/modules/include/module_common_types.h"

namespace webrtc {
namespace voe {

// The voice engine's level meter: keeps the highest absolute sample of the
// frames it is shown and publishes it on every 11th frame, after which the
// kept peak decays to a quarter. Readable from any thread.
class AudioLevel {
 public:
  // 0..9 on the meter's scale.
  int8_t Level() const;
  // 0..32767.
  int16_t LevelFullRange() const;
  void Clear();
  void ComputeLevel(const AudioFrame& audioFrame);
  // The same for a block that is not in a frame.
  void ComputeLevel(const int16_t* samples, size_t count);

 private:
  static constexpr int kUpdateFrequency = 10;
  mutable std::mutex lock_;
  int16_t abs_max_ = 0;
  int count_ = 0;
  int8_t current_level_ = 0;
  int16_t current_level_full_range_ = 0;
};

}  // namespace voe
}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_LEVEL_INDICATOR_H_
