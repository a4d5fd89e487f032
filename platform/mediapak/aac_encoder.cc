// IAACEncoder over libavcodec's native "aac" encoder (planar float input).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "clipsave/Bitstream.h"
#include "mediapak/IAACEncoder.h"

namespace {

// The length of an ADTS header without a checksum; this much room is left in front of each encoded
// packet.
constexpr int kAdtsHeaderSize = 7;

// Init comes first. Encode then gathers PCM into whole frames and queues the finished packets, and
// GetFrame hands them out one at a time in order.
class AacEncoder : public IAACEncoder {
 public:
  ~AacEncoder() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  bool Init(const AACEncoderConfig* config, int* pcmBytesPerFrame) override {
    // The rate must survive the trip to its table index and back, which admits only rates that the
    // index can express exactly.
    if (!config || ctx_ || config->channels < 1 || config->channels > 2 || config->bitsPerSample != 16 ||
        SampleRateFromIndex(SampleRateIndex(config->sampleRate)) != config->sampleRate) {
      std::fprintf(stderr, "IAACEncoder::Init: unsupported configuration\n");
      return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = config->sampleRate;
    ctx_->time_base = AVRational{1, config->sampleRate};  // packet times in samples
    av_channel_layout_default(&ctx_->ch_layout, config->channels);
    ctx_->bit_rate = config->bitrate > 0 ? config->bitrate : 64000;
    ctx_->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      std::fprintf(stderr, "IAACEncoder::Init: the encoder did not open\n");
      avcodec_free_context(&ctx_);
      return false;
    }
    channels_ = config->channels;
    sampleRate_ = config->sampleRate;
    // The encoder sets its frame size while opening, so this cannot be read earlier.
    frameSamples_ = ctx_->frame_size > 0 ? ctx_->frame_size : 1024;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return false;
    frame_->format = ctx_->sample_fmt;
    frame_->nb_samples = frameSamples_;
    frame_->sample_rate = sampleRate_;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    // The buffer is sized from the format, sample count and channel layout, so those fields have
    // to be set before this call.
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    // For 1024 samples in stereo this is 4096 bytes.
    if (pcmBytesPerFrame) *pcmBytesPerFrame = frameSamples_ * channels_ * 2;
    return true;
  }

  // Accepts input of any length and keeps what does not fill a frame for the next call. The result
  // says whether a frame is waiting, even one from an earlier call; empty input only asks that
  // question.
  bool Encode(const uint8_t* pcm, int bytes) override {
    if (!ctx_ || !pcm || bytes <= 0) return !ready_.empty();
    const size_t samples = static_cast<size_t>(bytes) / 2;
    const size_t old = pending_.size();
    pending_.resize(old + samples);
    // Copied bytewise because the caller's pointer need not be aligned for 16-bit access.
    std::memcpy(pending_.data() + old, pcm, samples * 2);
    const size_t perFrame = static_cast<size_t>(frameSamples_ * channels_);
    size_t used = 0;
    // With 2048 values per stereo frame, 5000 pending values make two frames and leave 904.
    while (pending_.size() - used >= perFrame) {
      EncodeOne(pending_.data() + used);
      used += perFrame;
    }
    // Erased once after the loop, so the remainder is moved a single time however many frames were
    // encoded.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(used));
    return !ready_.empty();
  }

  // Belongs to the frame GetFrame returned last, counted in samples per channel. It can be
  // negative, because the encoder's priming comes before the first input sample.
  int64_t LastFrameStart() const override { return currentStart_; }

  const uint8_t* GetFrame(int* length) override {
    if (ready_.empty()) {
      if (length) *length = 0;
      return nullptr;
    }
    // The bytes move into a member so that the returned pointer outlives the queue entry; it stays
    // valid until the next successful GetFrame.
    current_ = std::move(ready_.front().bytes);
    currentStart_ = ready_.front().start;
    ready_.pop_front();
    if (length) *length = static_cast<int>(current_.size());
    return current_.data();
  }

 private:
  void EncodeOne(const int16_t* interleaved) {
    // The encoder may still hold a reference to the buffer of the previous frame, so writing needs
    // a private one.
    if (av_frame_make_writable(frame_) < 0) return;
    for (int c = 0; c < channels_; ++c) {
      float* plane = reinterpret_cast<float*>(frame_->data[c]);
      // Splits interleaved samples into one plane per channel and scales them, so 16384 becomes
      // 0.5.
      for (int i = 0; i < frameSamples_; ++i) plane[i] = interleaved[i * channels_ + c] / 32768.0f;
    }
    frame_->pts = pts_;
    // Advanced before sending, so later frames keep their true position even if the encoder
    // refuses this one.
    pts_ += frameSamples_;
    if (avcodec_send_frame(ctx_, frame_) < 0) return;
    // The encoder may hold back its first input, so a frame sent can produce no packet yet.
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      std::vector<uint8_t> out(kAdtsHeaderSize + static_cast<size_t>(packet_->size));
      MakeAdtsHeader(out.data(), static_cast<unsigned>(packet_->size), sampleRate_, channels_, 2);
      std::memcpy(out.data() + kAdtsHeaderSize, packet_->data, static_cast<size_t>(packet_->size));
      // libavcodec stamps each packet with the input position it starts at, priming included.
      ready_.push_back({std::move(out), packet_->pts});
      av_packet_unref(packet_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int channels_ = 0;
  int sampleRate_ = 0;
  int frameSamples_ = 0;
  int64_t pts_ = 0;
  // Interleaved samples; between calls it holds less than one frame.
  std::vector<int16_t> pending_;
  struct ReadyFrame {
    std::vector<uint8_t> bytes;
    int64_t start;
  };
  std::deque<ReadyFrame> ready_;
  std::vector<uint8_t> current_;
  int64_t currentStart_ = 0;
};

}  // namespace

// The caller owns the encoder and returns it through DeleteEncoder, which accepts null.
IAACEncoder* IAACEncoder::CreateEncoder() { return new AacEncoder(); }

void IAACEncoder::DeleteEncoder(IAACEncoder* encoder) { delete encoder; }
