/*
 * Turns window messages into layout work and control events. HandleMessage offers a message to the
 * matching On handler, then HandleCustomMessage, the paint manager and finally CWindowWnd,
 * stopping at the first that claims it. OnCreate binds the paint manager to the window, builds the
 * controls and registers this object as notifier and filter; OnFinalMessage undoes that. Clicks on
 * the minimise, maximise and restore buttons return through Notify as system commands, and the
 * visible button of the last two follows the window's zoomed state.
 */
#include "duilib/WindowImplBase.h"

namespace DuiLib {

void WindowImplBase::OnFinalMessage(HWND) {
  m_PaintManager.RemoveMessageFilter(this);
  m_PaintManager.RemoveNotifier(this);
  m_PaintManager.ReleaseControls();
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  m_PaintManager.Init(m_hWnd);
  CDialogBuilder builder;
  CControlUI* root = builder.Create(GetSkinFile(), this, &m_PaintManager);
  if (!root) {
    Log(rtc::LS_ERROR, std::string("window ") + GetWindowClassName() + ": layout \"" + GetSkinFile() + "\" of skin folder \"" +
               GetSkinFolder() + "\" could not be built");
    // By the Win32 convention -1 from WM_CREATE refuses the window. Nothing has been registered
    // with the manager yet.
    return -1;
  }
  m_PaintManager.AttachDialog(root);
  m_PaintManager.AddNotifier(this);
  m_PaintManager.AddMessageFilter(this);
  // A window created without a size takes the layout's.
  SIZE size = m_PaintManager.GetInitSize();
  RECT rc;
  GetClientRect(m_hWnd, &rc);
  // A client area of at most 1 by 1 counts as unsized: 0 by 0 takes an 800 by 600 layout's size,
  // 400 by 300 stays.
  if (size.cx > 0 && size.cy > 0 && rc.Width() <= 1 && rc.Height() <= 1) ResizeClient(size.cx, size.cy);
  // The controls are attached by now, so InitWindow can find them. The sync after it overrides any
  // visibility it gave maxbtn or restorebtn.
  InitWindow();
  SyncSysButtons();
  return 0;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT WindowImplBase::OnSysCommand(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  handled = true;
  // The low four bits belong to the system: 0xF063 masks to 0xF060, SC_CLOSE.
  if ((wparam & 0xFFF0) == SC_CLOSE) {
    // Closing may destroy the window and delete this object: nothing of it is
    // touched afterwards.
    ::DuiLib::SendMessage(m_hWnd, WM_CLOSE, 0, 0);
    return 0;
  }
  LRESULT r = DefWindowProc(m_hWnd, msg, wparam, lparam);
  if (m_hWnd) SyncSysButtons();
  return r;
}

// Shows one of the two buttons and hides the other; a layout may lack either.
void WindowImplBase::SyncSysButtons() {
  bool zoomed = IsZoomed(m_hWnd);
  if (CControlUI* max = FindControl("maxbtn")) max->SetVisible(!zoomed);
  if (CControlUI* restore = FindControl("restorebtn")) restore->SetVisible(zoomed);
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  bool handled = false;
  switch (msg) {
    case WM_CREATE:
      result = OnCreate(msg, wparam, lparam, handled);
      break;
    case WM_CLOSE:
      result = OnClose(msg, wparam, lparam, handled);
      break;
    case WM_DESTROY:
      result = OnDestroy(msg, wparam, lparam, handled);
      break;
    case WM_SYSCOMMAND:
      result = OnSysCommand(msg, wparam, lparam, handled);
      break;
    case WM_SIZE:
      // Maximised or restored by anything (another process's raise request, the
      // window manager): the buttons follow.
      if (m_hWnd) SyncSysButtons();
      // handled stays false, so the new size still reaches the paint manager.
      break;
    default:
      break;
  }
  if (handled) return result;
  result = HandleCustomMessage(msg, wparam, lparam, handled);
  if (handled) return result;
  // Before OnCreate has run Init the paint window differs from m_hWnd, and messages go straight to
  // the base class.
  if (m_hWnd && m_PaintManager.GetPaintWindow() == m_hWnd && m_PaintManager.MessageHandler(msg, wparam, lparam, result))
    return result;
  return CWindowWnd::HandleMessage(msg, wparam, lparam);
}

void WindowImplBase::Notify(TNotifyUI& msg) {
  if (msg.sType == "click") OnClick(msg);
}

void WindowImplBase::OnClick(TNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "closebtn") Close(IDOK);
  else if (name == "minbtn") SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
  else if (name == "maxbtn") SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  else if (name == "restorebtn") SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
}

}  // namespace DuiLib
