// The built-in H.264 encoder over openh264. Encode runs on the caller's
// encode thread; SetRates may come from another thread (an RTMP sender
// lowering the rate), so a new rate is handed over through atomics and
// applied before the next frame.
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "webrtc/base/logging.h"
#include "webrtc/modules/video_coding/codecs/h264/include/h264.h"

namespace webrtc {

namespace {

// InitEncode fixes the picture size, and each Encode then applies a waiting rate, encodes one
// frame and calls the callback before it returns. Only the two pending_ atomics are meant to be
// touched from another thread; the encoder, settings and output buffer have no lock.
class H264EncoderImpl : public H264Encoder {
 public:
  ~H264EncoderImpl() override { Release(); }

  int32_t InitEncode(const VideoCodec* settings, int32_t /*cores*/, size_t /*max_payload_size*/) override {
    // I420 chroma planes have half the width and height, so odd sizes are refused. This check runs
    // before Release, so bad settings leave a running encoder as it was.
    if (!settings || settings->width == 0 || settings->height == 0 || (settings->width & 1) ||
        (settings->height & 1)) {
      LOG(LS_ERROR) << "H264Encoder: bad settings";
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    Release();
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    settings_ = *settings;
    const int fps = settings->maxFramerate ? settings->maxFramerate : 30;
    // Without a target rate the start rate is used. Settings are in kbit/s and openh264 wants
    // bit/s, so 300 becomes 300000.
    const unsigned kbps = settings->targetBitrate ? settings->targetBitrate : settings->startBitrate;
    SEncParamExt param;
    encoder_->GetDefaultParams(&param);
    param.iUsageType = settings->mode == kScreensharing ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = settings->width;
    param.iPicHeight = settings->height;
    param.iTargetBitrate = static_cast<int>(kbps * 1000);
    param.iMaxBitrate =
        settings->maxBitrate ? static_cast<int>(settings->maxBitrate * 1000) : UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = static_cast<float>(fps);
    // Every frame handed in comes out: the capture already drops frames by itself.
    param.bEnableFrameSkip = false;
    // Counted in frames: without a configured interval, 30 fps gives 60, a key frame about every
    // two seconds.
    param.uiIntraPeriod = settings->codecSpecific.H264.keyFrameInterval > 0
                              ? static_cast<unsigned>(settings->codecSpecific.H264.keyFrameInterval)
                              : static_cast<unsigned>(2 * fps);
    param.iMultipleThreadIdc = 1;
    // The same SPS/PPS ids at every IDR: receivers that keep only the first
    // parameter sets (RTMP servers recording a stream) can decode them all.
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    // With a single spatial layer, layer 0 is the whole picture, so it repeats the size, frame
    // rate and bitrates given above.
    param.iSpatialLayerNum = 1;
    param.sSpatialLayers[0].iVideoWidth = settings->width;
    param.sSpatialLayers[0].iVideoHeight = settings->height;
    param.sSpatialLayers[0].fFrameRate = param.fMaxFrameRate;
    param.sSpatialLayers[0].iSpatialBitrate = param.iTargetBitrate;
    param.sSpatialLayers[0].iMaxSpatialBitrate = param.iMaxBitrate;
    param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&param) != 0) {
      LOG(LS_ERROR) << "H264Encoder: openh264 refused " << settings->width << "x" << settings->height;
      // Initialisation failed, so the object is destroyed without Uninitialize. The null pointer
      // makes later Encode calls return UNINITIALIZED.
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // Drops a rate still waiting from before, so the new settings hold until the next SetRates.
    // pending_fps_ can stay, as it is read only together with a non-zero bitrate.
    pending_kbps_ = 0;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const cricket::VideoFrame& frame, const CodecSpecificInfo*,
                 const std::vector<FrameType>* frame_types) override {
    if (!encoder_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    // The encoder is set up for one size; a frame of another size needs a new InitEncode first.
    if (frame.width() != settings_.width || frame.height() != settings_.height || !frame.GetYPlane())
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    ApplyPendingRates();
    // Only the first entry counts, as there is a single stream. The request affects the frame
    // encoded just below.
    if (frame_types && !frame_types->empty() && (*frame_types)[0] == kVideoFrameKey)
      encoder_->ForceIntraFrame(true);
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof(picture));
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = frame.width();
    picture.iPicHeight = frame.height();
    picture.iStride[0] = frame.GetYPitch();
    picture.iStride[1] = frame.GetUPitch();
    picture.iStride[2] = frame.GetVPitch();
    picture.pData[0] = const_cast<uint8_t*>(frame.GetYPlane());
    picture.pData[1] = const_cast<uint8_t*>(frame.GetUPlane());
    picture.pData[2] = const_cast<uint8_t*>(frame.GetVPlane());
    // Frame timestamps are in nanoseconds and openh264 takes milliseconds.
    picture.uiTimeStamp = frame.GetTimeStamp() / 1000000;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) return WEBRTC_VIDEO_CODEC_ERROR;
    // No bitstream came out for this frame. That counts as success, but the callback is not
    // called.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
      return WEBRTC_VIDEO_CODEC_OK;
    // The layers' NAL units lie one after the other; gather them into one access unit.
    output_.clear();
    RTPFragmentationHeader fragments;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      // This offset runs within the layer's own buffer and restarts for each layer, while the
      // fragment offsets count from the start of output_. Units of 10 and 4 bytes in one layer and
      // 500 in the next get fragment offsets 0, 10 and 14.
      size_t offset = 0;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const size_t len = static_cast<size_t>(layer.pNalLengthInByte[n]);
        // Taken before the insert, when the size of output_ is exactly where this unit will begin.
        fragments.fragmentationOffset.push_back(output_.size());
        fragments.fragmentationLength.push_back(len);
        output_.insert(output_.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
        offset += len;
      }
    }
    if (output_.empty() || !callback_) return WEBRTC_VIDEO_CODEC_OK;
    // The image points into output_, which the next Encode overwrites, so a receiver that needs
    // the bytes after the callback must copy them.
    EncodedImage image(output_.data(), output_.size(), output_.size());
    image._encodedWidth = frame.width();
    image._encodedHeight = frame.height();
    // RTP video runs on a 90 kHz clock, 90 ticks per millisecond: 2000000000 ns is 2000 ms and
    // gives 180000. The cast wraps at 32 bits, as RTP timestamps do.
    image._timeStamp = static_cast<uint32_t>(frame.GetTimeStamp() / 1000000 * 90);
    image.capture_time_ms_ = frame.GetTimeStamp() / 1000000;
    image._frameType = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI
                           ? kVideoFrameKey
                           : kVideoFrameDelta;
    image._completeFrame = true;
    CodecSpecificInfo codec;
    callback_->Encoded(image, &codec, &fragments);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t SetChannelParameters(uint32_t, int64_t) override { return WEBRTC_VIDEO_CODEC_OK; }

