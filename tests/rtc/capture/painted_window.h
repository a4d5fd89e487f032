// A mapped top-level X11 window filled with one colour, for capture tests
// (Xlib's macros stay in the .cc file).
#ifndef TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_
#define TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_

namespace capture_test {

class PaintedWindow {
 public:
  // At (x, y) of the screen.
  // The default place is the screen's lower right, away from the top-left corner where
  // other tests' windows open, so that nothing covers what a capture reads.
  PaintedWindow(int width, int height, unsigned long rgb, int x = 920, int y = 520);
  ~PaintedWindow();
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;
  bool ok() const { return display_ != nullptr; }
  int id() const { return static_cast<int>(window_); }
  // Squares of `cell` pixels alternate between the window's colour and
  // `other`; kept as the window's background, so the server repaints it.
  void PaintCheckerboard(int cell, unsigned long other);
  // Puts the mouse pointer at (x, y) of the window; may lie outside it.
  void MovePointer(int x, int y);

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  int width_ = 0, height_ = 0;
  unsigned long rgb_ = 0;
};

}  // namespace capture_test

#endif  // TESTS_RTC_CAPTURE_PAINTED_WINDOW_H_
