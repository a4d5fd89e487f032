/*
 * Runs the main window from creation to deletion and turns button clicks, tray events, menu items
 * and the hot key into calls on a shared table of optional hooks. CreateMainWindow records the
 * object and its title first, because InitWindow copies that title to the label and the tray
 * record. Clicks arrive through Notify, while menu, tray and hot key messages arrive through
 * HandleCustomMessage. OnFinalMessage ends the life of the object: it releases what InitWindow set
 * up and then deletes it. The hooks, the main window pointer and its handle are file-level state
 * without locking.
 */
#include "tovel_dui/base_top_dialog.h"

#include <cstdio>

#include "tovel_dui/cocos_wnd.h"
#include "tovel_dui/msg_box.h"
#if defined(TOVEL_DUI_WITH_CAST)
#include "tovel_dui/main_window_cast.h"
#endif

namespace tovel_dui {

using namespace DuiLib;

namespace {

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kMenuCommand = WM_USER + 3;
constexpr UINT kMouseRightUp = 0x205;
constexpr UINT kMouseLeftDoubleClick = 0x203;
constexpr size_t kTrayTipChars = 127;
constexpr int kPlayerHotKeyId = 0x3001;  // Alt+P
constexpr UINT kVirtualKeyP = 0x50;

// Shared by all instances. Each member may be empty, and calling an empty std::function throws, so
// every use tests it first.
MainWindowHooks g_hooks;
BaseTopDialog* g_main_window = nullptr;
// Kept apart from the object pointer: InitWindow claims it for the first window to get there, and
// OnFinalMessage clears it only when that same window goes.
HWND g_main_hwnd = nullptr;
RECT g_saved_window_rect;  // for leaving full screen
std::string g_pending_title;

// A key without a translation is returned as it is, so a missing text shows up as its key and not
// as an empty label.
std::string Localized(const std::string& key) {
  std::string text;
  return CPaintManagerUI::LookupText(key, &text) ? text : key;
}

// The browser page placeholder: the shell replaces it with the browser control.
class BrowserPlaceholderUI : public CControlUI {
 public:
  BrowserPlaceholderUI() { bk_color_ = 0xFFF4F6F8u; }
  std::string GetClass() const override { return "Chrome"; }
};

}  // namespace

BaseTopDialog::BaseTopDialog() {
  // The window shadow (size 4, offset 0/2, sharpness 8, darkness 100) is left to
  // the window manager here.
}

// Clears the pointer only when it refers to this object, so deleting another instance leaves the
// main window registered.
BaseTopDialog::~BaseTopDialog() {
  if (g_main_window == this) g_main_window = nullptr;
}

void BaseTopDialog::SetHooks(MainWindowHooks hooks) { g_hooks = std::move(hooks); }
const MainWindowHooks& BaseTopDialog::Hooks() { return g_hooks; }
BaseTopDialog* BaseTopDialog::MainWindow() { return g_main_window; }
void BaseTopDialog::SetMainWindow(BaseTopDialog* window) { g_main_window = window; }
HWND BaseTopDialog::MainWindowHandle() { return g_main_hwnd; }
void BaseTopDialog::SetMainWindowHandle(HWND hwnd) { g_main_hwnd = hwnd; }

// Works through the registered main window and does nothing visible without one. Before the window
// has a handle only title_ is stored, and InitWindow later passes it on to the label and the tray
// tip.
void BaseTopDialog::SetTitle(const char* title) {
  std::string text = title ? title : "";
  g_pending_title = text;
  BaseTopDialog* w = g_main_window;
  if (!w) return;
  w->title_ = text;
  if (!w->m_hWnd) return;
  SetWindowText(w->m_hWnd, text);
  if (CControlUI* label = w->FindControl("title")) label->SetText(text);
  // The tip is cut to its first 127 bytes: a title of 200 bytes loses the last 73, a shorter one
  // is kept whole.
  if (w->tray_added_) w->tray_tip_ = text.substr(0, kTrayTipChars);
}

// Also true while no handle is recorded, which is how the first window passes this test in
// InitWindow before it claims the handle.
bool BaseTopDialog::IsProcessMainWindow() const { return !g_main_hwnd || g_main_hwnd == m_hWnd; }

CControlUI* BaseTopDialog::CreateControl(const std::string& class_name) {
  if (class_name == "Cocos") {
    auto* control = new CocosWnd();
    CocosWnd::SetInstance(control);
    return control;
  }
  if (class_name == "Chrome") {
    // The hook may be unset or return null; both cases end at the placeholder, so a "Chrome"
    // element always gets a control.
    if (g_hooks.create_browser_control)
      if (CControlUI* control = g_hooks.create_browser_control()) return control;
    return new BrowserPlaceholderUI();
  }
  return nullptr;
}

void BaseTopDialog::InitWindow() {
  // Layouts are drawn at 96 dpi here; nothing to scale.
  full_screen_ = 0;
  // A title given before creation wins; the window's own text is used only when none was set.
  if (title_.empty()) title_ = GetWindowText(m_hWnd);
  if (CControlUI* label = FindControl("title")) label->SetText(title_);
  if (IsProcessMainWindow()) {
    AddTrayIcon(title_);
    g_main_hwnd = m_hWnd;
  }
  // Casting to a renderer needs the share button; without it nothing is set up.
  share_button_ = FindControl("sharebtn");
#if defined(TOVEL_DUI_WITH_CAST)
  if (share_button_) MainWindowCast::Start(m_hWnd);
#endif
  // Without the hook the button is hidden, the same as when recording is disabled.
  if (CControlUI* record = FindControl("record"))
    record->SetVisible(g_hooks.record_enabled ? g_hooks.record_enabled() : false);
  // Alt+P opens the player from anywhere on the desktop; a key another program
  // holds only leaves the player to its button.
  if (RegisterHotKey(m_hWnd, kPlayerHotKeyId, MOD_ALT, kVirtualKeyP))
    hot_key_id_ = kPlayerHotKeyId;
  else
    Log(rtc::LS_WARNING, "the hot key Alt+P could not be registered");
  // Stays null when the layout has no such control or it is of another type, so callers of
  // GetPageTab must test for null.
  page_tab_ = dynamic_cast<CTabLayoutUI*>(FindControl("page_tab"));
}

void BaseTopDialog::Notify(TNotifyUI& msg) {
  if (msg.sType == "click" && msg.pSender) {
    const std::string& name = msg.pSender->GetName();
    if (name == "menubtn") {
      // The menu opens at the button's lower left corner. Control positions are relative to the
      // window, so the point is converted to screen coordinates first.
      RECT rc = msg.pSender->GetPos();
      POINT pt{rc.left, rc.bottom};
      ClientToScreen(m_hWnd, &pt);
      ShowMenu(eMenuAlignment_Left | eMenuAlignment_Top, pt.x, pt.y);
    } else if (name == "sharebtn") {
#if defined(TOVEL_DUI_WITH_CAST)
      RECT rc = msg.pSender->GetPos();
      POINT pt{rc.left, rc.bottom};
      ClientToScreen(m_hWnd, &pt);
      MainWindowCast::ShowMenu(m_hWnd, pt.x, pt.y);
#endif
    } else if (name == "settingbtn") {
      ShowDeviceSettingDlg();
    } else if (name == "callbtn") {
      if (g_hooks.toggle_test_room) g_hooks.toggle_test_room();
    } else if (name == "record") {
      ToggleRecord(msg.pSender);
    } else if (name == "caputreTest") {
      if (g_hooks.toggle_capture_test) g_hooks.toggle_capture_test();
    } else if (name == "player") {
      ShowPlayer();
    }
  }
  // The base class gets every notification, including the clicks handled above.
  WindowImplBase::Notify(msg);
}

void BaseTopDialog::ShowMenu(int alignment, int x, int y) {
  std::string lang = g_hooks.lang_id ? g_hooks.lang_id() : std::string();
  char name[128];
  std::snprintf(name, sizeof(name), "menu_%s.xml", lang.c_str());
  // Language "en" tries "menu_en.xml" first. Without the language hook the name is "menu_.xml",
  // and if that resource does not exist "menu.xml" is used.
  std::string layout = CPaintManagerUI::HasResourceFile(name) ? name : "menu.xml";
  if (!CMenuWnd::CreateMenu(layout, {x, y}, &m_PaintManager, alignment))
    Log(rtc::LS_ERROR, "the menu " + layout + " cannot be shown");
}

void BaseTopDialog::OnMenuCommand(const std::string& name) {
  if (name == "tray_menu_setting") {
    ShowDeviceSettingDlg();
  } else if (name == "tray_menu_about") {
    if (IsIconic(m_hWnd)) ::DuiLib::ShowWindow(m_hWnd, SW_RESTORE);
    std::string version = g_hooks.app_version ? g_hooks.app_version() : std::string();
    std::string title = title_ + " " + version;
    auto* box = new MsgBox(title.c_str(), TOVEL_BUILD_ID, false);
    box->AddButton(Localized("ok"), 1);
    box->Show(g_main_hwnd ? g_main_hwnd : m_hWnd, 0);
  } else if (name == "tray_menu_quit") {
    // The handle is copied because the hook may destroy the window, and OnFinalMessage then
    // deletes this object. After the hook only the local copy may be used.
    HWND hwnd = m_hWnd;
    if (g_hooks.request_quit) g_hooks.request_quit();
    // If the window survived the hook, it is closed by message. OnClose then calls request_quit
    // again for the main window, so the hook must accept repeated calls.
    if (IsWindow(hwnd)) ::DuiLib::PostMessage(hwnd, WM_CLOSE, 1, 0);
  }
}

// Only messages marked as handled stop here. Tray and hot key messages are acted on but leave
// handled false.
LRESULT BaseTopDialog::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  handled = false;
  if (msg == kMenuCommand) {
    // wParam is the layer's token for the item name; anything else carries nothing.
    std::string name;
    if (TakeMessageText(wparam, &name)) OnMenuCommand(name);
    else Log(rtc::LS_WARNING, "a menu message without a menu item was ignored");
    handled = true;
    return 0;
  }
  if (msg == kTrayCallback && tray_added_) OnTrayNotify(lparam);
  // hot_key_id_ is zero when registration failed, so this window then ignores hot key messages.
  if (msg == WM_HOTKEY && hot_key_id_ != 0 && static_cast<int>(wparam) == hot_key_id_) ShowPlayer();
#if defined(TOVEL_DUI_WITH_CAST)
  if (msg == WM_COMMAND && share_button_) MainWindowCast::OnCommand(m_hWnd, LOWORD(wparam));
  if (msg == MainWindowCast::kDeviceListChanged) {
    MainWindowCast::OnDeviceListChanged();
    handled = true;
  }
#endif
  return 0;
}