  int32_t SetRates(uint32_t bitrate, uint32_t framerate) override {
    // Zero is refused because it marks "nothing pending" in pending_kbps_.
    if (bitrate == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    // The frame rate is stored first, since the bitrate is the signal that ApplyPendingRates looks
    // for; once it sees the new bitrate, the matching frame rate is already there. Of several
    // calls between two frames, the last one wins.
    pending_fps_ = framerate;
    pending_kbps_ = bitrate;
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  void ApplyPendingRates() {
    // Reads and clears in one step, so a rate set at the same moment is either taken now or kept
    // for the next frame, never lost.
    const uint32_t kbps = pending_kbps_.exchange(0);
    if (kbps == 0) return;
    SBitrateInfo rate;
    rate.iLayer = SPATIAL_LAYER_ALL;
    // Capped at the configured maximum if there is one: 900 kbit/s with a maximum of 600 is
    // applied as 600000 bit/s.
    rate.iBitrate =
        static_cast<int>(std::min<uint32_t>(kbps, settings_.maxBitrate ? settings_.maxBitrate : kbps) * 1000);
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate);
    const uint32_t fps = pending_fps_;
    // A frame rate of 0 leaves the encoder's current one in place.
    if (fps > 0) {
      float f = static_cast<float>(fps);
      encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &f);
    }
  }

  ISVCEncoder* encoder_ = nullptr;
  EncodedImageCallback* callback_ = nullptr;
  VideoCodec settings_{};
  std::vector<uint8_t> output_;
  std::atomic<uint32_t> pending_kbps_{0};
  std::atomic<uint32_t> pending_fps_{0};
};

}  // namespace

// The caller owns the encoder; deleting it runs Release.
H264Encoder* H264Encoder::Create() { return new H264EncoderImpl(); }

bool H264Encoder::IsSupported() { return true; }

VideoEncoder* VideoEncoder::Create(EncoderType codec_type) {
  if (codec_type == kH264) return H264Encoder::Create();
  LOG(LS_WARNING) << "VideoEncoder::Create: no built-in encoder of type " << codec_type;
  return nullptr;
}

}  // namespace webrtc
