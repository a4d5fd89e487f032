/*
 * A small value type pairing a reference-counted pixel buffer with a time stamp and a rotation.
 * Copies share the buffer but carry their own time and rotation. The accessors tolerate a missing
 * buffer, so a default-constructed frame reads as 0x0 with null planes.
 */
#ifndef WEBRTC_MEDIA_BASE_VIDEOFRAME_H_
#define WEBRTC_MEDIA_BASE_VIDEOFRAME_H_

#include <cstdint>

#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/common_video/include/video_frame_buffer.h"
#include "webrtc/media/base/videocommon.h"

namespace cricket {

// One I420 picture with its capture time. Copying a frame shares the pixels.
class VideoFrame {
 public:
  VideoFrame() = default;
  // The rotation is only recorded here; the pixels stay as they were captured.
  VideoFrame(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, int64_t time_stamp_ns,
             webrtc::VideoRotation rotation = webrtc::kVideoRotation_0)
      : buffer_(buffer), time_stamp_ns_(time_stamp_ns), rotation_(rotation) {}

  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  bool IsZeroSize() const { return width() == 0 || height() == 0; }

  // Plane pointers belong to the buffer and stay valid only while some reference to it is held.
  const uint8_t* GetYPlane() const { return buffer_ ? buffer_->data(webrtc::kYPlane) : nullptr; }
  const uint8_t* GetUPlane() const { return buffer_ ? buffer_->data(webrtc::kUPlane) : nullptr; }
  const uint8_t* GetVPlane() const { return buffer_ ? buffer_->data(webrtc::kVPlane) : nullptr; }
  // Pitches are in bytes and may differ from the width, so step through rows with them.
  int32_t GetYPitch() const { return buffer_ ? buffer_->stride(webrtc::kYPlane) : 0; }
  int32_t GetUPitch() const { return buffer_ ? buffer_->stride(webrtc::kUPlane) : 0; }
  int32_t GetVPitch() const { return buffer_ ? buffer_->stride(webrtc::kVPlane) : 0; }

  // Capture time on the monotonic clock, nanoseconds.
  int64_t GetTimeStamp() const { return time_stamp_ns_; }
  void SetTimeStamp(int64_t ns) { time_stamp_ns_ = ns; }
  webrtc::VideoRotation GetVideoRotation() const { return rotation_; }
  webrtc::VideoRotation rotation() const { return rotation_; }

  // Returns a reference to the member; copy the scoped_refptr to keep the pixels beyond this
  // frame's life.
  const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& video_frame_buffer() const { return buffer_; }

 private:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
  int64_t time_stamp_ns_ = 0;
  webrtc::VideoRotation rotation_ = webrtc::kVideoRotation_0;
};

}  // namespace cricket

#endif  // WEBRTC_MEDIA_BASE_VIDEOFRAME_H_