LRESULT BaseTopDialog::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
  if (IsProcessMainWindow() && g_hooks.request_quit) g_hooks.request_quit();
  handled = false;  // the default handling destroys the window
  return 0;
}

// The order matters: the hot key and the cleanup hook are dealt with while the object still
// exists, and the deletion comes last. Nothing may touch a member after it; the destructor then
// clears the main window pointer.
void BaseTopDialog::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  if (hot_key_id_ != 0) UnregisterHotKey(hwnd, hot_key_id_);
  hot_key_id_ = 0;
#if defined(TOVEL_DUI_WITH_CAST)
  if (share_button_) MainWindowCast::Stop();
#endif
  Cleanup();
  if (g_main_hwnd == hwnd) g_main_hwnd = nullptr;
  delete this;
}

void BaseTopDialog::Cleanup() {
  if (g_hooks.cleanup) g_hooks.cleanup();
  RemoveTrayIcon();
}

void BaseTopDialog::AddTrayIcon(const std::string& tip) {
  // A second call keeps the first tip; later changes come through SetTitle.
  if (tray_added_) return;
  // No system tray protocol is spoken here; the record keeps the tip and the
  // callback still reaches the window through WM_USER + 1.
  tray_added_ = true;
  tray_tip_ = tip.substr(0, kTrayTipChars);
}

