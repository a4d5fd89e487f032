/*
 * Binds a C++ object to one native window through a procedure that captures the object. WM_CREATE
 * stores the handle and WM_NCDESTROY drops it, so m_hWnd is set only while the window lives. Two
 * flags settle who cleans up when creation fails or when the object goes before its window.
 */
#include "duilib/UIBase.h"

namespace DuiLib {

CWindowWnd::~CWindowWnd() {
  // A window object deleted while its native window lives: the window goes too, and
  // its procedure no longer reaches this object.
  if (m_hWnd && IsWindow(m_hWnd)) {
    HWND hwnd = m_hWnd;
    // Both members change before DestroyWindow, which runs the procedure synchronously; otherwise
    // WM_NCDESTROY would reach OnFinalMessage, which may delete an object already being destroyed.
    m_hWnd = nullptr;
    destroying_from_destructor_ = true;
    DestroyWindow(hwnd);
  }
}

HWND CWindowWnd::Create(HWND parent, const std::string& name, DWORD style, DWORD ex_style, const RECT& rc) {
  return Create(parent, name, style, ex_style, rc.left, rc.top, rc.Width(), rc.Height());
}

HWND CWindowWnd::Create(HWND parent, const std::string& name, DWORD style, DWORD ex_style, int x, int y, int cx,
                        int cy) {
  if (m_hWnd) return m_hWnd;
  creating_ = true;
  HWND hwnd = CreateWindowEx(ex_style, GetWindowClassName(), name, style, x, y, cx, cy, parent,
                             [this](HWND h, UINT msg, WPARAM w, LPARAM l) { return WindowProc(h, msg, w, l); });
  creating_ = false;
  if (!hwnd) m_hWnd = nullptr;
  // The handle was stored by WindowProc during CreateWindowEx; a second Create returns the same
  // window.
  return m_hWnd;
}

HWND CWindowWnd::CreateDuiWindow(HWND parent, const std::string& name, DWORD style, DWORD ex_style) {
  return Create(parent, name, style, ex_style, 0, 0, 0, 0);
}

LRESULT CWindowWnd::WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (destroying_from_destructor_) return DefWindowProc(hwnd, msg, wparam, lparam);
  if (msg == WM_CREATE) m_hWnd = hwnd;
  if (msg == WM_NCDESTROY) {
    // Handlers still need m_hWnd, so it is cleared afterwards. The result sits in a local because
    // the object may be gone by the return.
    LRESULT r = HandleMessage(msg, wparam, lparam);
    m_hWnd = nullptr;
    // A window that failed during creation stays with the caller of Create.
    if (!creating_) OnFinalMessage(hwnd);  // may delete this
    return r;
  }
  return HandleMessage(msg, wparam, lparam);
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return DefWindowProc(m_hWnd, msg, wparam, lparam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

void CWindowWnd::ShowWindow(bool show, bool take_focus) {
  if (!m_hWnd) return;
  ::DuiLib::ShowWindow(m_hWnd, show ? (take_focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT CWindowWnd::ShowModal() {
  if (!m_hWnd) return 0;
  // A local copy, since closing the window clears m_hWnd and may delete this object while the loop
  // runs.
  HWND hwnd = m_hWnd;
  ::DuiLib::ShowWindow(hwnd, SW_SHOWNORMAL);
  return RunModalLoop(hwnd, GetWindowOwner(hwnd));
}

// Posted, not sent, so the call returns before the window closes; the result travels as the WPARAM
// of WM_CLOSE.
void CWindowWnd::Close(UINT result) {
  if (m_hWnd) ::DuiLib::PostMessage(m_hWnd, WM_CLOSE, result, 0);
}

void CWindowWnd::CenterWindow() {
  if (!m_hWnd) return;
  RECT rc, area;
  GetWindowRect(m_hWnd, &rc);
  HWND owner = GetWindowOwner(m_hWnd);
  // A missing or hidden owner gives way to the screen. On a 1920-wide screen an 800-wide window
  // lands at x = 560; a window larger than the area is held at 0 or above.
  if (!owner || !GetWindowRect(owner, &area) || !IsWindowVisible(owner))
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  int x = area.left + (area.Width() - rc.Width()) / 2;
  int y = area.top + (area.Height() - rc.Height()) / 2;
  SetWindowPos(m_hWnd, HWND_TOP, std::max(0, x), std::max(0, y), 0, 0, SWP_NOSIZE);
}

void CWindowWnd::ResizeClient(int cx, int cy) {
  RECT rc;
  if (!m_hWnd || !GetClientRect(m_hWnd, &rc)) return;
  // A size of 0 or less keeps the current client measure for that direction.
  SetWindowPos(m_hWnd, HWND_TOP, 0, 0, cx > 0 ? cx : rc.Width(), cy > 0 ? cy : rc.Height(), SWP_NOMOVE);
}

LRESULT CWindowWnd::SendMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return ::DuiLib::SendMessage(m_hWnd, msg, wparam, lparam);
}

bool CWindowWnd::PostMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return ::DuiLib::PostMessage(m_hWnd, msg, wparam, lparam);
}

bool CNotifyPump::NotifyPump(TNotifyUI&) { return false; }

}  // namespace DuiLib
