#ifndef WEBRTC_MEDIA_BASE_VIDEOCOMMON_H_
#define WEBRTC_MEDIA_BASE_VIDEOCOMMON_H_

#include <cstdint>
#include <string>

namespace cricket {

#define CRICKET_FOURCC(a, b, c, d)                                                          \
  ((static_cast<uint32_t>(a)) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) | \
   (static_cast<uint32_t>(d) << 24))

enum FourCC : uint32_t {
  FOURCC_I420 = CRICKET_FOURCC('I', '4', '2', '0'),
  FOURCC_YV12 = CRICKET_FOURCC('Y', 'V', '1', '2'),
  FOURCC_NV12 = CRICKET_FOURCC('N', 'V', '1', '2'),
  FOURCC_YUY2 = CRICKET_FOURCC('Y', 'U', 'Y', '2'),
  FOURCC_MJPG = CRICKET_FOURCC('M', 'J', 'P', 'G'),
  FOURCC_ARGB = CRICKET_FOURCC('A', 'R', 'G', 'B'),
  FOURCC_ANY = 0xFFFFFFFF,
};

// "I420" for FOURCC_I420; "ANY" for FOURCC_ANY.
std::string GetFourccName(uint32_t fourcc);

// A capture format: size, frame interval in nanoseconds and pixel format.
struct VideoFormat {
  static const int64_t kMinimumInterval = 1000000000 / 10000;  // 10k fps

  VideoFormat() = default;
  VideoFormat(int w, int h, int64_t interval_ns, uint32_t cc) : width(w), height(h), interval(interval_ns), fourcc(cc) {}

  // 100000 ns for 0 fps, else 1e9 / fps.
  static int64_t FpsToInterval(int fps) { return fps ? 1000000000LL / fps : kMinimumInterval; }
  // 0 for a zero interval.
  static int IntervalToFps(int64_t interval) { return interval ? static_cast<int>(1000000000LL / interval) : 0; }

  int framerate() const { return IntervalToFps(interval); }
  bool IsSize0x0() const { return width == 0 && height == 0; }

  bool operator==(const VideoFormat& o) const {
    return width == o.width && height == o.height && interval == o.interval && fourcc == o.fourcc;
  }
  bool operator!=(const VideoFormat& o) const { return !(*this == o); }

  // "I420 640x480x15", the form used in log lines.
  std::string ToString() const;

  int width = 0;
  int height = 0;
  int64_t interval = 0;
  uint32_t fourcc = 0;
};

}  // namespace cricket

#endif  // WEBRTC_MEDIA_BASE_VIDEOCOMMON_H_
