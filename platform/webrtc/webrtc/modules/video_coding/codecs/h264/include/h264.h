#ifndef WEBRTC_MODULES_VIDEO_CODING_CODECS_H264_INCLUDE_H264_H_
#define WEBRTC_MODULES_VIDEO_CODING_CODECS_H264_INCLUDE_H264_H_

#include "webrtc/video_encoder.h"

namespace webrtc {

// The built-in H.264 encoder (openh264): Annex B access units, one per
// encoded frame, baseline profile, no B-frames.
class H264Encoder : public VideoEncoder {
 public:
  static H264Encoder* Create();
  static bool IsSupported();
  ~H264Encoder() override {}
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_VIDEO_CODING_CODECS_H264_INCLUDE_H264_H_
