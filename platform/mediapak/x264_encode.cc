// X264Encode over openh264's base parameter set. The caller's output buffer
// holds width x height bytes; a frame that would not fit is dropped, logged.
#include <wels/codec_api.h>

#include <cstdio>
#include <cstring>

#include "mediapak/X264Encode.h"

// Wraps one openh264 encoder that turns I420 pictures into Annex B frames. SetSize and the public
// settings must come first, since Init reads them to create the encoder; Encode then works until
// Release or the next Init. The encoder pointer and the initialized flag change together, so a
// failed Init leaves the object unusable but ready for another try. Encode returns a byte count, 0
// when there is no frame to hand on and -1 on failure.
struct X264Encode::Impl {
  ISVCEncoder* encoder = nullptr;
};

X264Encode::X264Encode() : impl_(new Impl) {}

X264Encode::~X264Encode() { Release(); }

bool X264Encode::SetSize(int w, int h) {
  // Odd sizes are refused because I420 chroma planes have half the width and half the height of
  // the luma plane.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1)) return false;
  width = w;
  height = h;
  return true;
}

bool X264Encode::Init() {
  // Frees the encoder of an earlier Init, which would leak when the pointer is overwritten below.
  Release();
  if (width <= 0 || height <= 0) return false;
  if (WelsCreateSVCEncoder(&impl_->encoder) != 0 || !impl_->encoder) {
    impl_->encoder = nullptr;
    return false;
  }
  SEncParamBase param;
  std::memset(&param, 0, sizeof(param));
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  // The setting is in kbit/s, openh264 wants bit/s, and 300 is the floor: 200 gives 300000, 800
  // gives 800000.
  param.iTargetBitrate = (bitrate < 300 ? 300 : bitrate) * 1000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(maxFps > 0 ? maxFps : 24);
  if (impl_->encoder->Initialize(&param) != 0) {
    std::fprintf(stderr, "X264Encode::Init: %dx%d refused\n", width, height);
    WelsDestroySVCEncoder(impl_->encoder);
    // Cleared so that a later Release does not destroy the same encoder again.
    impl_->encoder = nullptr;
    return false;
  }
  // Constant parameter-set ids: every IDR carries the same SPS and PPS.
  int strategy = CONSTANT_ID;
  impl_->encoder->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &strategy);
  initialized = true;
  return true;
}

bool X264Encode::Release() {
  if (impl_->encoder) {
    impl_->encoder->Uninitialize();
    WelsDestroySVCEncoder(impl_->encoder);
    impl_->encoder = nullptr;
  }
  initialized = false;
  return true;
}

int X264Encode::Encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, int strideY, int strideU,
                       int strideV, uint8_t* out, int64_t* timeMs, int* key) {
  if (!initialized || !out) return -1;
  if (!y || !u || !v) return 0;  // nothing held back to drain
  if (key && *key) impl_->encoder->ForceIntraFrame(true);
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = width;
  picture.iPicHeight = height;
  picture.iStride[0] = strideY;
  picture.iStride[1] = strideU;
  picture.iStride[2] = strideV;
  picture.pData[0] = const_cast<uint8_t*>(y);
  picture.pData[1] = const_cast<uint8_t*>(u);
  picture.pData[2] = const_cast<uint8_t*>(v);
  picture.uiTimeStamp = timeMs ? *timeMs : 0;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (impl_->encoder->EncodeFrame(&picture, &info) != cmResultSuccess) return -1;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return 0;
  const size_t capacity = static_cast<size_t>(width) * static_cast<size_t>(height);
  size_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l)
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
      total += static_cast<size_t>(info.sLayerInfo[l].pNalLengthInByte[n]);
  // The size is summed before any byte is copied, so a dropped frame leaves the caller's buffer,
  // time and key flag untouched.
  if (total > capacity) {
    std::fprintf(stderr, "X264Encode::Encode: frame of %zu bytes does not fit %zu, dropped\n", total,
                 capacity);
    return 0;
  }
  size_t written = 0;
  // The NAL units of a layer lie back to back in its buffer, so one copy per layer is enough:
  // lengths 10, 4 and 500 make a single copy of 514 bytes.
  for (int l = 0; l < info.iLayerNum; ++l) {
    size_t layerBytes = 0;
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
      layerBytes += static_cast<size_t>(info.sLayerInfo[l].pNalLengthInByte[n]);
    std::memcpy(out + written, info.sLayerInfo[l].pBsBuf, layerBytes);
    written += layerBytes;
  }
  if (key) *key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI ? 1 : 0;
  if (timeMs) *timeMs = static_cast<int64_t>(info.uiTimeStamp);
  return static_cast<int>(written);
}
