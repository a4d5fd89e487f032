#ifndef WEBRTC_VIDEO_DECODER_H_
#define WEBRTC_VIDEO_DECODER_H_

#include <cstdint>

#include "webrtc/common_types.h"
#include "webrtc/video_frame.h"

namespace webrtc {

constexpr int32_t WEBRTC_VIDEO_CODEC_OK = 0;
constexpr int32_t WEBRTC_VIDEO_CODEC_ERROR = -1;
constexpr int32_t WEBRTC_VIDEO_CODEC_UNINITIALIZED = -7;

class RTPFragmentationHeader;
struct CodecSpecificInfo;

// Where a decoder hands its pictures; called on the decoding thread.
class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() {}
  virtual int32_t Decoded(VideoFrame& decodedImage) = 0;
  virtual int32_t Decoded(VideoFrame& decodedImage, int64_t /*decode_time_ms*/) { return Decoded(decodedImage); }
  virtual int32_t ReceivedDecodedReferenceFrame(const uint64_t /*pictureId*/) { return -1; }
  virtual int32_t ReceivedDecodedFrame(const uint64_t /*pictureId*/) { return -1; }
};

// Turns encoded images into pictures. The built-in decoders: VP8 and VP9 over
// libvpx, H.264 over libavcodec. A decoded picture carries the RTP timestamp,
// NTP time and render time of the image that made it (for H.264 with reordered
// pictures: of the image the picture was coded in).
class VideoDecoder {
 public:
  enum DecoderType { kH264, kVp8, kVp9, kUnsupportedCodec };
  // Null for a type without a built-in decoder.
  static VideoDecoder* Create(DecoderType type);
  static DecoderType CodecTypeToDecoderType(VideoCodecType type);

  virtual ~VideoDecoder() {}
  virtual int32_t InitDecode(const VideoCodec* codec_settings, int32_t number_of_cores) = 0;
  // One complete image; `_length` bytes at `_buffer`, whose `_size` leaves room past the end.
  virtual int32_t Decode(const EncodedImage& input_image, bool missing_frames,
                         const RTPFragmentationHeader* fragmentation, const CodecSpecificInfo* codec_specific_info,
                         int64_t render_time_ms) = 0;
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
};

// Default settings of a codec type: 640x480, 30 fps.
VideoCodec DefaultVideoCodec(VideoCodecType type);

}  // namespace webrtc

#endif  // WEBRTC_VIDEO_DECODER_H_
