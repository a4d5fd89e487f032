// A control that carries one other native window over its rectangle: the hosted
// window follows the control's position, visibility and focus.
#pragma once

#include "duilib/UIlib.h"

namespace tovel_dui {

class CWndUI : public DuiLib::CControlUI {
 public:
  ~CWndUI() override = default;

  void SetVisible(bool visible = true) override;
  void SetFocus() override;
  void SetPos(DuiLib::RECT rc, bool need_invalidate = true) override;

  // 1 when the window was taken over, 0 when the handle is not a window.
  virtual int Attach(DuiLib::HWND hwnd);
  DuiLib::HWND Detach();
  DuiLib::HWND GetHostedWindow() const { return hosted_; }

  // Visible itself and through every parent.
  bool IsShownInWindow() const;

 protected:
  void MoveHostedWindow(const DuiLib::RECT& rc, bool repaint);
  DuiLib::HWND hosted_ = nullptr;
};

}  // namespace tovel_dui
