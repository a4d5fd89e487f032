#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

// An audio decoder of NetEq: one packet in, interleaved samples out.
class AudioDecoder {
 public:
  enum SpeechType { kSpeech = 1, kComfortNoise = 2 };

  virtual ~AudioDecoder() = default;

  // Samples (all channels) written, or -1 on a decoding error or when
  // `max_decoded_bytes` cannot hold what one packet may give.
  int Decode(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz, size_t max_decoded_bytes,
             int16_t* decoded, SpeechType* speech_type) {
    if (!encoded || !decoded || !speech_type || max_decoded_bytes < MaxDecodedBytes()) return -1;
    return DecodeInternal(encoded, encoded_len, sample_rate_hz, decoded, speech_type);
  }

  virtual void Reset() = 0;
  // -2: not offered.
  virtual int PacketDuration(const uint8_t*, size_t) const { return -2; }
  virtual bool HasDecodePlc() const { return false; }
  virtual int IncomingPacket(const uint8_t*, size_t, uint16_t, uint32_t, uint32_t) { return 0; }
  virtual int ErrorCode() { return 0; }
  virtual size_t Channels() const = 0;
  // The room one packet's samples need, in bytes.
  virtual size_t MaxDecodedBytes() const = 0;

 protected:
  virtual int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int sample_rate_hz, int16_t* decoded,
                             SpeechType* speech_type) = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_DECODER_H_