void BaseTopDialog::RemoveTrayIcon() {
  tray_added_ = false;
  tray_tip_.clear();
}

// lparam carries the mouse message: 0x205 opens the menu at the cursor, 0x203 shows the window
// again, and other values are ignored.
void BaseTopDialog::OnTrayNotify(LPARAM lparam) {
  if (static_cast<UINT>(lparam) == kMouseRightUp) {
    POINT pt;
    GetCursorPos(&pt);
    ShowMenu(eMenuAlignment_Right | eMenuAlignment_Bottom, pt.x, pt.y);
  } else if (static_cast<UINT>(lparam) == kMouseLeftDoubleClick) {
    if (IsWindow(m_hWnd)) ::DuiLib::ShowWindow(m_hWnd, SW_SHOWNORMAL);
  }
}

void BaseTopDialog::ShowDeviceSettingDlg() {
  // A minimised window is restored before the hook opens the dialog.
  if (IsIconic(m_hWnd)) ::DuiLib::ShowWindow(m_hWnd, SW_RESTORE);
  if (g_hooks.show_device_settings) g_hooks.show_device_settings();
}

void BaseTopDialog::ShowPlayer() {
  if (IsIconic(m_hWnd)) ::DuiLib::ShowWindow(m_hWnd, SW_RESTORE);
  if (g_hooks.show_player) g_hooks.show_player();
}

