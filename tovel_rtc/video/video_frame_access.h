// The few things the video manager and the video windows need of a decoded
// frame, in one place: planes, size, time stamp, a rotated copy.
#ifndef TOVEL_RTC_VIDEO_FRAME_ACCESS_H_
#define TOVEL_RTC_VIDEO_FRAME_ACCESS_H_

#include <cstdint>
#include <memory>

#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/common_video/include/video_frame_buffer.h"
#include "webrtc/media/base/videoframe.h"

namespace tovel_rtc {

typedef rtc::scoped_refptr<webrtc::VideoFrameBuffer> FrameBufferRef;

struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int strideY = 0, strideU = 0, strideV = 0;
  int width = 0, height = 0;
};

bool GetI420View(const webrtc::VideoFrameBuffer& buffer, I420View* out);
bool GetI420View(const cricket::VideoFrame& frame, I420View* out);

inline int FrameWidth(const cricket::VideoFrame& f) { return f.width(); }
inline int FrameHeight(const cricket::VideoFrame& f) { return f.height(); }
inline int64_t FrameTimestamp(const cricket::VideoFrame& f) { return f.GetTimeStamp(); }
inline FrameBufferRef FrameBuffer(const cricket::VideoFrame& f) { return f.video_frame_buffer(); }

// Converts I420 planes into 32-bit rows in R,G,B,A byte order (BT.601, studio
// range, alpha 255), |dstStride| bytes per row. False when the view or the
// target is unusable.
bool I420ToRgba(const I420View& src, uint8_t* dst, int dstStride);

// A copy that shares the pixel buffer.
std::unique_ptr<cricket::VideoFrame> CopyFrame(const cricket::VideoFrame& f);
// A copy with the rotation applied (shares the buffer when there is none).
std::unique_ptr<cricket::VideoFrame> CopyWithRotationApplied(const cricket::VideoFrame& f);
// A frame of a fresh I420 buffer filled from planes (tests and players).
cricket::VideoFrame MakeI420Frame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                  int strideU, const uint8_t* v, int strideV, int64_t timestampNs);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_VIDEO_FRAME_ACCESS_H_
