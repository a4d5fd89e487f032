/*
 * Keeps an I420 picture in one contiguous vector: the Y plane first, then U, then V, with no
 * padding between rows. Plane addresses are computed from width and height on each call, so the
 * constructor, MutableData and stride must agree on the same rounding.
 */
#include "webrtc/common_video/include/video_frame_buffer.h"

#include <cstring>

#include "webrtc/base/refcount.h"

namespace webrtc {

namespace {
// Chroma sizes round up so an odd last column or row keeps its sample: width 5 gives 3.
int ChromaWidth(int width) { return (width + 1) / 2; }
int ChromaHeight(int height) { return (height + 1) / 2; }
}  // namespace

// A 5x3 picture takes 15 + 2 * (3 * 2) = 27 bytes.
I420Buffer::I420Buffer(int width, int height)
    : width_(width),
      height_(height),
      pixels_(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height)) {}

const uint8_t* I420Buffer::data(PlaneType plane) const {
  // The cast only shares the plane arithmetic; MutableData changes nothing in the object.
  return const_cast<I420Buffer*>(this)->MutableData(plane);
}

uint8_t* I420Buffer::MutableData(PlaneType plane) {
  const size_t y_size = static_cast<size_t>(width_) * height_;
  const size_t c_size = static_cast<size_t>(ChromaWidth(width_)) * ChromaHeight(height_);
  switch (plane) {
    case kYPlane:
      return pixels_.data();
    case kUPlane:
      return pixels_.data() + y_size;
    case kVPlane:
      return pixels_.data() + y_size + c_size;
    default:
      return nullptr;
  }
}

int I420Buffer::stride(PlaneType plane) const { return plane == kYPlane ? width_ : ChromaWidth(width_); }

rtc::scoped_refptr<I420Buffer> I420Buffer::Copy(int width, int height, const uint8_t* y, int stride_y,
                                                const uint8_t* u, int stride_u, const uint8_t* v, int stride_v) {
  rtc::scoped_refptr<I420Buffer> buffer(new rtc::RefCountedObject<I420Buffer>(width, height));
  // Rows are copied singly because the source stride may exceed the width, while the destination
  // is packed.
  for (int row = 0; row < height; ++row)
    memcpy(buffer->MutableData(kYPlane) + row * buffer->stride(kYPlane), y + row * stride_y, width);
  const int cw = ChromaWidth(width), ch = ChromaHeight(height);
  for (int row = 0; row < ch; ++row) {
    memcpy(buffer->MutableData(kUPlane) + row * cw, u + row * stride_u, cw);
    memcpy(buffer->MutableData(kVPlane) + row * cw, v + row * stride_v, cw);
  }
  return buffer;
}

}  // namespace webrtc
