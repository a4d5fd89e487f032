#ifndef WEBRTC_COMMON_AUDIO_WAV_HEADER_H_
#define WEBRTC_COMMON_AUDIO_WAV_HEADER_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

static constexpr size_t kWavHeaderSize = 44;

enum WavFormat { kWavFormatPcm = 1, kWavFormatALaw = 6, kWavFormatMuLaw = 7 };

// False for a header these values cannot describe (no channels, no rate, a
// data size beyond 32 bits).
bool CheckWavParameters(size_t num_channels, int sample_rate, WavFormat format, size_t bytes_per_sample,
                        size_t num_samples);

// The canonical 44-byte header: RIFF, WAVE, a 16-byte "fmt " chunk and the
// "data" chunk's header; num_samples counts all channels' samples. Sizes that
// do not fit 32 bits are capped.
void WriteWavHeader(uint8_t* buf, size_t num_channels, int sample_rate, WavFormat format, size_t bytes_per_sample,
                    size_t num_samples);

}  // namespace webrtc

#endif  // WEBRTC_COMMON_AUDIO_WAV_HEADER_H_
