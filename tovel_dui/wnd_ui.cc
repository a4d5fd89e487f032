/*
 * Keeps a hosted native window in step with a control: visibility, focus and position are applied
 * to the control first, then to the window if it still exists. Attach takes a handle and places
 * its window at once, and Detach hands it back.
 */
#include "tovel_dui/wnd_ui.h"

namespace tovel_dui {

using namespace DuiLib;

void CWndUI::SetVisible(bool visible) {
  CControlUI::SetVisible(visible);
  if (hosted_ && IsWindow(hosted_)) ::DuiLib::ShowWindow(hosted_, visible ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void CWndUI::SetFocus() {
  CControlUI::SetFocus();
  if (hosted_ && IsWindow(hosted_)) SetForegroundWindow(hosted_);
}

void CWndUI::SetPos(RECT rc, bool need_invalidate) {
  CControlUI::SetPos(rc, need_invalidate);
  MoveHostedWindow(rc, true);
}

void CWndUI::MoveHostedWindow(const RECT& rc, bool repaint) {
  if (!hosted_ || !IsWindow(hosted_) || !manager_) return;
  // Hosted windows are top-level here: place them over the control in screen terms.
  POINT origin{rc.left, rc.top};
  ClientToScreen(manager_->GetPaintWindow(), &origin);
  MoveWindow(hosted_, origin.x, origin.y, rc.Width(), rc.Height(), repaint);
}

int CWndUI::Attach(HWND hwnd) {
  // A rejected handle leaves the earlier hosted window in place.
  if (!IsWindow(hwnd)) return 0;
  hosted_ = hwnd;
  SetPos(GetPos(), true);
  return 1;
}

HWND CWndUI::Detach() {
  HWND hwnd = hosted_;
  // Later changes no longer reach the window; closing it is left to the caller.
  hosted_ = nullptr;
  return hwnd;
}

bool CWndUI::IsShownInWindow() const {
  for (const CControlUI* c = this; c; c = c->GetParent())
    if (!c->IsVisible()) return false;
  return true;
}

}  // namespace tovel_dui
