#ifndef WEBRTC_COMMON_VIDEO_INCLUDE_YUV_SMOOTH_H_
#define WEBRTC_COMMON_VIDEO_INCLUDE_YUV_SMOOTH_H_

#include <cstdint>

// Smooths a w x h region of an 8-bit plane in place (a box blur). `luma`
// points at the region's top-left byte, `stride` is the plane's. method and
// the two args choose the strength: the radius is args (1..32; 0 or less:
// 8); method is kept for callers that pass one and is not used here; the two
// doubles are reserved. Returns 0, or -1 for a null plane or a bad size.
int YuvSmooth(uint8_t* luma, int w, int h, int stride, int method, int args_x, int args_y, double reserved1,
              double reserved2);

#endif  // WEBRTC_COMMON_VIDEO_INCLUDE_YUV_SMOOTH_H_
