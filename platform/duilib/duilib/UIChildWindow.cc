#include "duilib/UIChildWindow.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <vector>

#include "duilib/UIRender.h"

namespace DuiLib {

HWND CreateChildWindow(HWND parent, const std::string& class_name, const std::string& title, DWORD style, int x,
                       int y, int cx, int cy, WNDPROC proc) {
  const unsigned long parent_id = GetX11WindowId(parent);
  if (!IsWindow(parent) || !parent_id) {
    Log(rtc::LS_ERROR, "child window " + title + ": the parent is not a window");
    return nullptr;
  }
  // Made hidden and undecorated as a top-level window, then put inside the parent
  // before it is ever mapped, so that no window manager takes it over. The parent
  // is its owner too: it goes before the parent does.
  HWND hwnd = CreateWindowEx(0, class_name, title, (style & ~WS_VISIBLE) | WS_POPUP | WS_CHILD, x, y, cx, cy,
                             parent, std::move(proc));
  if (!hwnd) return nullptr;
  Display* display = glfwGetX11Display();
  const unsigned long id = GetX11WindowId(hwnd);
  if (!display || !id) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  XReparentWindow(display, id, parent_id, x, y);
  XFlush(display);
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  return hwnd;
}

HWND GetParent(HWND hwnd) {
  return (GetWindowStyle(hwnd) & WS_CHILD) ? GetWindowOwner(hwnd) : nullptr;
}

bool PaintWindowRgba(HWND hwnd, const RgbaPainter& paint) {
  GLFWwindow* glfw = GetGLFWWindow(hwnd);
  RECT rc;
  if (!glfw || !GetClientRect(hwnd, &rc) || rc.IsEmpty()) return false;
  std::vector<uint8_t> rgba(static_cast<size_t>(rc.Width()) * rc.Height() * 4, 0);
  if (paint) paint(rgba.data(), rc.Width(), rc.Height());
  CRenderCanvas canvas;
  canvas.Resize(rc.Width(), rc.Height());
  canvas.DrawImage({0, 0, rc.Width(), rc.Height()}, rgba.data(), rc.Width(), rc.Height());
  GLFWwindow* previous = glfwGetCurrentContext();
  glfwMakeContextCurrent(glfw);
  DrawCanvasToCurrentContext(canvas);
  PresentWindow(hwnd);
  glfwMakeContextCurrent(previous);
  return true;
}

}  // namespace DuiLib
