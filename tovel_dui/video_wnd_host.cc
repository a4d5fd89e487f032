/*
 * Draws the video manager's windows over the engine's view as an overlay of the main window. A
 * window with a new picture posts a message that marks its slot stale; NeedsDraw then reports
 * work, and DrawOver paints stale windows into canvas_ and draws their parts of it to the current
 * context. Slots are the host's own numbers, 0 for first_ and i + 1 for list_[i], and are separate
 * from the indexes of the manager's table. The layout is redone when the shown windows or the view
 * differ from laid_out_ and laid_view_.
 */
#include "tovel_dui/video_wnd_host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace tovel_dui {

using namespace DuiLib;

namespace {

// How far past the table's size the host looks for its windows (a table with holes).
constexpr int kIndexSlack = 8;
// The most windows a layout makes; InitLayout counts beyond it get this many.
constexpr int kMostWindows = 64;

}  // namespace

VideoWndHost::VideoWndHost(CPaintManagerUI* manager, tovel_rtc::IVideoMgr* videos)
    : manager_(manager), videos_(videos) {
  manager_->AddMessageFilter(this);
  first_.window = MakeWindow(0);
  videos_->SetWindow(0, first_.window.get());
  videos_->SetVideoList(this);
  Resize(1);
  videos_->SetWindow(1, list_[0].window.get());
}

VideoWndHost::~VideoWndHost() {
  // Out of the table first (under the manager's lock): no frame reaches a window after that.
  videos_->SetVideoList(nullptr);
  // Hidden windows must leave the table too, hence false.
  for (auto [index, slot] : PresentWindows(false)) videos_->SetWindow(index, nullptr);
  if (videos_->GetVideoCount() > 0) {
    bool others = false;
    // In a table with holes an index can lie past the count, so the search goes a little further.
    // A window of another owner keeps the table from being cleared.
    for (int i = 0; i < videos_->GetVideoCount() + kIndexSlack; ++i)
      if (videos_->GetWindow(i)) others = true;
    if (!others) videos_->ClearWindows();  // only the emptied entries are left
  }
  manager_->RemoveMessageFilter(this);
}

std::unique_ptr<tovel_rtc::CVideoWnd> VideoWndHost::MakeWindow(size_t slot) {
  auto window = std::make_unique<tovel_rtc::CVideoWnd>();
  window->Create("LocalVideo", 0, 0, 0, 0, false);
  window->fill = false;
  window->background = 0;
  HWND hwnd = manager_->GetPaintWindow();
  // The callback may run on another thread, so it holds only the window handle and the slot
  // number, not the host.
  window->SetRedrawCallback([hwnd, slot] { PostMessage(hwnd, kRedrawMessage, slot, 0); });
  return window;
}

void VideoWndHost::Resize(int count) {
  // A count of -1 becomes 0 and 100 becomes 64. Windows are added and removed only at the end of
  // the list, so the slot number captured by each remaining window's callback stays right.
  size_t wanted = static_cast<size_t>(std::clamp(count, 0, kMostWindows));
  if (static_cast<size_t>(std::max(count, 0)) != wanted)
    Log(rtc::LS_WARNING, "video windows: " + std::to_string(count) + " asked, " + std::to_string(wanted) + " made");
  while (list_.size() > wanted) list_.pop_back();
  while (list_.size() < wanted) list_.push_back(Slot{MakeWindow(list_.size() + 1), true});
}

tovel_rtc::IVideoWnd* VideoWndHost::GetWindow(int position) {
  if (position < 0 || static_cast<size_t>(position) >= list_.size()) return nullptr;
  return list_[static_cast<size_t>(position)].window.get();
}

LRESULT VideoWndHost::MessageHandler(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  if (msg != kRedrawMessage) return 0;
  handled = true;
  CocosWnd::NoteOverlayMessage();
  // A message posted before the list shrank can name a slot that is gone; the bound check drops
  // it.
  if (wparam == 0) first_.stale = true;
  else if (wparam <= list_.size()) list_[wparam - 1].stale = true;
  return 0;
}

// SIZE_MAX means that the window is not one of the host's; null counts as that too.
size_t VideoWndHost::SlotOf(const tovel_rtc::IVideoWnd* window) const {
  if (!window) return SIZE_MAX;
  if (window == first_.window.get()) return 0;
  for (size_t i = 0; i < list_.size(); ++i)
    if (window == list_[i].window.get()) return i + 1;
  return SIZE_MAX;
}

std::vector<std::pair<int, size_t>> VideoWndHost::PresentWindows(bool shown_only) const {
  std::vector<std::pair<int, size_t>> present;
  int end = videos_->GetVideoCount() + kIndexSlack;
  for (int i = 0; i < end; ++i) {
    tovel_rtc::IVideoWnd* window = videos_->GetWindow(i);
    size_t slot = SlotOf(window);
    // The slot test comes first because it rules out null before IsVisible is called.
    if (slot != SIZE_MAX && (!shown_only || window->IsVisible())) present.emplace_back(i, slot);
  }
  return present;
}

