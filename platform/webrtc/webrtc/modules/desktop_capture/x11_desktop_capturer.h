#ifndef WEBRTC_MODULES_DESKTOP_CAPTURE_X11_DESKTOP_CAPTURER_H_
#define WEBRTC_MODULES_DESKTOP_CAPTURE_X11_DESKTOP_CAPTURER_H_

// Desktop capture on X11: one screen (the root window of an X screen) or one
// window by its X11 id, as 32-bit BGRA frames, with the mouse cursor drawn
// in where it lies over the source (from the XFixes extension; without it,
// frames come without the cursor). Each capturer keeps its own display
// connection and is used from one thread.

#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {

struct DesktopFrame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> data;  // B, G, R, X per pixel
};

class X11DesktopCapturer {
 public:
  // Null when there is no display, or no such screen or window.
  static std::unique_ptr<X11DesktopCapturer> ForScreen(int screen_id);
  static std::unique_ptr<X11DesktopCapturer> ForWindow(unsigned long window);
  ~X11DesktopCapturer();

  // False when the source is gone or cannot be read (e.g. an unmapped window).
  bool Capture(DesktopFrame* frame);

 private:
  X11DesktopCapturer(void* display, unsigned long drawable);
  void DrawCursor(DesktopFrame* frame);
  void* display_;
  unsigned long drawable_;
  bool has_cursor_ = false;  // the server has XFixes
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_DESKTOP_CAPTURE_X11_DESKTOP_CAPTURER_H_
