#include "tovel_dui/cocos_wnd.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "tovel_dui/engine_view.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {
CocosWnd* g_engine_view_control = nullptr;
}

CocosWnd::CocosWnd() { bk_color_ = 0xFF000000u; }

CocosWnd::~CocosWnd() {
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
  GLFWwindow* window = GetGLFWWindow();
  if (!window) return;
  glfwMakeContextCurrent(window);
  manager_->Render();
}

void CocosWnd::EndFrame() {
  if (manager_) PresentWindow(manager_->GetPaintWindow());
}

}  // namespace tovel_dui
