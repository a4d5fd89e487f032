// The built-in video decoders: H.264 over libavcodec, VP8 and VP9 over libvpx.
// Each hands every picture it completes, as an I420 copy, to the callback.
#include <cstring>
#include <memory>

#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
}

namespace webrtc {

namespace {

// One packet goes in per Decode, and the loop after it takes out every picture that is ready. The
// packet, the frame and the scaler are kept between calls and reused; Release frees them but
// leaves callback_ registered, so a later InitDecode needs no new registration.
class H264DecoderImpl : public VideoDecoder {
 public:
  ~H264DecoderImpl() override { Release(); }

  int32_t InitDecode(const VideoCodec*, int32_t cores) override {
    // Frees what an earlier InitDecode built, so the decoder can be set up again without leaking
    // the old context.
    Release();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return WEBRTC_VIDEO_CODEC_ERROR;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return WEBRTC_VIDEO_CODEC_ERROR;
    // A core count of zero or less falls back to one thread.
    context_->thread_count = cores > 0 ? cores : 1;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      Release();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ && packet_ ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
  }

  int32_t Decode(const EncodedImage& image, bool, const RTPFragmentationHeader*, const CodecSpecificInfo*,
                 int64_t render_time_ms) override {
    if (!context_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image._buffer || image._length == 0) return WEBRTC_VIDEO_CODEC_ERROR;
    // libavcodec wants its own padded copy of the bytes.
    if (av_new_packet(packet_, static_cast<int>(image._length)) < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    std::memcpy(packet_->data, image._buffer, image._length);
    // The packet's time fields serve as carriers here: pts holds the NTP time, pos the RTP
    // timestamp and duration the render time. libavcodec gives them back on the frame as pts,
    // pkt_pos and pkt_duration, where the loop below reads them. A value must be written and read
    // under the matching pair, or pictures get each other's meaning of time.
    packet_->pts = image.ntp_time_ms_;
    packet_->dts = image._timeStamp;
    // The RTP timestamp and render time travel with the picture through reordering.
    packet_->pos = image._timeStamp;
    packet_->duration = render_time_ms;
    const int sent = avcodec_send_packet(context_, packet_);
    // Unreferenced before the result is checked, so the failure path drops the bytes too and
    // packet_ is blank for the next call.
    av_packet_unref(packet_);
    if (sent < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    // One packet may yield no picture, one or several, since reordered pictures come out in a
    // later call. Any non-zero result, including "needs more input", ends the loop. Draining fully
    // each time also leaves room for the next avcodec_send_packet.
    while (avcodec_receive_frame(context_, frame_) == 0) {
      rtc::scoped_refptr<I420Buffer> buffer;
      // YUVJ420P has the same plane layout as YUV420P and differs only in its full value range, so
      // both can be copied plane by plane.
      if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
        buffer = I420Buffer::Copy(frame_->width, frame_->height, frame_->data[0], frame_->linesize[0],
                                  frame_->data[1], frame_->linesize[1], frame_->data[2], frame_->linesize[2]);
      } else {
        buffer = ConvertToI420();
      }
      // A picture that could not be converted is dropped alone; the loop goes on and Decode still
      // reports success.
      if (buffer) {
        // An H.264 stream without a signal type is limited range by the standard's rule.
        buffer->set_color_range(frame_->format == AV_PIX_FMT_YUVJ420P || frame_->color_range == AVCOL_RANGE_JPEG
                                    ? VideoFrameBuffer::ColorRange::kFull
                                    : VideoFrameBuffer::ColorRange::kLimited);
        // pkt_pos is 64 bits wide and was filled from a 32-bit timestamp, so the cast back loses
        // nothing.
        VideoFrame picture(buffer, static_cast<uint32_t>(frame_->pkt_pos), frame_->pkt_duration, kVideoRotation_0);
        picture.set_ntp_time_ms(frame_->pts);
        callback_->Decoded(picture);
      }
      // The callback got its own copy of the pixels, so the decoder's reference can be given back
      // for reuse.
      av_frame_unref(frame_);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    // sws_freeContext accepts null. The other pointers are reset to null by their free functions,
    // so a second Release, such as the one from the destructor, finds nothing left to free.
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    if (context_) avcodec_free_context(&context_);
    if (frame_) av_frame_free(&frame_);
    if (packet_) av_packet_free(&packet_);
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  // The high profiles' pictures (4:2:2, 4:4:4, more than 8 bits) as I420, the form
  // every renderer here takes.
  rtc::scoped_refptr<I420Buffer> ConvertToI420() {
    const int w = frame_->width, h = frame_->height;
    if (w <= 0 || h <= 0) return nullptr;
    // Returns the same scaler while size and format stay the same, and otherwise frees it and
    // builds a new one. The result must go back into scaler_, because the old pointer may already
    // be freed, even when the call fails. Source and target sizes are equal, so only the pixel
    // format changes.
    scaler_ = sws_getCachedContext(scaler_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) {
      LOG(LS_WARNING) << "H264 decoder: pixel format " << frame_->format << " has no conversion, picture dropped";
      return nullptr;
    }
    rtc::scoped_refptr<I420Buffer> buffer(new rtc::RefCountedObject<I420Buffer>(w, h));
    // swscale takes arrays of four planes; I420 fills three, and the last stays null with stride
    // 0.
    uint8_t* planes[4] = {buffer->MutableData(kYPlane), buffer->MutableData(kUPlane), buffer->MutableData(kVPlane),
                          nullptr};
    int strides[4] = {buffer->stride(kYPlane), buffer->stride(kUPlane), buffer->stride(kVPlane), 0};
    // sws_scale returns the number of rows written, so anything but h means an incomplete picture,
    // which is dropped.
    if (sws_scale(scaler_, frame_->data, frame_->linesize, 0, h, planes, strides) != h) return nullptr;
    return buffer;
  }

  SwsContext* scaler_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  DecodedImageCallback* callback_ = nullptr;
};

// Serves both codecs: vp9_ only picks the libvpx interface in InitDecode, and the rest of the path
// is shared.
class VpxDecoderImpl : public VideoDecoder {
 public:
  explicit VpxDecoderImpl(bool vp9) : vp9_(vp9) {}
  ~VpxDecoderImpl() override { Release(); }

  int32_t InitDecode(const VideoCodec*, int32_t cores) override {
    Release();
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = cores > 0 ? static_cast<unsigned>(cores) : 1;
    if (vpx_codec_dec_init(&codec_, vp9_ ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // Set only after a successful init, so that Release never destroys a context libvpx did not
    // set up.
    open_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Decode(const EncodedImage& image, bool, const RTPFragmentationHeader*, const CodecSpecificInfo*,
                 int64_t render_time_ms) override {
    if (!open_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image._buffer || image._length == 0) return WEBRTC_VIDEO_CODEC_ERROR;
    if (vpx_codec_decode(&codec_, image._buffer, static_cast<unsigned>(image._length), nullptr, 0) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // The iterator must start as null after each vpx_codec_decode call; libvpx advances it from
    // picture to picture.
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&codec_, &iter)) {
      // Pictures in another layout, such as 4:4:4 or high bit depth VP9, are skipped without an
      // error.
      if (img->fmt != VPX_IMG_FMT_I420) continue;
      // d_w and d_h are the display size; the stored planes can be larger because of alignment.
      // The copy is needed because the planes belong to libvpx and may be overwritten by the next
      // decode.
      auto buffer = I420Buffer::Copy(static_cast<int>(img->d_w), static_cast<int>(img->d_h), img->planes[0],
                                     img->stride[0], img->planes[1], img->stride[1], img->planes[2], img->stride[2]);
      buffer->set_color_range(img->range == VPX_CR_FULL_RANGE ? VideoFrameBuffer::ColorRange::kFull
                                                              : VideoFrameBuffer::ColorRange::kLimited);
      // The times come straight from this call's arguments, so unlike the H.264 path nothing has
      // to travel through the codec.
      VideoFrame picture(buffer, image._timeStamp, render_time_ms, kVideoRotation_0);
      picture.set_ntp_time_ms(image.ntp_time_ms_);
      callback_->Decoded(picture);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  bool vp9_;
  bool open_ = false;
  vpx_codec_ctx_t codec_{};
  DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

// The caller owns the returned object, and must call InitDecode and register a callback before
// Decode accepts images.
VideoDecoder* VideoDecoder::Create(DecoderType type) {
  switch (type) {
    case kH264: return new H264DecoderImpl();
    case kVp8: return new VpxDecoderImpl(false);
    case kVp9: return new VpxDecoderImpl(true);
    default: return nullptr;
  }
}

// Types without a match become kUnsupportedCodec, for which Create returns null.
VideoDecoder::DecoderType VideoDecoder::CodecTypeToDecoderType(VideoCodecType type) {
  switch (type) {
    case kVideoCodecVP8: return kVp8;
    case kVideoCodecVP9: return kVp9;
    case kVideoCodecH264: return kH264;
    default: return kUnsupportedCodec;
  }
}

VideoCodec DefaultVideoCodec(VideoCodecType type) {
  VideoCodec codec;
  // Zeroing first leaves the fields not set below at 0, and also ends plName with a zero byte,
  // since strncpy fills at most all but the last one.
  std::memset(&codec, 0, sizeof(codec));
  codec.codecType = type;
  std::strncpy(codec.plName, type == kVideoCodecVP8 ? "VP8" : type == kVideoCodecVP9 ? "VP9" : "H264",
               sizeof(codec.plName) - 1);
  codec.width = 640;
  codec.height = 480;
  codec.maxFramerate = 30;
  // Bitrates are in kbit/s: with targetBitrate left at 0, the H.264 encoder starts from these 300
  // as 300000 bit/s.
  codec.startBitrate = 300;
  codec.maxBitrate = 600;
  codec.minBitrate = 30;
  codec.qpMax = 56;
  return codec;
}

}  // namespace webrtc
