// CAACDecoder over libavcodec's native "aac" decoder; output converted to
// interleaved 16-bit PCM.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "clipsave/Bitstream.h"
#include "mediapak/CAACDecoder.h"

namespace {

// Maps the float range -1 to 1 onto 16 bits: 0.5 gives 16384, while 1.0 would give 32768 and is
// clamped to 32767.
int16_t ToPcm(float v) {
  if (std::isnan(v)) return 0;  // a hostile stream may decode to NaN; its cast is undefined
  const float s = std::round(v * 32768.0f);
  return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

// StartDecode2 must succeed once before Decode; each Decode then replaces the samples that GetPcm
// exposes.
class AacDecoder : public CAACDecoder {
 public:
  ~AacDecoder() override {
    // These calls accept null pointers, so an instance that never started, or started only in
    // part, can be destroyed too.
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  bool StartDecode2(const uint8_t* config, int length) override {
    int rate = 0, channels = 0;
    unsigned objectType = 0;
    // A context that already exists refuses a second start. The length is tested before parsing
    // because the parser is not told how many bytes it may read.
    if (ctx_ || !config || length < 2 ||
        ParseAudioSpecificConfig(config, &rate, &channels, &objectType) != 2 || rate <= 0 || channels < 1 ||
        channels > 2) {
      std::fprintf(stderr, "CAACDecoder::StartDecode2: bad AudioSpecificConfig\n");
      return false;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    // libavcodec wants zeroed padding after the configuration bytes, and the context frees this
    // block itself, so it must come from the av_malloc family and be in place before the decoder
    // opens.
    ctx_->extradata =
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx_->extradata) return false;
    std::copy(config, config + length, ctx_->extradata);
    ctx_->extradata_size = length;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    // These values come from the configuration and hold only until the first frame is accepted,
    // when Append replaces all but the object type.
    info_ = {static_cast<uint16_t>(objectType), static_cast<uint16_t>(channels), static_cast<uint32_t>(rate),
             1024};
    return frame_ && packet_;
  }

  void GetInfo(AACDecoderInfo* info) override {
    if (info) *info = info_;
  }

  bool Decode(const uint8_t* data, int length) override {
    // Cleared before any check, so a failed call leaves no samples from the previous packet.
    pcm_.clear();
    if (!ctx_ || !data || length <= 0) return false;
    // The packet gets its own padded buffer, so the caller's data need not outlive the call.
    if (av_new_packet(packet_, length) < 0) return false;
    std::copy(data, data + length, packet_->data);
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) return false;
    // One packet may yield several frames or none. Reading until the decoder has no more also
    // leaves it ready for the next packet.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Append();
      av_frame_unref(frame_);
    }
    return !pcm_.empty();
  }

  // The pointer stays valid until the next Decode or the decoder's destruction. The size is in
  // bytes, two per sample, counted over all channels.
  const int16_t* GetPcm(int* bytes) override {
    if (bytes) *bytes = static_cast<int>(pcm_.size() * 2);
    return pcm_.empty() ? nullptr : pcm_.data();
  }

 private:
  // Converts one decoded frame, reading only the planes and samples the decoder says it
  // made: frames may declare more channels than AVFrame::data holds (extended_data
  // carries them all), and every frame of one packet must keep the packet's channels.
  void Append() {
    const int channels = frame_->ch_layout.nb_channels;
    const bool planar = frame_->format == AV_SAMPLE_FMT_FLTP;
    if (channels < 1 || channels > kMaxChannels || frame_->nb_samples <= 0 || frame_->sample_rate <= 0 ||
        (!planar && frame_->format != AV_SAMPLE_FMT_FLT) || !frame_->extended_data) {
      std::fprintf(stderr, "CAACDecoder::Decode: frame of %d channels, %d samples, format %d dropped\n", channels,
                   frame_->nb_samples, frame_->format);
      return;
    }
    // The first frame accepted from a packet may change the channel count, as pcm_ is still empty
    // then; later ones must match it, or the interleaving would shift midway.
    if (!pcm_.empty() && channels != info_.channels) {
      std::fprintf(stderr, "CAACDecoder::Decode: channels changed within a packet, frame dropped\n");
      return;
    }
    const size_t samples = static_cast<size_t>(frame_->nb_samples);
    const int planes = planar ? channels : 1;
    // For 1024 stereo samples, planar data has two planes of 1024 floats and interleaved data has
    // one of 2048.
    const size_t perPlane = planar ? samples : samples * static_cast<size_t>(channels);
    const size_t planeBytes = perPlane * sizeof(float);
    // All planes are checked before anything is stored, so a dropped frame leaves pcm_ and info_
    // unchanged.
    for (int p = 0; p < planes; ++p) {
      const AVBufferRef* buffer = p < AV_NUM_DATA_POINTERS ? frame_->buf[p] : nullptr;
      if (!frame_->extended_data[p] || (buffer && !Inside(buffer, frame_->extended_data[p], planeBytes))) {
        std::fprintf(stderr, "CAACDecoder::Decode: frame plane %d is short, frame dropped\n", p);
        return;
      }
    }
    // The decoded frame overrides the configuration, since some AAC streams decode at a rate or
    // channel count other than the one first declared.
    info_.channels = static_cast<uint16_t>(channels);
    info_.sampleRate = static_cast<uint32_t>(frame_->sample_rate);
    info_.frameLength = static_cast<uint32_t>(samples);
    const size_t base = pcm_.size();
    pcm_.resize(base + samples * static_cast<size_t>(channels));
    int16_t* out = pcm_.data() + base;
    for (size_t i = 0; i < samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        // Interleaved stereo keeps sample 1 of channel 1 at index 3, that is 1 * 2 + 1.
        const float v = planar ? reinterpret_cast<const float*>(frame_->extended_data[c])[i]
                               : reinterpret_cast<const float*>(frame_->extended_data[0])[i * channels + c];
        *out++ = ToPcm(v);
      }
    }
  }

  // The start is tested first so that the subtraction cannot go negative, and the size is compared
  // with the room left, which avoids forming a pointer past the buffer.
  static bool Inside(const AVBufferRef* buffer, const uint8_t* at, size_t bytes) {
    return at >= buffer->data && at <= buffer->data + buffer->size &&
           bytes <= static_cast<size_t>(buffer->data + buffer->size - at);
  }

  // The most channels an AAC configuration can declare (channel configuration 7 is 7.1;
  // program config elements go further): more is no sound this player plays.
  static constexpr int kMaxChannels = 8;

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AACDecoderInfo info_{};
  std::vector<int16_t> pcm_;
};

}  // namespace

// The caller owns the result and gives it back through DeleteDecoder, which accepts null.
CAACDecoder* CAACDecoder::CreateDecoder() { return new AacDecoder(); }

void CAACDecoder::DeleteDecoder(CAACDecoder* decoder) { delete decoder; }
