#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

// An audio encoder of the audio coding module: takes 10 ms of audio per call
// and returns a packet's bytes when one is complete.
class AudioEncoder {
 public:
  struct EncodedInfoLeaf {
    size_t encoded_bytes = 0;
    uint32_t encoded_timestamp = 0;
    int payload_type = 0;
    bool send_even_if_empty = false;
    bool speech = true;
  };
  struct EncodedInfo : EncodedInfoLeaf {
    std::vector<EncodedInfoLeaf> redundant;
  };
  enum class Application { kSpeech, kAudio };

  virtual ~AudioEncoder() = default;

  virtual size_t MaxEncodedBytes() const = 0;
  virtual int SampleRateHz() const = 0;
  virtual size_t NumChannels() const = 0;
  virtual int RtpTimestampRateHz() const { return SampleRateHz(); }
  virtual size_t Num10MsFramesInNextPacket() const = 0;
  virtual size_t Max10MsFramesInAPacket() const = 0;
  virtual int GetTargetBitrate() const = 0;

  // 10 ms of interleaved audio (SampleRateHz() / 100 samples per channel);
  // an empty result for a block of another length.
  EncodedInfo Encode(uint32_t rtp_timestamp, const int16_t* audio, size_t samples_per_channel,
                     size_t max_encoded_bytes, uint8_t* encoded) {
    if (!audio || samples_per_channel != static_cast<size_t>(SampleRateHz() / 100)) return EncodedInfo();
    EncodedInfo info = EncodeInternal(rtp_timestamp, audio, max_encoded_bytes, encoded);
    if (info.encoded_bytes > max_encoded_bytes) info.encoded_bytes = 0;
    return info;
  }

  virtual void Reset() = 0;
  // Only switching these off is accepted by default.
  virtual bool SetFec(bool enable) { return !enable; }
  virtual bool SetDtx(bool enable) { return !enable; }
  virtual bool SetApplication(Application) { return false; }
  virtual void SetMaxPlaybackRate(int) {}
  virtual void SetProjectedPacketLossRate(double) {}
  virtual void SetTargetBitrate(int) {}

 protected:
  virtual EncodedInfo EncodeInternal(uint32_t rtp_timestamp, const int16_t* audio, size_t max_encoded_bytes,
                                     uint8_t* encoded) = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_AUDIO_ENCODER_H_
