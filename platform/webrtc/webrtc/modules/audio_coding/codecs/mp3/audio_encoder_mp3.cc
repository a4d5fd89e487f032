/*
 * Turns 10 ms blocks of 16-bit audio into MP3 packets with LAME, whose frames do not end on block
 * borders. EncodeInternal queues each block, hands LAME exactly one frame's samples once enough
 * are waiting and keeps the rest for the next packet. When set-up fails, the handle stays null and
 * both sizes stay 0, so no block is encoded and the block counts come out as 0.
 */
#include "webrtc/modules/audio_coding/codecs/mp3/audio_encoder_mp3.h"

#include <algorithm>

#include "webrtc/base/logging.h"

namespace webrtc {

AudioEncoderMp3::AudioEncoderMp3(const CodecInst& codec_inst) : codec_(codec_inst) {
  lame_ = lame_init();
  if (!lame_) return;
  lame_set_num_channels(lame_, static_cast<int>(channels()));
  lame_set_in_samplerate(lame_, codec_.plfreq);
  lame_set_out_samplerate(lame_, codec_.plfreq);
  if (channels() == 1) lame_set_mode(lame_, MONO);
  // LAME counts in kbit/s: 24000 becomes 24.
  lame_set_brate(lame_, codec_.rate / 1000);
  lame_set_quality(lame_, 5);
  lame_set_error_protection(lame_, 1);
  if (codec_.plfreq <= 0 || lame_init_params(lame_) < 0) {
    LOG(LS_WARNING) << "ERROR while setting internal parameters";
    lame_close(lame_);
    lame_ = nullptr;
    return;
  }
  frame_size_ = static_cast<size_t>(lame_get_framesize(lame_));
  samples_per_10ms_ = static_cast<size_t>(codec_.plfreq / 100);
  LOG(LS_INFO) << "lame_init_params framesize " << frame_size_;
}

AudioEncoderMp3::~AudioEncoderMp3() {
  if (lame_) {
    LOG(LS_INFO) << "webrtc::AudioEncoderMp3::Close" << ": ";
    lame_close(lame_);
    lame_ = nullptr;
    frame_size_ = 0;
  }
}

size_t AudioEncoderMp3::MaxEncodedBytes() const { return frame_size_; }
int AudioEncoderMp3::SampleRateHz() const { return codec_.plfreq; }
size_t AudioEncoderMp3::NumChannels() const { return codec_.channels; }
int AudioEncoderMp3::RtpTimestampRateHz() const { return codec_.plfreq; }
int AudioEncoderMp3::GetTargetBitrate() const { return codec_.rate; }

// Blocks still missing, rounded up. At 32000 Hz a block is 320 samples and a frame 1152: with 256
// samples pending, 896 are missing, so (896 + 319) / 320 gives 3.
size_t AudioEncoderMp3::Num10MsFramesInNextPacket() const {
  if (samples_per_10ms_ == 0) return 0;
  const size_t pending = pending_samples();
  const size_t missing = frame_size_ > pending ? frame_size_ - pending : 0;
  return (missing + samples_per_10ms_ - 1) / samples_per_10ms_;
}

size_t AudioEncoderMp3::Max10MsFramesInAPacket() const {
  return samples_per_10ms_ == 0 ? 0 : (frame_size_ + samples_per_10ms_ - 1) / samples_per_10ms_;
}

void AudioEncoderMp3::Reset() { LOG(LS_INFO) << "webrtc::AudioEncoderMp3::Reset" << ": "; }

AudioEncoder::EncodedInfo AudioEncoderMp3::EncodeInternal(uint32_t rtp_timestamp, const int16_t* audio,
                                                          size_t max_encoded_bytes, uint8_t* encoded) {
  EncodedInfo info;
  if (!lame_) return info;  // set-up failed: nothing is ever encoded
  const size_t ch = channels();
  // Encode() has checked the block's length, so exactly this many samples can be read.
  pending_.insert(pending_.end(), audio, audio + samples_per_10ms_ * ch);
  if (pending_samples() < frame_size_) return info;
  const int room = static_cast<int>(std::min<size_t>(max_encoded_bytes, 1 << 20));
  int bytes;
  // LAME's interleaved call reads left and right pairs, so mono goes through the plain call with
  // no right channel.
  if (ch == 1)
    bytes = lame_encode_buffer(lame_, pending_.data(), nullptr, static_cast<int>(frame_size_), encoded, room);
  else
    bytes = lame_encode_buffer_interleaved(lame_, pending_.data(), static_cast<int>(frame_size_), encoded, room);
  if (bytes <= 0) LOG(LS_WARNING) << "encode " << frame_size_ << ", error " << bytes;
  // The frame leaves the queue even when LAME gave no bytes; it is not tried again.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame_size_ * ch));
  info.encoded_bytes = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  info.encoded_timestamp = rtp_timestamp;
  info.payload_type = codec_.pltype;
  return info;
}

}  // namespace webrtc
