// Lua module "baseWindow": courseware scripts drag, maximise, minimise,
// restore, close and raise the program's main window, show or hide its title
// bar and switch full screen. Without a main window every function does
// nothing and gives its default.
#include "tovel_cocos/lua_base_window.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#if defined(TOVEL_COCOS_WITH_DUI)
#include <GLFW/glfw3.h>

#include "tovel_cocos/app_delegate.h"
#include "tovel_dui/base_top_dialog.h"
#endif

namespace tovel_cocos {

namespace {

#if defined(TOVEL_COCOS_WITH_DUI)
using tovel_dui::BaseTopDialog;

// The drag origin in screen coordinates, for the process.
DuiLib::POINT g_drag_origin{0, 0};

// Gives null both when there is no main window and when its handle no longer names a live one. The
// functions below test this before using BaseTopDialog::MainWindow(), so a result that is not null
// also means that pointer can be used.
DuiLib::HWND MainHwnd() {
  BaseTopDialog* window = BaseTopDialog::MainWindow();
  return window && DuiLib::IsWindow(window->GetHWND()) ? window->GetHWND() : nullptr;
}

int Bool(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}

// Has to be called when a drag starts; otherwise the first moving call measures from the end of
// the previous drag, or from (0, 0).
int l_movebegin(lua_State*) {
  DuiLib::GetCursorPos(&g_drag_origin);
  return 0;
}

int l_moving(lua_State*) {
  DuiLib::HWND hwnd = MainHwnd();
  // A maximised window stays where it is, and the drag origin is left unchanged.
  if (!hwnd || DuiLib::IsZoomed(hwnd)) return 0;
  DuiLib::POINT now{0, 0};
  DuiLib::GetCursorPos(&now);
  DuiLib::RECT rc;
  if (!DuiLib::GetWindowRect(hwnd, &rc)) return 0;
  // Shifts the window by the cursor's movement since the last call: with the left edge at 100, the
  // origin at 500 and the cursor at 520, the new left edge is 120.
  DuiLib::MoveWindow(hwnd, rc.left + now.x - g_drag_origin.x, rc.top + now.y - g_drag_origin.y, rc.Width(),
                     rc.Height(), true);
  // The window already includes this step, so the origin must follow; otherwise the next call
  // would add the same 20 again.
  g_drag_origin = now;
  return 0;
}

// Returns 0, the number of Lua results, so the three functions below can pass it straight on.
int SysCommand(DuiLib::WPARAM command) {
  if (DuiLib::HWND hwnd = MainHwnd()) DuiLib::SendMessage(hwnd, DuiLib::WM_SYSCOMMAND, command, 0);
  return 0;
}

int l_maximize(lua_State*) { return SysCommand(DuiLib::SC_MAXIMIZE); }
int l_minimize(lua_State*) { return SysCommand(DuiLib::SC_MINIMIZE); }
int l_restore(lua_State*) { return SysCommand(DuiLib::SC_RESTORE); }

int l_close(lua_State*) {
  if (DuiLib::HWND hwnd = MainHwnd()) DuiLib::SendMessage(hwnd, DuiLib::WM_CLOSE, 0, 0);
  return 0;
}

int l_bringtotop(lua_State*) {
  if (DuiLib::HWND hwnd = MainHwnd()) DuiLib::SetForegroundWindow(hwnd);
  return 0;
}

int l_showTitle(lua_State* L) {
  bool show = lua_toboolean(L, 1) != 0;
  // The && stops before MainWindow() is used when there is no window, and the result is then
  // false.
  return Bool(L, MainHwnd() && BaseTopDialog::MainWindow()->ShowTitleBar(show));
}

int l_isShowTitle(lua_State* L) {
  if (!MainHwnd()) return Bool(L, true);
  DuiLib::CControlUI* bar = BaseTopDialog::MainWindow()->FindControl("titleBar");
  // A layout without a title bar control counts as showing one, the same answer as without a
  // window.
  return Bool(L, !bar || bar->IsVisible());
}

int l_showOption(lua_State* L) {
  if (!MainHwnd()) return Bool(L, false);
  BaseTopDialog::MainWindow()->ShowDeviceSettingDlg();
  return Bool(L, true);
}

int l_isZoomed(lua_State* L) {
  DuiLib::HWND hwnd = MainHwnd();
  return Bool(L, hwnd && DuiLib::IsZoomed(hwnd));
}

int l_getFullScreen(lua_State* L) { return Bool(L, MainHwnd() && BaseTopDialog::MainWindow()->IsFullScreen()); }

int l_setFullScreen(lua_State* L) {
  bool on = lua_toboolean(L, 1) != 0;
  if (MainHwnd()) {
    BaseTopDialog::SetFullScreen(on);
    AppDelegate* app = AppDelegate::GetInstance();
    // Comes after the switch, so that the cocos view ends up with the keyboard focus.
    if (GLFWwindow* view = app ? app->GetCocosHwnd() : nullptr) glfwFocusWindow(view);
  }
  // True even without a window, so a script has to ask getFullScreen whether the mode really
  // changed.
  return Bool(L, true);
}

#else
// Built without the window layer: there is never a main window.
int Bool(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}
int l_movebegin(lua_State*) { return 0; }
int l_moving(lua_State*) { return 0; }
int l_maximize(lua_State*) { return 0; }
int l_minimize(lua_State*) { return 0; }
int l_restore(lua_State*) { return 0; }
int l_close(lua_State*) { return 0; }
int l_bringtotop(lua_State*) { return 0; }
// These fixed answers match what the other build gives when it has no main window, so scripts
// behave alike in both.
int l_showTitle(lua_State* L) { return Bool(L, false); }
int l_isShowTitle(lua_State* L) { return Bool(L, true); }
int l_showOption(lua_State* L) { return Bool(L, false); }
int l_isZoomed(lua_State* L) { return Bool(L, false); }
int l_getFullScreen(lua_State* L) { return Bool(L, false); }
int l_setFullScreen(lua_State* L) { return Bool(L, true); }
#endif

const luaL_Reg kFunctions[] = {
    {"movebegin", l_movebegin},     {"moving", l_moving},         {"maximize", l_maximize},
    {"minimize", l_minimize},       {"restore", l_restore},       {"close", l_close},
    {"bringtotop", l_bringtotop},   {"showTitle", l_showTitle},   {"isShowTitle", l_isShowTitle},
    {"showOption", l_showOption},   {"isZoomed", l_isZoomed},     {"getFullScreen", l_getFullScreen},
    {"setFullScreen", l_setFullScreen}, {nullptr, nullptr},
};

}  // namespace

int luaopen_baseWindow(lua_State* L) {
  int top = lua_gettop(L);
  luaL_register(L, "baseWindow", kFunctions);
  lua_settop(L, top);
  return 0;
}

}  // namespace tovel_cocos
