// The video manager's windows in the main window. The window layer has no child windows
// (see platform/duilib/README.md), so the video windows are drawn like the engine's view:
// into the main window's back buffer, over the engine's view, at the end of each frame.
//
// The host gives the video manager its windows: window 0 and a list (index 1 on) that
// InitLayout resizes; at start there are two windows (0 and 1), so the two-window layout
// needs nothing more. Windows start hidden; scripts name and show them. The host lays its
// shown windows of the manager's table out over the view, in index order, as a grid of
// equal cells (each picture keeps its aspect, with black bars), again whenever they or the
// view's size change.
#pragma once

#include <memory>
#include <vector>

#include "duilib/UIlib.h"
#include "tovel_dui/cocos_wnd.h"
#include "tovel_rtc/video/video_mgr.h"
#include "tovel_rtc/video/video_wnd.h"

namespace tovel_dui {

// Threads: frames reach the windows on decoding, capture and player threads, under the video
// manager's lock; a window's redraw request only posts a message to the main window, carrying
// the window's position in the host's list. Everything else, the members included, is used
// on the main thread only.
class VideoWndHost : public tovel_rtc::IVideoList, public DuiLib::IMessageFilterUI, public CocosWnd::Overlay {
 public:
  // The redraw message posted to the main window (wParam: the window's slot).
  static constexpr DuiLib::UINT kRedrawMessage = DuiLib::WM_USER + 0x7B0;

  // Takes its place in `videos` (windows 0 and 1, the list) and in `manager`'s messages.
  VideoWndHost(DuiLib::CPaintManagerUI* manager, tovel_rtc::IVideoMgr* videos);
  // Takes its windows out of the video manager's table before they go.
  ~VideoWndHost() override;
  VideoWndHost(const VideoWndHost&) = delete;
  VideoWndHost& operator=(const VideoWndHost&) = delete;

  // tovel_rtc::IVideoList (called by InitLayout on the main thread, under the manager's lock).
  void Resize(int count) override;
  tovel_rtc::IVideoWnd* GetWindow(int position) override;

  // DuiLib::IMessageFilterUI: the redraw requests.
  DuiLib::LRESULT MessageHandler(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                 bool& handled) override;

  // CocosWnd::Overlay: lays out (when needed) and draws the shown windows over `view`.
  std::vector<DuiLib::RECT> DrawOver(const DuiLib::RECT& view, bool changed_only) override;
  bool NeedsDraw(const DuiLib::RECT& view) const override;
  bool CanDrawOverLastFrame(const DuiLib::RECT& view) const override;

  // The shown windows of the manager's table that are the host's, in index order, with
  // their rectangles in the main window (what DrawOver drew last).
  struct Placed {
    int index = 0;
    DuiLib::RECT rect;
  };
  std::vector<Placed> Layout() const { return placed_; }

 private:
  struct Slot {
    std::unique_ptr<tovel_rtc::CVideoWnd> window;
    bool stale = true;  // its picture in the canvas must be painted again
  };
  std::unique_ptr<tovel_rtc::CVideoWnd> MakeWindow(size_t slot);
  // The host's windows in the manager's table (only the shown ones, or all): (index, slot),
  // in index order.
  std::vector<std::pair<int, size_t>> PresentWindows(bool shown_only) const;
  void LayOut(const std::vector<std::pair<int, size_t>>& present, const DuiLib::RECT& view);
  size_t SlotOf(const tovel_rtc::IVideoWnd* window) const;

  DuiLib::CPaintManagerUI* manager_;
  tovel_rtc::IVideoMgr* videos_;
  Slot first_;               // window 0
  std::vector<Slot> list_;   // the list, positions 0 on (slots 1 on)
  DuiLib::CRenderCanvas canvas_;  // the main window's size; only the windows' parts are used
  std::vector<uint8_t> pixels_;   // one window's picture, painted by the window
  std::vector<Placed> placed_;
  std::vector<std::pair<int, size_t>> laid_out_;
  DuiLib::RECT laid_view_;
};

// Installs the host over the engine view's control of the main window (once; later calls do
// nothing). False without that control or its view.
bool ShowVideoWindowsOverView();

}  // namespace tovel_dui
