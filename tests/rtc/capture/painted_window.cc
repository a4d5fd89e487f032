/*
 * Opens its own connection to the X server, maps a window there, and later repaints it or moves
 * the pointer over the same connection. Without a server the connection stays null and the other
 * calls return at once. Opening, painting and moving end with XSync, so the server has handled
 * them on return.
 */
#include "painted_window.h"

#include <X11/Xlib.h>

namespace capture_test {

PaintedWindow::PaintedWindow(int width, int height, unsigned long rgb, int x, int y)
    : width_(width), height_(height), rgb_(rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, rgb);
  XMapRaised(d, window_);
  XSync(d, False);
}

void PaintedWindow::PaintCheckerboard(int cell, unsigned long other) {
  if (!display_ || cell <= 0) return;
  Display* d = static_cast<Display*>(display_);
  const Pixmap pixmap = XCreatePixmap(d, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                                      static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  for (int y = 0; y < height_; y += cell)
    for (int x = 0; x < width_; x += cell) {
      XSetForeground(d, gc, ((x / cell + y / cell) & 1) ? other : rgb_);
      XFillRectangle(d, pixmap, gc, x, y, static_cast<unsigned>(cell), static_cast<unsigned>(cell));
    }
  XFreeGC(d, gc);
  // The server keeps what the background needs, so the pixmap can be freed at once. Setting a
  // background does not redraw the window; the clear below does.
  XSetWindowBackgroundPixmap(d, window_, pixmap);
  XFreePixmap(d, pixmap);
  XClearWindow(d, window_);
  XSync(d, False);
}

void PaintedWindow::MovePointer(int x, int y) {
  if (!display_) return;
  Display* d = static_cast<Display*>(display_);
  XWarpPointer(d, None, window_, 0, 0, 0, 0, x, y);
  XSync(d, False);
}

PaintedWindow::~PaintedWindow() {
  if (!display_) return;
  Display* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

}  // namespace capture_test