void VideoWndHost::LayOut(const std::vector<std::pair<int, size_t>>& present, const RECT& view) {
  // Recorded even when no window is shown, so that the comparison in DrawOver and NeedsDraw
  // settles for an empty layout too.
  laid_out_ = present;
  laid_view_ = view;
  const int n = static_cast<int>(present.size());
  if (n == 0) return;
  // The grid is as near to square as the count allows: 5 windows give ceil(2.24) = 3 columns and
  // (5 + 2) / 3 = 2 rows.
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  const int rows = (n + columns - 1) / columns;
  std::ostringstream line;
  line << "video windows laid out over the view " << view.Width() << "x" << view.Height() << ":";
  for (int k = 0; k < n; ++k) {
    const int column = k % columns, row = k / columns;
    // Each edge is worked out from the full width, so rounding leaves no gaps: a width of 100 in 3
    // columns has edges at 0, 33, 66 and 100.
    const int left = view.left + view.Width() * column / columns;
    const int right = view.left + view.Width() * (column + 1) / columns;
    const int top = view.top + view.Height() * row / rows;
    const int bottom = view.top + view.Height() * (row + 1) / rows;
    auto [index, slot] = present[static_cast<size_t>(k)];
    tovel_rtc::CVideoWnd* window = slot == 0 ? first_.window.get() : list_[slot - 1].window.get();
    window->Move(left, top, right - left, bottom - top);
    (slot == 0 ? first_ : list_[slot - 1]).stale = true;
    line << " " << index << " at " << left << "," << top << " " << right - left << "x" << bottom - top;
  }
  Log(rtc::LS_INFO, line.str());
}

std::vector<RECT> VideoWndHost::DrawOver(const RECT& view, bool changed_only) {
  std::vector<RECT> drawn;
  RECT client;
  if (!GetClientRect(manager_->GetPaintWindow(), &client)) return drawn;
  // In a canvas of another size the pictures are no longer in place, so each slot has to be
  // painted again.
  if (canvas_.Width() != client.Width() || canvas_.Height() != client.Height()) {
    canvas_.Resize(client.Width(), client.Height());
    first_.stale = true;
    for (Slot& s : list_) s.stale = true;
  }
  std::vector<std::pair<int, size_t>> present = PresentWindows(true);
  if (present != laid_out_ || !(view == laid_view_)) LayOut(present, view);

  placed_.clear();
  for (auto [index, slot] : present) {
    Slot& s = slot == 0 ? first_ : list_[slot - 1];
    tovel_rtc::WndRect wr;
    if (!s.window->GetRect(&wr)) continue;
    const RECT rect{wr.x, wr.y, wr.x + wr.width, wr.y + wr.height};
    placed_.push_back(Placed{index, rect});
    if (rect.IsEmpty()) continue;
    const bool changed = s.stale;
    if (changed) {
      s.stale = false;
      const RECT whole{0, 0, canvas_.Width(), canvas_.Height()};
      // Painting directly is possible only when the whole rectangle lies inside the canvas. With a
      // canvas 800 wide, a cell at left 10, top 2 starts at byte (2 * 800 + 10) * 4 = 6440, and
      // the canvas's row length serves as the stride.
      if (IntersectRect(rect, whole) == rect) {
        // The window paints its picture straight into its place in the canvas.
        uint8_t* origin = canvas_.MutableData() + (static_cast<size_t>(rect.top) * canvas_.Width() + rect.left) * 4;
        s.window->Paint(origin, canvas_.Width() * 4, wr.width, wr.height);
      } else {
        pixels_.resize(static_cast<size_t>(wr.width) * wr.height * 4);
        s.window->Paint(pixels_.data(), wr.width, wr.height);
        canvas_.DrawImage(rect, pixels_.data(), wr.width, wr.height);
      }
    }
    // Only inside the view: around it the window's controls are drawn, and kept, by the
    // paint manager. Over the last frame an unchanged picture is on screen already (the
    // software rasteriser would spend most of the frame drawing it again).
    if (changed || !changed_only) {
      DrawCanvasToCurrentContext(canvas_, IntersectRect(rect, view));
      drawn.push_back(IntersectRect(rect, view));
    }
  }
  return drawn;
}

// Makes the same tests as DrawOver without changing anything, so a new reason to repaint there has
// to be added here as well.
bool VideoWndHost::NeedsDraw(const RECT& view) const {
  RECT client;
  if (!GetClientRect(manager_->GetPaintWindow(), &client)) return false;
  if (canvas_.Width() != client.Width() || canvas_.Height() != client.Height()) return true;
  std::vector<std::pair<int, size_t>> present = PresentWindows(true);
  if (present != laid_out_ || !(view == laid_view_)) return true;
  for (auto [index, slot] : present)
    if ((slot == 0 ? first_ : list_[slot - 1]).stale) return true;
  return false;
}

// Stale pictures do not count here, since they are drawn again in the same place. After a change
// of size, view or shown windows, the last frame would still show pictures where they no longer
// belong.
bool VideoWndHost::CanDrawOverLastFrame(const RECT& view) const {
  RECT client;
  if (!GetClientRect(manager_->GetPaintWindow(), &client)) return false;
  return canvas_.Width() == client.Width() && canvas_.Height() == client.Height() && view == laid_view_ &&
         PresentWindows(true) == laid_out_;
}

bool ShowVideoWindowsOverView() {
  CocosWnd* control = CocosWnd::Instance();
  if (!control || !control->IsHosting() || !control->GetManager()) return false;
  if (control->GetOverlay()) return true;
  tovel_rtc::IVideoMgr* videos = tovel_rtc::IVideoMgr::current();
  if (!videos) return false;
  // The control takes ownership of the host, and GetOverlay above keeps a second one from being
  // made.
  control->SetOverlay(std::make_unique<VideoWndHost>(control->GetManager(), videos));
  Log(rtc::LS_INFO, "video windows shown over the engine view");
  return true;
}

}  // namespace tovel_dui
