#ifndef WEBRTC_VIDEO_FRAME_H_
#define WEBRTC_VIDEO_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "webrtc/common_types.h"

namespace webrtc {

// One encoded picture as an encoder hands it out; the bytes belong to the
// encoder and stay valid for the duration of the callback.
class EncodedImage {
 public:
  EncodedImage() = default;
  EncodedImage(uint8_t* buffer, size_t length, size_t size) : _buffer(buffer), _length(length), _size(size) {}

  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
  uint32_t _timeStamp = 0;
  int64_t capture_time_ms_ = 0;
  FrameType _frameType = kVideoFrameDelta;
  uint8_t* _buffer = nullptr;
  size_t _length = 0;
  size_t _size = 0;
  bool _completeFrame = false;
};

}  // namespace webrtc

#endif  // WEBRTC_VIDEO_FRAME_H_
