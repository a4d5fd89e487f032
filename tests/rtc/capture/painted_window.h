// A mapped top-level X11 window filled with one colour, for capture tests
// (Xlib's macros stay in the .cc file).
#ifndef TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_
#define TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_

namespace capture_test {

class PaintedWindow {
 public:
  PaintedWindow(int width, int height, unsigned long rgb);
  ~PaintedWindow();
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;
  bool ok() const { return display_ != nullptr; }
  int id() const { return static_cast<int>(window_); }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace capture_test

#endif  // TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_
