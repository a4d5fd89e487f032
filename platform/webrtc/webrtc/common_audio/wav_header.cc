/*
 * Checks WAV parameters and lays out the fixed header byte by byte. Sizes are computed in 64 bits
 * and held against the 32-bit fields they must fit. The sample count includes all channels, so the
 * data size is that count times the bytes per sample, with no channel factor.
 */
#include "webrtc/common_audio/wav_header.h"

#include <cstring>
#include <limits>

namespace webrtc {

namespace {
// Shifting makes the output little-endian on any host: 0x12345678 is stored as 78 56 34 12.
void Le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Largest data size for which the RIFF size field, which also counts the header after its first 8
// bytes, still fits 32 bits.
constexpr uint64_t kMaxData = std::numeric_limits<uint32_t>::max() - (kWavHeaderSize - 8);
}  // namespace

bool CheckWavParameters(size_t num_channels, int sample_rate, WavFormat format, size_t bytes_per_sample,
                        size_t num_samples) {
  if (num_channels == 0 || num_channels > 0xFFFF || sample_rate <= 0) return false;
  if (format == kWavFormatPcm && bytes_per_sample != 1 && bytes_per_sample != 2) return false;
  if ((format == kWavFormatALaw || format == kWavFormatMuLaw) && bytes_per_sample != 1) return false;
  // The byte rate has a 32-bit field: 65535 channels at 48000 Hz with 2 bytes need 6,291,360,000
  // and are refused.
  if (static_cast<uint64_t>(sample_rate) * num_channels * bytes_per_sample > std::numeric_limits<uint32_t>::max())
    return false;
  return static_cast<uint64_t>(num_samples) * bytes_per_sample <= kMaxData;
}

void WriteWavHeader(uint8_t* buf, size_t num_channels, int sample_rate, WavFormat format, size_t bytes_per_sample,
                    size_t num_samples) {
  uint64_t data = static_cast<uint64_t>(num_samples) * bytes_per_sample;
  // An overlong recording gets the largest size the header can express instead of a wrapped one.
  if (data > kMaxData) data = kMaxData;
  std::memset(buf, 0, kWavHeaderSize);
  std::memcpy(buf, "RIFF", 4);
  Le32(buf + 4, static_cast<uint32_t>(data + kWavHeaderSize - 8));
  std::memcpy(buf + 8, "WAVEfmt ", 8);
  Le32(buf + 16, 16);
  Le16(buf + 20, static_cast<uint16_t>(format));
  Le16(buf + 22, static_cast<uint16_t>(num_channels));
  Le32(buf + 24, static_cast<uint32_t>(sample_rate));
  // For 48000 Hz stereo with 2-byte samples this is 192000 bytes a second, followed by 4 bytes a
  // frame and 16 bits a sample.
  Le32(buf + 28, static_cast<uint32_t>(static_cast<uint64_t>(sample_rate) * num_channels * bytes_per_sample));
  Le16(buf + 32, static_cast<uint16_t>(num_channels * bytes_per_sample));
  Le16(buf + 34, static_cast<uint16_t>(8 * bytes_per_sample));
  std::memcpy(buf + 36, "data", 4);
  Le32(buf + 40, static_cast<uint32_t>(data));
}

}  // namespace webrtc
