/*
 * Decodes Opus packets with a libopus decoder that is created on the first call, since the sample
 * rate is known only then. A later call with another rate replaces it, and the history it kept for
 * prediction is lost.
 */
#include "webrtc/modules/audio_coding/codecs/opus/audio_decoder_opus.h"

#include <opus/opus.h>

namespace webrtc {

AudioDecoderOpus::AudioDecoderOpus(size_t num_channels) : channels_(num_channels == 2 ? 2 : 1) {}

AudioDecoderOpus::~AudioDecoderOpus() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

int AudioDecoderOpus::Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz,
                             size_t max_decoded_bytes, int16_t* decoded, SpeechType* speech_type) {
  if (!encoded || encoded_len == 0 || encoded_len > 0x7fffffff || !decoded) return -1;
  if (!decoder_ || rate_ != sample_rate_hz) {
    if (decoder_) opus_decoder_destroy(decoder_);
    int error = 0;
    decoder_ = opus_decoder_create(sample_rate_hz, static_cast<int>(channels_), &error);
    if (error != OPUS_OK) decoder_ = nullptr;
    rate_ = sample_rate_hz;
    if (!decoder_) return -1;
  }
  // libopus takes the room per channel: 3840 bytes in stereo hold 960 samples each, 20 ms at 48
  // kHz.
  const int frame_capacity = static_cast<int>(max_decoded_bytes / sizeof(int16_t) / channels_);
  const int frames = opus_decode(decoder_, encoded, static_cast<opus_int32>(encoded_len), decoded, frame_capacity, 0);
  if (frames < 0) return -1;
  if (speech_type) *speech_type = kSpeech;
  return frames * static_cast<int>(channels_);
}

}  // namespace webrtc
