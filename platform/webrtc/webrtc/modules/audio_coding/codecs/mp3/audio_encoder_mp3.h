#ifndef WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_ENCODER_MP3_H_
#define WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_ENCODER_MP3_H_

#include <lame/lame.h>

#include <vector>

#include "webrtc/common_types.h"
#include "webrtc/modules/audio_coding/codecs/audio_encoder.h"

namespace webrtc {

// MP3 over RTP through LAME: gathers 10 ms blocks until one MP3 frame's
// samples are there and sends each frame as its own packet.
class AudioEncoderMp3 : public AudioEncoder {
 public:
  explicit AudioEncoderMp3(const CodecInst& codec_inst);
  ~AudioEncoderMp3() override;
  AudioEncoderMp3(const AudioEncoderMp3&) = delete;
  AudioEncoderMp3& operator=(const AudioEncoderMp3&) = delete;

  size_t MaxEncodedBytes() const override;
  int SampleRateHz() const override;
  size_t NumChannels() const override;
  int RtpTimestampRateHz() const override;
  size_t Num10MsFramesInNextPacket() const override;
  size_t Max10MsFramesInAPacket() const override;
  int GetTargetBitrate() const override;
  // Keeps the pending samples and the encoder's state.
  void Reset() override;

  // Samples per channel waiting for the next frame.
  size_t pending_samples() const { return pending_.size() / channels(); }

 protected:
  EncodedInfo EncodeInternal(uint32_t rtp_timestamp, const int16_t* audio, size_t max_encoded_bytes,
                             uint8_t* encoded) override;

 private:
  size_t channels() const { return codec_.channels > 0 ? codec_.channels : 1; }

  lame_global_flags* lame_ = nullptr;
  size_t frame_size_ = 0;  // samples per channel of one MP3 frame
  size_t samples_per_10ms_ = 0;
  CodecInst codec_;
  std::vector<int16_t> pending_;  // interleaved
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_CODING_CODECS_MP3_AUDIO_ENCODER_MP3_H_
