#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_DECODER_MP3_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_DECODER_MP3_H_

#include <lame/lame.h>

#include "webrtc/modules/audio_coding/codecs/audio_decoder.h"

namespace webrtc {

// MP3 packets through LAME's decoder, one frame per packet.
class AudioDecoderMp3 : public AudioDecoder {
 public:
  AudioDecoderMp3(size_t channels, int sample_rate_hz);
  ~AudioDecoderMp3() override;
  AudioDecoderMp3(const AudioDecoderMp3&) = delete;
  AudioDecoderMp3& operator=(const AudioDecoderMp3&) = delete;

  void Reset() override {}
  size_t Channels() const override { return channels_; }
  size_t MaxDecodedBytes() const override { return kMaxFrameSamples * channels_ * sizeof(int16_t); }
  const mp3data_struct& last_header() const { return header_; }

  static constexpr size_t kMaxFrameSamples = 1152;

 protected:
  // Samples (all channels); 0 while the decoder still gathers its first
  // frames, -1 for a packet it cannot decode.
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz, int16_t* decoded,
                     SpeechType* speech_type) override;

 private:
  hip_t hip_ = nullptr;
  const size_t channels_;
  const int sample_rate_hz_;
  mp3data_struct header_{};
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_DECODER_MP3_H_
