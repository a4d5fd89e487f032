#ifndef WEBRTC_VIDEO_ENCODER_H_
#define WEBRTC_VIDEO_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/common_types.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/video_frame.h"

namespace webrtc {

struct CodecSpecificInfo {
  VideoCodecType codecType = kVideoCodecH264;
};

// NAL unit positions inside an encoded image (offset, length per unit).
struct RTPFragmentationHeader {
  std::vector<size_t> fragmentationOffset;
  std::vector<size_t> fragmentationLength;
};

#define WEBRTC_VIDEO_CODEC_OK 0
#define WEBRTC_VIDEO_CODEC_ERROR -1
#define WEBRTC_VIDEO_CODEC_ERR_PARAMETER -4
#define WEBRTC_VIDEO_CODEC_UNINITIALIZED -7

// Receives what an encoder produced, on the thread that called Encode.
class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() {}
  virtual int32_t Encoded(const EncodedImage& encoded_image, const CodecSpecificInfo* codec_specific_info,
                          const RTPFragmentationHeader* fragmentation) = 0;
};

class VideoEncoder {
 public:
  enum EncoderType { kH264, kVp8, kVp9, kUnsupportedCodec };

  // The platform's built-in encoder of that type; null when there is none.
  static VideoEncoder* Create(EncoderType codec_type);

  virtual ~VideoEncoder() {}
  // Settings are copied; negative on failure.
  virtual int32_t InitEncode(const VideoCodec* codec_settings, int32_t number_of_cores,
                             size_t max_payload_size) = 0;
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  // frame_types: null, or a list whose first entry asks for the frame's type.
  virtual int32_t Encode(const cricket::VideoFrame& frame, const CodecSpecificInfo* codec_specific_info,
                         const std::vector<FrameType>* frame_types) = 0;
  virtual int32_t SetChannelParameters(uint32_t packet_loss, int64_t rtt) = 0;
  // kbit/s and frames per second; may be called from any thread.
  virtual int32_t SetRates(uint32_t bitrate, uint32_t framerate) = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_VIDEO_ENCODER_H_
