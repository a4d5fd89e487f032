/*
 * Gives plane-level access to video frames and builds new frames from planes. The view functions
 * only borrow pointers, while the copying functions return frames of their own; rotation goes
 * through a view and falls back to a plain copy when there is nothing to rotate or no view.
 */
#include "tovel_rtc/video_frame_access.h"

#include <libyuv/rotate.h>

namespace tovel_rtc {

// The view owns nothing, so the buffer must outlive it. On failure the fields may already be
// overwritten, so callers must check the result.
bool GetI420View(const webrtc::VideoFrameBuffer& buffer, I420View* out) {
  if (!out) return false;
  out->y = buffer.data(webrtc::kYPlane);
  out->u = buffer.data(webrtc::kUPlane);
  out->v = buffer.data(webrtc::kVPlane);
  out->strideY = buffer.stride(webrtc::kYPlane);
  out->strideU = buffer.stride(webrtc::kUPlane);
  out->strideV = buffer.stride(webrtc::kVPlane);
  out->width = buffer.width();
  out->height = buffer.height();
  return out->y && out->u && out->v && out->width > 0 && out->height > 0;
}

bool GetI420View(const cricket::VideoFrame& frame, I420View* out) {
  const FrameBufferRef& buffer = frame.video_frame_buffer();
  return buffer && GetI420View(*buffer, out);
}

std::unique_ptr<cricket::VideoFrame> CopyFrame(const cricket::VideoFrame& f) {
  return std::make_unique<cricket::VideoFrame>(f);
}

std::unique_ptr<cricket::VideoFrame> CopyWithRotationApplied(const cricket::VideoFrame& f) {
  I420View v;
  if (f.rotation() == webrtc::kVideoRotation_0 || !GetI420View(f, &v)) return CopyFrame(f);
  bool swap = f.rotation() == webrtc::kVideoRotation_90 || f.rotation() == webrtc::kVideoRotation_270;
  // A quarter turn swaps the sides: 1280x720 at 90 degrees needs a 720x1280 buffer.
  int w = swap ? v.height : v.width, h = swap ? v.width : v.height;
  rtc::scoped_refptr<webrtc::I420Buffer> out(new rtc::RefCountedObject<webrtc::I420Buffer>(w, h));
  // The source size is passed here, not the swapped one. The cast works because both rotation
  // enums use the degrees as values.
  libyuv::I420Rotate(v.y, v.strideY, v.u, v.strideU, v.v, v.strideV, out->MutableData(webrtc::kYPlane),
                     out->stride(webrtc::kYPlane), out->MutableData(webrtc::kUPlane),
                     out->stride(webrtc::kUPlane), out->MutableData(webrtc::kVPlane),
                     out->stride(webrtc::kVPlane), v.width, v.height,
                     static_cast<libyuv::RotationMode>(static_cast<int>(f.rotation())));
  return std::make_unique<cricket::VideoFrame>(FrameBufferRef(out.get()), f.GetTimeStamp());
}

// The planes are copied, so the caller may reuse its memory once this returns.
cricket::VideoFrame MakeI420Frame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                  int strideU, const uint8_t* v, int strideV, int64_t timestampNs) {
  rtc::scoped_refptr<webrtc::I420Buffer> buf =
      webrtc::I420Buffer::Copy(width, height, y, strideY, u, strideU, v, strideV);
  return cricket::VideoFrame(FrameBufferRef(buf.get()), timestampNs);
}

}  // namespace tovel_rtc
