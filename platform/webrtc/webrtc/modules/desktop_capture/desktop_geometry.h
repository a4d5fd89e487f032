#ifndef WEBRTC_MODULES_DESKTOP_CAPTURE_DESKTOP_GEOMETRY_H_
#define WEBRTC_MODULES_DESKTOP_CAPTURE_DESKTOP_GEOMETRY_H_

// A rectangle of desktop pixels: left and top inside, right and bottom one
// past the last column and row. An empty rectangle has no pixels.

#include <algorithm>

namespace webrtc {

class DesktopRect {
 public:
  static DesktopRect MakeLTRB(int left, int top, int right, int bottom) {
    return DesktopRect(left, top, right, bottom);
  }
  static DesktopRect MakeXYWH(int x, int y, int width, int height) {
    return DesktopRect(x, y, x + width, y + height);
  }
  DesktopRect() = default;

  int left() const { return left_; }
  int top() const { return top_; }
  int right() const { return right_; }
  int bottom() const { return bottom_; }
  int width() const { return right_ - left_; }
  int height() const { return bottom_ - top_; }
  bool is_empty() const { return left_ >= right_ || top_ >= bottom_; }
  bool equals(const DesktopRect& other) const {
    return left_ == other.left_ && top_ == other.top_ && right_ == other.right_ && bottom_ == other.bottom_;
  }

  // The common part; an empty rectangle when there is none.
  void IntersectWith(const DesktopRect& rect) {
    left_ = std::max(left_, rect.left_);
    top_ = std::max(top_, rect.top_);
    right_ = std::min(right_, rect.right_);
    bottom_ = std::min(bottom_, rect.bottom_);
    if (is_empty()) *this = DesktopRect();
  }
  void Translate(int dx, int dy) {
    left_ += dx;
    top_ += dy;
    right_ += dx;
    bottom_ += dy;
  }

 private:
  DesktopRect(int left, int top, int right, int bottom) : left_(left), top_(top), right_(right), bottom_(bottom) {}
  int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_DESKTOP_CAPTURE_DESKTOP_GEOMETRY_H_
