/*
 * Converts a block of interleaved audio to the channel count and sample rate that the destination
 * frame already carries. The block is remixed into a stack buffer, then resampled straight into
 * the frame. The caller sets num_channels_ and sample_rate_hz_ beforehand and reads
 * samples_per_channel_ afterwards, where 0 means nothing was produced.
 */
#include "webrtc/voice_engine/utility.h"

#include <algorithm>

#include "webrtc/base/logging.h"

namespace webrtc {
namespace voe {

void RemixAndResample(const int16_t* src_data, size_t samples_per_channel, size_t num_channels,
                      int sample_rate_hz, PushResampler<int16_t>* resampler, AudioFrame* dst_frame) {
  const size_t dst_channels = dst_frame->num_channels_;
  // Cleared first so that each early return leaves an empty frame.
  dst_frame->samples_per_channel_ = 0;
  if (!src_data || num_channels == 0 || (dst_channels != 1 && dst_channels != 2)) return;
  // The larger channel count covers both layouts: 480 mono samples going to stereo need 960 places
  // in remixed.
  if (samples_per_channel * std::max(num_channels, dst_channels) > AudioFrame::kMaxDataSizeSamples) {
    LOG(LS_ERROR) << "RemixAndResample: block of " << samples_per_channel << "x" << num_channels << " too large";
    return;
  }
  // Remix first (fewer samples to resample when going down to mono).
  int16_t remixed[AudioFrame::kMaxDataSizeSamples];
  for (size_t i = 0; i < samples_per_channel; ++i) {
    const int16_t* in = src_data + i * num_channels;
    if (dst_channels == 1) {
      // Summed as int: 30000 + 20000 exceeds 16 bits, but the mean, 25000, fits.
      int sum = 0;
      for (size_t c = 0; c < num_channels; ++c) sum += in[c];
      remixed[i] = static_cast<int16_t>(sum / static_cast<int>(num_channels));
    } else if (num_channels == 1) {
      remixed[2 * i] = remixed[2 * i + 1] = in[0];
    } else {
      // Sources with more than two channels keep just their first two.
      remixed[2 * i] = in[0];
      remixed[2 * i + 1] = in[1];
    }
  }
  if (resampler->InitializeIfNeeded(sample_rate_hz, dst_frame->sample_rate_hz_, dst_channels) != 0) {
    LOG(LS_ERROR) << "RemixAndResample: cannot convert " << sample_rate_hz << " to " << dst_frame->sample_rate_hz_;
    return;
  }
  const int out = resampler->Resample(remixed, samples_per_channel * dst_channels, dst_frame->data_,
                                      AudioFrame::kMaxDataSizeSamples);
  if (out < 0) {
    LOG(LS_ERROR) << "RemixAndResample: resampling failed";
    return;
  }
  // Resample counts samples over all channels, so 960 in stereo is 480 per channel.
  dst_frame->samples_per_channel_ = static_cast<size_t>(out) / dst_channels;
}

}  // namespace voe
}  // namespace webrtc
