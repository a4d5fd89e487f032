// The control of class "VideoWnd": a native child window of the dialog that shows
// a video window's picture. Frames reach the video window on the producer's threads;
// its redraw requests are posted to the dialog's thread, which paints the child
// window from the video window's drawing.
#pragma once

#include <atomic>
#include <memory>

#include "tovel_dui/wnd_ui.h"

namespace tovel_rtc {
class CVideoWnd;
}

namespace tovel_dui {

class CVideoWndUI : public CWndUI {
 public:
  // `video` is not owned and must outlive the control.
  explicit CVideoWndUI(tovel_rtc::CVideoWnd* video);
  ~CVideoWndUI() override;

  std::string GetClass() const override { return "VideoWnd"; }

  // Makes the native window (class "VideoWnd", the given title) inside `parent` and
  // the video window's drawing state; false when the window cannot be made.
  bool CreateVideoWindow(DuiLib::HWND parent, const char* title);
  void SetPos(DuiLib::RECT rc, bool need_invalidate = true) override;
  void SetVisible(bool visible = true) override;

 private:
  tovel_rtc::CVideoWnd* video_;
  // Set while a redraw is posted and not painted yet: frames faster than the
  // dialog's thread paints cost one message, not one each.
  std::shared_ptr<std::atomic<bool>> redraw_posted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tovel_dui
