#include "tovel_dui/cocos_wnd.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tovel_dui/engine_view.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {
CocosWnd* g_engine_view_control = nullptr;
int g_overlay_messages = 0;
}  // namespace

void CocosWnd::NoteOverlayMessage() { ++g_overlay_messages; }

int CocosWnd::OverlayMessages() { return g_overlay_messages; }

CocosWnd::CocosWnd() { bk_color_ = 0xFF000000u; }

CocosWnd::~CocosWnd() {
  overlay_.reset();  // while the window and its paint manager still exist
  if (hosting_) {
    // The engine must not draw through a host that is gone (the window may be
    // half torn down already).
    EngineViewDetached(this);
    if (IsWindow(host_window_)) SetExternallyPresented(host_window_, false);
  }
  if (g_engine_view_control == this) g_engine_view_control = nullptr;
}

CocosWnd* CocosWnd::Instance() { return g_engine_view_control; }

void CocosWnd::SetInstance(CocosWnd* control) { g_engine_view_control = control; }

bool CocosWnd::CreateGLView() {
  if (EngineHasView()) return true;
  BeginHosting();
  if (!CreateEngineView(this)) Log(rtc::LS_ERROR, "the engine view could not be created in the Cocos control");
  SetPos(GetPos(), true);
  return true;
}

void CocosWnd::BeginHosting() {
  if (!manager_ || hosting_) return;
  host_window_ = manager_->GetPaintWindow();
  SetExternallyPresented(host_window_, true);
  hosting_ = true;
}

void CocosWnd::DoEvent(TEventUI& event) {
  if (hosting_ && EngineHasView()) {
    if (event.Type == UIEVENT_BUTTONDOWN) EngineMouse(0, event.ptMouse.x, event.ptMouse.y);
    if (event.Type == UIEVENT_MOUSEMOVE) EngineMouse(1, event.ptMouse.x, event.ptMouse.y);
    if (event.Type == UIEVENT_BUTTONUP) EngineMouse(2, event.ptMouse.x, event.ptMouse.y);
  }
  CWndUI::DoEvent(event);
}

void CocosWnd::SetPos(RECT rc, bool need_invalidate) {
  // The control's own placement; the view is not a window of its own to move.
  CControlUI::SetPos(rc, need_invalidate);
  if (!EngineHasView()) return;
  ResizeEngineView(static_cast<float>(rc.Width()), static_cast<float>(rc.Height()));
  MoveHostedWindow(rc, true);
  EngineScreenSizeChanged(rc.Width(), rc.Height());
}

GLFWwindow* CocosWnd::GetGLFWWindow() { return manager_ ? DuiLib::GetGLFWWindow(manager_->GetPaintWindow()) : nullptr; }

void CocosWnd::GetViewRect(int* x, int* y, int* w, int* h) {
  // A hidden page gives the engine nothing to draw on.
  RECT rc = IsShownInWindow() ? pos_ : RECT{};
  if (x) *x = rc.left;
  if (y) *y = rc.top;
  if (w) *w = rc.Width();
  if (h) *h = rc.Height();
}

void CocosWnd::BeginFrame() {
  view_shown_ = controls_drawn_ = false;
  GLFWwindow* window = GetGLFWWindow();
  if (!window) return;
  glfwMakeContextCurrent(window);
  int x = 0, y = 0, w = 0, h = 0;
  GetViewRect(&x, &y, &w, &h);
  RECT view{x, y, x + w, y + h};
  view_shown_ = !view.IsEmpty();
  HWND hwnd = manager_->GetPaintWindow();
  // Without the engine's view an unchanged window needs no frame at all.
  bool invalid = TakeWindowInvalid(hwnd);
  if (!view_shown_ && !invalid && !IsWindowCapturePending(hwnd)) return;
  controls_drawn_ = manager_->Render(view_shown_ ? &view : nullptr);
}

bool CocosWnd::NeedsFrame() {
  if (!manager_) return false;
  HWND hwnd = manager_->GetPaintWindow();
  if (IsWindowInvalid(hwnd) || IsWindowCapturePending(hwnd)) return true;
  if (!overlay_) return false;
  int x = 0, y = 0, w = 0, h = 0;
  GetViewRect(&x, &y, &w, &h);
  RECT view{x, y, x + w, y + h};
  return !view.IsEmpty() && overlay_->NeedsDraw(view);
}

bool CocosWnd::PresentHostOnly() {
  if (!manager_ || !overlay_) return false;
  HWND hwnd = manager_->GetPaintWindow();
  // The controls or a capture need the whole frame.
  if (IsWindowInvalid(hwnd) || IsWindowCapturePending(hwnd)) return false;
  GLFWwindow* window = GetGLFWWindow();
  if (!window) return false;
  int x = 0, y = 0, w = 0, h = 0;
  GetViewRect(&x, &y, &w, &h);
  RECT view{x, y, x + w, y + h};
  if (view.IsEmpty() || !overlay_->CanDrawOverLastFrame(view)) return false;
  glfwMakeContextCurrent(window);
  // Over the frame presented last only what changed is drawn. When the driver cannot say
  // what the back buffer holds (software GL under X), only the parts drawn are copied to
  // the screen; a driver that can do neither gets a whole frame.
  if (GetBackBufferAge(hwnd) == 1) {
    overlay_->DrawOver(view, true);
    PresentWindow(hwnd);
    return true;
  }
  return PresentWindowParts(hwnd, overlay_->DrawOver(view, true));
}

void CocosWnd::EndFrame() {
  if (!manager_) return;
  HWND hwnd = manager_->GetPaintWindow();
  // Nothing new to show: the frame on screen stays.
  if (!view_shown_ && !controls_drawn_ && !IsWindowCapturePending(hwnd)) return;
  if (view_shown_ && overlay_) {
    int x = 0, y = 0, w = 0, h = 0;
    GetViewRect(&x, &y, &w, &h);
    overlay_->DrawOver(RECT{x, y, x + w, y + h}, false);
  }
  PresentWindow(hwnd);
}

}  // namespace tovel_dui
