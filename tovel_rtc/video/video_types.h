// Small plain records of the video manager and its windows.
#ifndef TOVEL_RTC_VIDEO_TYPES_H_
#define TOVEL_RTC_VIDEO_TYPES_H_

#include <cstdint>

namespace tovel_rtc {

struct WndRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};

// One detected face, in pixels of the frame it was found in.
struct FaceInfo {
  int32_t width = 0;
  int32_t height = 0;
  WndRect rc;
  Point points[5];
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_VIDEO_TYPES_H_
