#ifndef WEBRTC_COMMON_VIDEO_INCLUDE_VIDEO_FRAME_BUFFER_H_
#define WEBRTC_COMMON_VIDEO_INCLUDE_VIDEO_FRAME_BUFFER_H_

#include <cstdint>
#include <vector>

#include "webrtc/base/refcount.h"
#include "webrtc/base/scoped_ref_ptr.h"

namespace webrtc {

enum VideoRotation { kVideoRotation_0 = 0, kVideoRotation_90 = 90, kVideoRotation_180 = 180, kVideoRotation_270 = 270 };

enum PlaneType { kYPlane = 0, kUPlane = 1, kVPlane = 2, kNumOfPlanes = 3 };

// Pixels of one video frame, shared between the sinks of a source.
class VideoFrameBuffer : public rtc::RefCountInterface {
 public:
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual const uint8_t* data(PlaneType plane) const = 0;
  virtual int stride(PlaneType plane) const = 0;

  // The range of the samples as the stream declared it: limited (studio, Y 16-235),
  // full (0-255), or not said.
  enum class ColorRange { kUnspecified, kLimited, kFull };
  ColorRange color_range() const { return color_range_; }
  void set_color_range(ColorRange range) { color_range_ = range; }

 protected:
  ~VideoFrameBuffer() override {}

 private:
  ColorRange color_range_ = ColorRange::kUnspecified;
};

// Planar I420 with its own memory: Y stride = width, U/V stride = (width+1)/2.
class I420Buffer : public VideoFrameBuffer {
 public:
  I420Buffer(int width, int height);
  int width() const override { return width_; }
  int height() const override { return height_; }
  const uint8_t* data(PlaneType plane) const override;
  int stride(PlaneType plane) const override;
  uint8_t* MutableData(PlaneType plane);
  // Total bytes of the three planes, stored one after the other.
  size_t size() const { return pixels_.size(); }

  // A new buffer holding a copy of the three planes (strides given per plane).
  static rtc::scoped_refptr<I420Buffer> Copy(int width, int height, const uint8_t* y, int stride_y,
                                              const uint8_t* u, int stride_u, const uint8_t* v, int stride_v);

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
};

}  // namespace webrtc

#endif  // WEBRTC_COMMON_VIDEO_INCLUDE_VIDEO_FRAME_BUFFER_H_
