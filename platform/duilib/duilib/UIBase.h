// The window object over a native window, and the notification pump.
#pragma once

#include <algorithm>
#include <map>
#include <string>

#include "duilib/UIManager.h"
#include "duilib/UIWinApi.h"

namespace DuiLib {

constexpr UINT IDOK = 1;
constexpr UINT IDCANCEL = 2;

class CWindowWnd {
 public:
  CWindowWnd() = default;
  virtual ~CWindowWnd();
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  HWND GetHWND() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }

  HWND Create(HWND parent, const std::string& name, DWORD style, DWORD ex_style, const RECT& rc);
  HWND Create(HWND parent, const std::string& name, DWORD style, DWORD ex_style, int x = CW_USEDEFAULT,
              int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT);
  // Size and look from the layout.
  HWND CreateDuiWindow(HWND parent, const std::string& name, DWORD style = 0, DWORD ex_style = 0);

  void ShowWindow(bool show = true, bool take_focus = true);
  // Runs a modal loop with the owner disabled; the result is the closing WM_CLOSE's wParam.
  UINT ShowModal();
  void Close(UINT result = IDOK);
  // Centres over the owner, or on the screen when there is none.
  void CenterWindow();
  void ResizeClient(int cx = -1, int cy = -1);

  LRESULT SendMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
  bool PostMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);

 protected:
  virtual const char* GetWindowClassName() const = 0;
  virtual LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam);
  // After the native window is gone; windows that own themselves delete themselves here.
  virtual void OnFinalMessage(HWND hwnd);

  HWND m_hWnd = nullptr;

 private:
  bool destroying_from_destructor_ = false;
  bool creating_ = false;
  LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
};

// Routes notifications to handlers registered per type.
class CNotifyPump {
 public:
  virtual ~CNotifyPump() = default;
  bool NotifyPump(TNotifyUI& msg);
};

}  // namespace DuiLib
