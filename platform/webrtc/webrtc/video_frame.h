#ifndef WEBRTC_VIDEO_FRAME_H_
#define WEBRTC_VIDEO_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/common_types.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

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
  int64_t ntp_time_ms_ = 0;
  int64_t capture_time_ms_ = 0;
  FrameType _frameType = kVideoFrameDelta;
  uint8_t* _buffer = nullptr;
  size_t _length = 0;
  size_t _size = 0;
  bool _completeFrame = false;
};

// One decoded picture: its pixels (shared by copies), the RTP timestamp, the
// NTP and render times in ms, and its rotation.
class VideoFrame {
 public:
  VideoFrame() = default;
  VideoFrame(const rtc::scoped_refptr<VideoFrameBuffer>& buffer, uint32_t timestamp, int64_t render_time_ms,
             VideoRotation rotation)
      : buffer_(buffer), timestamp_(timestamp), render_time_ms_(render_time_ms), rotation_(rotation) {}

  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  bool IsZeroSize() const { return width() == 0 || height() == 0; }
  const rtc::scoped_refptr<VideoFrameBuffer>& video_frame_buffer() const { return buffer_; }
  uint32_t timestamp() const { return timestamp_; }
  void set_timestamp(uint32_t t) { timestamp_ = t; }
  int64_t ntp_time_ms() const { return ntp_time_ms_; }
  void set_ntp_time_ms(int64_t t) { ntp_time_ms_ = t; }
  int64_t render_time_ms() const { return render_time_ms_; }
  void set_render_time_ms(int64_t t) { render_time_ms_ = t; }
  VideoRotation rotation() const { return rotation_; }

 private:
  rtc::scoped_refptr<VideoFrameBuffer> buffer_;
  uint32_t timestamp_ = 0;
  int64_t ntp_time_ms_ = 0;
  int64_t render_time_ms_ = 0;
  VideoRotation rotation_ = kVideoRotation_0;
};

}  // namespace webrtc

#endif  // WEBRTC_VIDEO_FRAME_H_
