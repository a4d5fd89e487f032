/*
 * Copies an X window's current contents into an RGBA image over a display connection opened and
 * closed within the call, so the caller needs none of its own. On a false return the image is left
 * as it was.
 */
#include "x_window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dui_test {

bool ReadXWindowPixels(unsigned long window, DuiLib::Image* image) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWindowAttributes attrs;
  bool ok = false;
  if (XGetWindowAttributes(display, window, &attrs) && attrs.width > 0 && attrs.height > 0) {
    if (XImage* x = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      image->width = attrs.width;
      image->height = attrs.height;
      image->rgba.resize(static_cast<size_t>(attrs.width) * attrs.height * 4);
      for (int y = 0; y < attrs.height; ++y)
        for (int px = 0; px < attrs.width; ++px) {
          const unsigned long p = XGetPixel(x, px, y);
          uint8_t* out = &image->rgba[(static_cast<size_t>(y) * attrs.width + px) * 4];
          // The shifts fit a visual with red in bits 16 to 23, green in 8 to 15 and blue lowest:
          // 0xFF8000 gives 255, 128, 0.
          out[0] = static_cast<uint8_t>((p & x->red_mask) >> 16);
          out[1] = static_cast<uint8_t>((p & x->green_mask) >> 8);
          out[2] = static_cast<uint8_t>(p & x->blue_mask);
          out[3] = 0xFF;
        }
      XDestroyImage(x);
      ok = true;
    }
  }
  XCloseDisplay(display);
  return ok;
}

}  // namespace dui_test
