/*
 * Blurs a plane with two one-dimensional box passes, rows first and then columns, so the cost per
 * pixel does not grow with the radius.
 */
#include "webrtc/common_video/include/yuv_smooth.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

int Radius(int arg) { return arg <= 0 ? 8 : std::min(arg, 32); }

// One pass of a running-sum box filter over `n` values spaced `step` apart.
void BoxPass(uint8_t* p, int n, int step, int r, std::vector<uint8_t>& line) {
  // The averages must come from unmodified input, so the line is copied before being overwritten
  // in place.
  line.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) line[static_cast<size_t>(i)] = p[i * step];
  int sum = 0;
  int count = 0;
  for (int i = 0; i <= r && i < n; ++i) {
    sum += line[static_cast<size_t>(i)];
    ++count;
  }
  for (int i = 0; i < n; ++i) {
    // Near the ends the window shrinks: with n = 5 and r = 1, value 0 averages two samples and
    // value 1 averages three.
    p[i * step] = static_cast<uint8_t>(sum / count);
    const int add = i + r + 1;
    const int drop = i - r;
    if (add < n) {
      sum += line[static_cast<size_t>(add)];
      ++count;
    }
    if (drop >= 0) {
      sum -= line[static_cast<size_t>(drop)];
      --count;
    }
  }
}

}  // namespace

int YuvSmooth(uint8_t* luma, int w, int h, int stride, int /*method*/, int args_x, int args_y, double,
              double) {
  if (!luma || w <= 0 || h <= 0 || stride < w) return -1;
  const int rx = Radius(args_x);
  const int ry = Radius(args_y);
  std::vector<uint8_t> line;
  for (int y = 0; y < h; ++y) BoxPass(luma + static_cast<ptrdiff_t>(y) * stride, w, 1, rx, line);
  for (int x = 0; x < w; ++x) BoxPass(luma + x, h, stride, ry, line);
  return 0;
}
