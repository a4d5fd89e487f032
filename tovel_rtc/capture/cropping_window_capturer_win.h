// The two decisions of the cropping window capturer, which takes a window by
// capturing the screen and cropping it out: whether the selected window may
// be taken that way, and where it lies on the virtual screen. Only systems
// whose window capturer cannot serve every window use it (IsWindows8OrLater
// is true here, so captures never do); the window's data comes from the
// platform through CroppingWindowInfo.
#ifndef TOVEL_RTC_CAPTURE_CROPPING_WINDOW_CAPTURER_WIN_H_
#define TOVEL_RTC_CAPTURE_CROPPING_WINDOW_CAPTURER_WIN_H_

#include <cstdint>
#include <memory>

#include "webrtc/modules/desktop_capture/desktop_geometry.h"

namespace webrtc {

// What the decisions read of the selected window (screen coordinates).
class CroppingWindowInfo {
 public:
  enum class Region { kNone, kNull, kSimple, kComplex };
  struct Layered {
    bool color_key;  // a colour key is set
    bool alpha;      // an alpha value is set
    uint8_t alpha_value;
  };
  virtual ~CroppingWindowInfo() = default;
  virtual bool IsLayered() = 0;
  virtual bool GetLayeredAttributes(Layered* out) = 0;
  virtual bool GetWindowRect(DesktopRect* out) = 0;
  // The window's region; `box` is its bounding box relative to the window.
  virtual Region GetWindowRegion(DesktopRect* box) = 0;
  // The window rectangle without the borders of a maximised window; false
  // with the system's error code on failure.
  virtual bool GetCroppedWindowRect(DesktopRect* out, int* error) = 0;
  virtual DesktopRect VirtualScreenRect() = 0;
};

class CroppingWindowCapturerWin2 {
 public:
  explicit CroppingWindowCapturerWin2(std::unique_ptr<CroppingWindowInfo> window) : window_(std::move(window)) {}

  // Whether the window may be cropped from the screen: not for a translucent
  // or colour-keyed layered window, a window without a rectangle, or one
  // with an empty or complex region. Stores the window region rectangle.
  bool ShouldUseScreenCapturer();
  // The window's place relative to the virtual screen's top-left corner,
  // within its region and the virtual screen; empty when it cannot be read.
  DesktopRect GetWindowRectInVirtualScreen();

  const DesktopRect& window_region_rect() const { return window_region_rect_; }

 private:
  std::unique_ptr<CroppingWindowInfo> window_;
  DesktopRect window_region_rect_;
};

}  // namespace webrtc

#endif  // TOVEL_RTC_CAPTURE_CROPPING_WINDOW_CAPTURER_WIN_H_
