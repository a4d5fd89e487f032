/*
 * Copies the pixels of an X root window or a single window into a 32-bit frame and blends the
 * mouse cursor on top. ForScreen and ForWindow open a display connection of their own, which the
 * capturer then owns and closes. Capture asks for the current size each time, fetches the image,
 * converts it to blue, green, red order and calls DrawCursor. An ErrorTrap is held throughout, so
 * captures of all instances run one at a time.
 */
#include "webrtc/modules/desktop_capture/x11_desktop_capturer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace webrtc {

namespace {

// X errors (a window that vanished) are answers here, not fatal: the handler
// is process-wide, so requests that may fail are made under this lock and
// checked with XSync.
std::mutex g_error_lock;
bool g_error = false;

// Stands in for Xlib's default handler, which would exit the process.
int NoteError(Display*, XErrorEvent*) {
  g_error = true;
  return 0;
}

// Traps must not be nested on one thread, as the lock is not recursive.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d), lock_(g_error_lock) {
    g_error = false;
    old_ = XSetErrorHandler(NoteError);
  }
  // The old handler is put back before lock_ is released, since members are destroyed after this
  // body.
  ~ErrorTrap() { XSetErrorHandler(old_); }
  // Errors arrive asynchronously; XSync waits until the server has handled all earlier requests.
  bool failed() {
    XSync(display_, False);
    return g_error;
  }

 private:
  Display* display_;
  std::lock_guard<std::mutex> lock_;
  int (*old_)(Display*, XErrorEvent*);
};

}  // namespace

std::unique_ptr<X11DesktopCapturer> X11DesktopCapturer::ForScreen(int screen_id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  const int screen = screen_id < 0 ? DefaultScreen(d) : screen_id;
  if (screen >= ScreenCount(d)) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::unique_ptr<X11DesktopCapturer>(new X11DesktopCapturer(d, RootWindow(d, screen)));
}

std::unique_ptr<X11DesktopCapturer> X11DesktopCapturer::ForWindow(unsigned long window) {
  if (window == 0) return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  XWindowAttributes attrs;
  bool ok;
  {
    ErrorTrap trap(d);
    ok = XGetWindowAttributes(d, window, &attrs) != 0;
    ok = !trap.failed() && ok;
  }
  if (!ok) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::unique_ptr<X11DesktopCapturer>(new X11DesktopCapturer(d, window));
}

X11DesktopCapturer::X11DesktopCapturer(void* display, unsigned long drawable) : display_(display), drawable_(drawable) {
  int event_base = 0, error_base = 0;
  has_cursor_ = XFixesQueryExtension(static_cast<Display*>(display), &event_base, &error_base) != 0;
}

X11DesktopCapturer::~X11DesktopCapturer() { XCloseDisplay(static_cast<Display*>(display_)); }

bool X11DesktopCapturer::Capture(DesktopFrame* frame) {
  Display* d = static_cast<Display*>(display_);
  ErrorTrap trap(d);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, drawable_, &attrs) || trap.failed()) return false;
  // XGetImage fails on a window that is not viewable.
  if (attrs.width <= 0 || attrs.height <= 0 || attrs.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, drawable_, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (trap.failed() || !image) {
    if (image) XDestroyImage(image);
    return false;
  }
  // Such pixels already have the frame's byte order, so whole rows can be copied.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  frame->width = image->width;
  frame->height = image->height;
  frame->stride = image->width * 4;
  frame->data.resize(static_cast<size_t>(frame->stride) * image->height);
  for (int y = 0; y < image->height; ++y) {
    uint8_t* row = &frame->data[static_cast<size_t>(y) * frame->stride];
    if (direct) {
      // Copied row by row because bytes_per_line may include padding that the frame's stride
      // lacks.
      std::memcpy(row, image->data + static_cast<size_t>(y) * image->bytes_per_line, static_cast<size_t>(frame->stride));
      continue;
    }
    for (int x = 0; x < image->width; ++x) {  // other visuals: pixel by pixel
      const unsigned long p = XGetPixel(image, x, y);
      auto channel = [p](unsigned long mask) -> uint8_t {
        // A zero mask would also keep the loop below from ending.
        if (!mask) return 0;
        int shift = 0;
        while (!(mask & 1)) {
          mask >>= 1;
          ++shift;
        }
        // Scales to 0..255: for a green mask of 0x7E0 the shift is 5 and the mask 63, so 32
        // becomes 129.
        return static_cast<uint8_t>(((p >> shift) & mask) * 255 / mask);
      };
      row[4 * x] = channel(image->blue_mask);
      row[4 * x + 1] = channel(image->green_mask);
      row[4 * x + 2] = channel(image->red_mask);
      row[4 * x + 3] = 255;
    }
  }
  XDestroyImage(image);
  DrawCursor(frame);
  return true;
}

// Relies on the trap held by Capture, as the window may vanish meanwhile; a trap of its own would
// deadlock.
void X11DesktopCapturer::DrawCursor(DesktopFrame* frame) {
  if (!has_cursor_) return;
  Display* d = static_cast<Display*>(display_);
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return;
  // The cursor's top-left corner in the source's coordinates.
  int x = 0, y = 0;
  Window child;
  // The reported position is that of the hotspot: x = 100 with xhot = 4 puts the left edge at 96.
  const int left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
  if (!XTranslateCoordinates(d, DefaultRootWindow(d), drawable_, left, top, &x, &y, &child)) {
    XFree(cursor);
    return;
  }
  // Premultiplied ARGB, one pixel per unsigned long; blended over the frame.
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int fy = y + cy;
    if (fy < 0 || fy >= frame->height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int fx = x + cx;
      if (fx < 0 || fx >= frame->width) continue;
      const unsigned long p = cursor->pixels[static_cast<size_t>(cy) * cursor->width + cx];
      const unsigned alpha = (p >> 24) & 0xFF;
      if (alpha == 0) continue;
      uint8_t* px = &frame->data[static_cast<size_t>(fy) * frame->stride + 4 * static_cast<size_t>(fx)];
      for (int c = 0; c < 3; ++c) {
        const unsigned src = (p >> (8 * c)) & 0xFF;
        // The colour is already multiplied by alpha and is just added: source 100 with alpha 128
        // over 200 gives 100 + 99 = 199.
        px[c] = static_cast<uint8_t>(std::min(255u, src + px[c] * (255 - alpha) / 255));
      }
    }
  }
  XFree(cursor);
}

}  // namespace webrtc
