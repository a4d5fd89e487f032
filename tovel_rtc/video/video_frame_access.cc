/*
 * Gives the video code plain access to decoded frames: plane pointers and strides, conversion to
 * RGBA, and copies. CopyFrame shares the pixels, while CopyWithRotationApplied and MakeI420Frame
 * fill new buffers. An I420View only points into a buffer, so the frame or buffer behind it must
 * outlive the view.
 */
#include "tovel_rtc/video/video_frame_access.h"

#include <libyuv/convert_argb.h>

namespace tovel_rtc {

// The view is filled in before it is checked, so after false it may hold null planes or a zero
// size.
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

namespace {

// Rotates one plane clockwise by |degrees| into |dst|.
void RotatePlane(const uint8_t* src, int srcStride, int w, int h, uint8_t* dst, int dstStride, int degrees) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int dx, dy;
      switch (degrees) {
        // Clockwise by 90, the top left pixel lands top right: in a 4x2 plane (0,0) goes to dx =
        // 1, dy = 0 of the 2x4 result.
        case 90: dx = h - 1 - y; dy = x; break;
        case 180: dx = w - 1 - x; dy = h - 1 - y; break;
        default: dx = y; dy = w - 1 - x; break;  // 270
      }
      dst[dy * dstStride + dx] = src[y * srcStride + x];
    }
}

}  // namespace

bool I420ToRgba(const I420View& v, uint8_t* dst, int dstStride) {
  if (!v.y || !v.u || !v.v || !dst || v.width <= 0 || v.height <= 0 || dstStride < v.width * 4) return false;
  // libyuv names formats by the 32-bit word: its ABGR is R,G,B,A in memory.
  return libyuv::I420ToABGR(v.y, v.strideY, v.u, v.strideU, v.v, v.strideV, dst, dstStride, v.width, v.height) == 0;
}

std::unique_ptr<cricket::VideoFrame> CopyWithRotationApplied(const cricket::VideoFrame& f) {
  I420View v;
  int degrees = static_cast<int>(f.rotation());
  // An upright frame, or one whose planes cannot be read, comes back as a copy that shares the
  // buffer.
  if (degrees == 0 || !GetI420View(f, &v)) return CopyFrame(f);
  bool swap = degrees == 90 || degrees == 270;
  int w = swap ? v.height : v.width, h = swap ? v.width : v.height;
  rtc::scoped_refptr<webrtc::I420Buffer> out(new rtc::RefCountedObject<webrtc::I420Buffer>(w, h));
  // Chroma planes have half the size rounded up: a 5x3 frame has 3x2 chroma, so the odd last
  // column and row keep their colour.
  int cw = (v.width + 1) / 2, ch = (v.height + 1) / 2;
  RotatePlane(v.y, v.strideY, v.width, v.height, out->MutableData(webrtc::kYPlane), out->stride(webrtc::kYPlane),
              degrees);
  RotatePlane(v.u, v.strideU, cw, ch, out->MutableData(webrtc::kUPlane), out->stride(webrtc::kUPlane), degrees);
  RotatePlane(v.v, v.strideV, cw, ch, out->MutableData(webrtc::kVPlane), out->stride(webrtc::kVPlane), degrees);
  // No rotation is passed on, because the pixels are already turned; only the time stamp is
  // carried over.
  return std::make_unique<cricket::VideoFrame>(FrameBufferRef(out.get()), f.GetTimeStamp());
}

cricket::VideoFrame MakeI420Frame(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                  int strideU, const uint8_t* v, int strideV, int64_t timestampNs) {
  rtc::scoped_refptr<webrtc::I420Buffer> buf =
      webrtc::I420Buffer::Copy(width, height, y, strideY, u, strideU, v, strideV);
  return cricket::VideoFrame(FrameBufferRef(buf.get()), timestampNs);
}

}  // namespace tovel_rtc
