#include "duilib/UIMenu.h"

namespace DuiLib {

CMenuWnd* CMenuWnd::CreateMenu(const std::string& xml, POINT point, CPaintManagerUI* owner, int alignment) {
  auto* menu = new CMenuWnd();
  menu->xml_ = xml;
  menu->owner_ = owner ? owner->GetPaintWindow() : nullptr;
  if (!menu->Create(menu->owner_, "menu", WS_POPUP, WS_EX_TOPMOST, 0, 0, 0, 0)) {
    delete menu;
    return nullptr;
  }
  RECT rc;
  GetWindowRect(menu->m_hWnd, &rc);
  int x = (alignment & eMenuAlignment_Right) ? point.x - rc.Width() : point.x;
  int y = (alignment & eMenuAlignment_Bottom) ? point.y - rc.Height() : point.y;
  // The whole menu stays on the screen: a point near an edge moves it inwards.
  x = std::max(0, std::min(x, GetSystemMetrics(SM_CXSCREEN) - rc.Width()));
  y = std::max(0, std::min(y, GetSystemMetrics(SM_CYSCREEN) - rc.Height()));
  SetWindowPos(menu->m_hWnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);
  ::DuiLib::ShowWindow(menu->m_hWnd, SW_SHOWNORMAL);
  SetForegroundWindow(menu->m_hWnd);
  return menu;
}

CControlUI* CMenuWnd::CreateControl(const std::string& class_name) {
  if (class_name == "MenuElement") return new CMenuElementUI();
  return nullptr;
}

void CMenuWnd::Notify(TNotifyUI& msg) {
  if (msg.sType == "click" && msg.pSender && dynamic_cast<CMenuElementUI*>(msg.pSender)) {
    // The owner gets the item's name as text, never a pointer it would have to free.
    if (owner_ && IsWindow(owner_)) PostMessageWithText(owner_, WM_MENUCLICK, msg.pSender->GetName());
    Close(IDOK);
    return;
  }
  WindowImplBase::Notify(msg);
}

LRESULT CMenuWnd::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  handled = false;
  if (msg == WM_SETFOCUS) had_focus_ = true;
  // A menu goes away when it loses the focus it had, or on Escape.
  if ((msg == WM_KILLFOCUS && had_focus_) || (msg == WM_KEYDOWN && wparam == VK_ESCAPE)) Close(IDCANCEL);
  return 0;
}

void CMenuWnd::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  delete this;
}

}  // namespace DuiLib
