/*
 * Hosts a native child window in a dialog control and fills it from a video object's drawing.
 * CreateVideoWindow makes the window and registers a redraw callback; the callback posts
 * kRedrawVideo, the window procedure turns that into an invalidation, and WM_PAINT calls the video
 * object's Paint. SetPos and SetVisible pass the control's changes on to both the window and the
 * video object.
 */
#include "tovel_dui/video_wnd_ui.h"

#include "tovel_rtc/video/video_wnd.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {
constexpr UINT kRedrawVideo = WM_USER + 40;
}

CVideoWndUI::CVideoWndUI(tovel_rtc::CVideoWnd* video) : video_(video) {}

CVideoWndUI::~CVideoWndUI() {
  if (video_) {
    // The callback holds the window handle, so it is removed before the window is destroyed.
    video_->SetRedrawCallback(nullptr);
    video_->Destroy();
  }
  if (HWND hwnd = Detach(); hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
}

bool CVideoWndUI::CreateVideoWindow(HWND parent, const char* title) {
  if (!video_ || hosted_) return false;
  tovel_rtc::CVideoWnd* video = video_;
  auto posted = redraw_posted_;
  HWND hwnd = CreateChildWindow(
      parent, "VideoWnd", title ? title : "", WS_CHILD | WS_VISIBLE, 0, 0, 1, 1,
      [video, posted](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        switch (msg) {
          case kRedrawVideo:
            // Cleared here rather than in WM_PAINT, so a frame arriving from now on can post
            // again.
            posted->store(false);
            InvalidateRect(h);
            return 0;
          case WM_SIZE:
            InvalidateRect(h);
            return 0;
          case WM_PAINT:
            PaintWindowRgba(h, [video](uint8_t* rgba, int width, int height) { video->Paint(rgba, width, height); });
            return 0;
          default:
            return DefWindowProc(h, msg, w, l);
        }
      });
  if (!hwnd) {
    Log(rtc::LS_ERROR, "the video window cannot be created");
    return false;
  }
  video_->Create(title, 0, 0, 1, 1, true);
  // Called on the frames' threads: only a post crosses to the dialog's thread.
  video_->SetRedrawCallback([hwnd, posted] {
    // Of a burst of frames only the first sees false and posts. A failed post resets the flag, or
    // no later frame would post.
    if (!posted->exchange(true) && !PostMessage(hwnd, kRedrawVideo, 0, 0)) posted->store(false);
  });
  hosted_ = hwnd;
  // With hosted_ now set, this moves the 1x1 window onto the control's rectangle.
  SetPos(GetPos(), true);
  return true;
}

void CVideoWndUI::SetPos(RECT rc, bool need_invalidate) {
  // Bypasses CWndUI::SetPos, which would place the window in screen coordinates.
  CControlUI::SetPos(rc, need_invalidate);
  if (!hosted_ || !IsWindow(hosted_)) return;
  // A child window is placed in its parent's client coordinates.
  const int width = std::max(rc.Width(), 1), height = std::max(rc.Height(), 1);
  MoveWindow(hosted_, rc.left, rc.top, width, height, true);
  if (video_) video_->Move(rc.left, rc.top, width, height);
}

void CVideoWndUI::SetVisible(bool visible) {
  CWndUI::SetVisible(visible);
  if (video_) video_->Show(visible);
}

}  // namespace tovel_dui