void BaseTopDialog::ToggleRecord(CControlUI* button) {
  if (g_hooks.toggle_record) g_hooks.toggle_record(button);
}

bool BaseTopDialog::ShowTitleBar(bool show) {
  CControlUI* bar = FindControl("titleBar");
  if (!bar) return false;
  // Leaving early when nothing changes protects saved_caption_: hiding twice would otherwise save
  // the empty rectangle over the real one, and the window would have no caption area after showing
  // the bar.
  if (bar->IsVisible() == show) return true;
  if (show) {
    m_PaintManager.SetCaptionRect(saved_caption_);
  } else {
    saved_caption_ = m_PaintManager.GetCaptionRect();
    // An empty caption rectangle goes with the hidden bar, so its former area no longer counts as
    // caption.
    m_PaintManager.SetCaptionRect({});
  }
  bar->SetVisible(show);
  return true;
}

void BaseTopDialog::SetFullScreen(bool on) {
  BaseTopDialog* w = g_main_window;
  // Repeated calls with the same value stop here; a second "on" would overwrite the saved
  // rectangle and style with the full screen ones.
  if (!w || !w->m_hWnd || (w->full_screen_ != 0) == on) return;
  w->full_screen_ = on ? 1 : 0;
  HWND hwnd = w->m_hWnd;
  CControlUI* bar = w->FindControl("titleBar");
  if (on) {
    if (bar && bar->IsVisible()) {
      w->saved_caption_ = w->m_PaintManager.GetCaptionRect();
      w->m_PaintManager.SetCaptionRect({});
      bar->SetVisible(false);
    }
    // Rectangle and style must be read before the two calls below change them. On a 1920 by 1080
    // screen the window then becomes 1919 by 1079.
    GetWindowRect(hwnd, &g_saved_window_rect);
    w->saved_style_ = GetWindowStyle(hwnd);
    SetWindowStyle(hwnd, WS_POPUP | WS_VISIBLE);
    // One pixel short of the screen in each direction, as the design has it.
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1,
                 SWP_SHOWWINDOW);
  } else {
    if (bar && !bar->IsVisible()) {
      w->m_PaintManager.SetCaptionRect(w->saved_caption_);
      bar->SetVisible(true);
    }
    // The style and the rectangle saved on entry are put back together, and the window leaves the
    // topmost group.
    SetWindowStyle(hwnd, w->saved_style_);
    const RECT& r = g_saved_window_rect;
    SetWindowPos(hwnd, HWND_NOTOPMOST, r.left, r.top, r.Width(), r.Height(), SWP_SHOWWINDOW);
  }
  w->m_PaintManager.NeedUpdate();
}

BaseTopDialog* CreateMainWindow(const std::string& title) {
  auto* window = new BaseTopDialog();
  // Must come before SetTitle, which reaches the window only through this pointer, and before
  // Create, so that the title is in place when the window is set up.
  BaseTopDialog::SetMainWindow(window);
  window->SetSkinFile("admin_room.xml");
  BaseTopDialog::SetTitle(title.c_str());
  constexpr DWORD kStyle = 0x10CF0000u;    // visible, overlapped window
  constexpr DWORD kExStyle = 0x00060000u;  // app window, static edge
  if (!window->Create(nullptr, title, kStyle, kExStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT)) {
    Log(rtc::LS_ERROR, "the main window cannot be created");
    // Unregistered before deletion, so the static functions do not see a window that failed to
    // open.
    BaseTopDialog::SetMainWindow(nullptr);
    delete window;
    return nullptr;
  }
  window->CenterWindow();
  HWND hwnd = window->GetHWND();
  if (IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOWNORMAL);
  BaseTopDialog::SetMainWindowHandle(hwnd);
  ::DuiLib::PostMessage(hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  // The caller must not delete the result: once created, the window deletes itself in
  // OnFinalMessage.
  return window;
}

}  // namespace tovel_dui
