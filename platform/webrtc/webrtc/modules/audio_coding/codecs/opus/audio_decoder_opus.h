#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H_

#include <cstddef>
#include <cstdint>

struct OpusDecoder;

namespace webrtc {

// WebRTC's Opus decoder over libopus: one packet in, interleaved 16-bit PCM out.
class AudioDecoderOpus {
 public:
  enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

  explicit AudioDecoderOpus(size_t num_channels);
  ~AudioDecoderOpus();
  AudioDecoderOpus(const AudioDecoderOpus&) = delete;
  AudioDecoderOpus& operator=(const AudioDecoderOpus&) = delete;

  // Samples written (all channels together), -1 on error. The decoder runs at
  // `sample_rate_hz` (8, 12, 16, 24 or 48 kHz) from the first call on.
  int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz, size_t max_decoded_bytes,
             int16_t* decoded, SpeechType* speech_type);
  size_t Channels() const { return channels_; }

 private:
  size_t channels_;
  int rate_ = 0;
  OpusDecoder* decoder_ = nullptr;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_OPUS_AUDIO_DECODER_OPUS_H_
