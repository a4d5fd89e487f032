#include "painted_window.h"

#include <X11/Xlib.h>

namespace capture_test {

PaintedWindow::PaintedWindow(int width, int height, unsigned long rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, rgb);
  XMapRaised(d, window_);
  XSync(d, False);
}

PaintedWindow::~PaintedWindow() {
  if (!display_) return;
  Display* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

}  // namespace capture_test
