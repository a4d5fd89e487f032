#ifndef WEBRTC_VOICE_ENGINE_UTILITY_H_
#define WEBRTC_VOICE_ENGINE_UTILITY_H_

#include <cstddef>
#include <cstdint>

#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/modules/include/module_common_types.h"

namespace webrtc {
namespace voe {

// Converts `src` into the rate and channel count already set in `dst_frame`
// (sample_rate_hz_, num_channels_ of 1 or 2): stereo is mixed down to mono
// (the average) or mono spread to both sides, then resampled. Sets the
// frame's samples per channel; 0 when the block does not fit the frame or the
// resampler refuses the rates.
void RemixAndResample(const int16_t* src_data, size_t samples_per_channel, size_t num_channels,
                      int sample_rate_hz, PushResampler<int16_t>* resampler, AudioFrame* dst_frame);

}  // namespace voe
}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_UTILITY_H_
