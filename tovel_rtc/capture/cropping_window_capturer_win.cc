/*
 * Decides whether a window can be cropped out of a screen capture, and computes the rectangle to
 * crop. ShouldUseScreenCapturer must succeed first, because it stores the region rectangle that
 * GetWindowRectInVirtualScreen intersects with.
 */
#include "tovel_rtc/capture/cropping_window_capturer_win.h"

#include "webrtc/base/logging.h"

namespace webrtc {

bool CroppingWindowCapturerWin2::ShouldUseScreenCapturer() {
  if (!window_) return false;
  if (window_->IsLayered()) {
    CroppingWindowInfo::Layered layered{};
    if (!window_->GetLayeredAttributes(&layered)) return false;
    // Cropped from the screen it would look opaque, and keyed pixels would show.
    if (layered.color_key) return false;
    if (layered.alpha && layered.alpha_value < 255) return false;
  }
  DesktopRect window_rect;
  if (!window_->GetWindowRect(&window_rect)) return false;
  DesktopRect box;
  switch (window_->GetWindowRegion(&box)) {
    case CroppingWindowInfo::Region::kNull:
    case CroppingWindowInfo::Region::kComplex:
      return false;
    case CroppingWindowInfo::Region::kSimple:
      // The box is relative to the window: for a window at (100, 50), a box from (0, 0) to (200,
      // 100) becomes (100, 50) to (300, 150).
      box.Translate(window_rect.left(), window_rect.top());
      window_rect.IntersectWith(box);
      window_region_rect_ = window_rect;
      return true;
    case CroppingWindowInfo::Region::kNone:
      break;
  }
  window_region_rect_ = window_rect;
  return true;
}

DesktopRect CroppingWindowCapturerWin2::GetWindowRectInVirtualScreen() {
  DesktopRect rect;
  int error = 0;
  if (!window_ || !window_->GetCroppedWindowRect(&rect, &error)) {
    LOG(LS_WARNING) << "Failed to get window info: " << error;
    return DesktopRect();
  }
  rect.IntersectWith(window_region_rect_);
  const DesktopRect screen = window_->VirtualScreenRect();
  rect.IntersectWith(screen);
  if (rect.is_empty()) return DesktopRect();
  // Coordinates become relative to the virtual screen's corner: with its left edge at -1920, a
  // window at -1800 ends up at 120.
  rect.Translate(-screen.left(), -screen.top());
  return rect;
}

}  // namespace webrtc
