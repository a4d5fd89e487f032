// The program's one top-level window (class "tovel_wnd", layout "admin_room.xml"):
// a title bar over the tab layout "page_tab" whose pages hold the lobby page
// (control class "Chrome") and the classroom's engine view (class "Cocos").
#pragma once

#include <functional>
#include <string>

#include "duilib/UIlib.h"

namespace tovel_dui {

// What the window asks of the rest of the program. Each is optional; the shell
// fills them at start-up.
struct MainWindowHooks {
  std::function<void()> request_quit;          // RequestQuit
  std::function<void()> cleanup;               // video names, test room
  std::function<void()> show_device_settings;  // device settings dialog
  std::function<void()> show_player;           // player window
  std::function<void()> toggle_test_room;      // "callbtn"
  std::function<void()> toggle_capture_test;   // "caputreTest"
  std::function<void(DuiLib::CControlUI*)> toggle_record;
  std::function<bool()> record_enabled;        // config.ini App/Record != 0
  std::function<std::string()> app_version;    // GetAppVersion
  std::function<std::string()> lang_id;        // GetLangId
  // The control of class "Chrome" (the lobby browser); a plain control when unset.
  std::function<DuiLib::CControlUI*()> create_browser_control;
};

class BaseTopDialog : public DuiLib::WindowImplBase {
 public:
  BaseTopDialog();
  ~BaseTopDialog() override;

  static void SetHooks(MainWindowHooks hooks);
  static const MainWindowHooks& Hooks();

  // The process-wide main window and its handle.
  static BaseTopDialog* MainWindow();
  static void SetMainWindow(BaseTopDialog* window);
  static DuiLib::HWND MainWindowHandle();
  static void SetMainWindowHandle(DuiLib::HWND hwnd);

  // Sets the main window's title (null clears it); before creation it is the title
  // the window is created with, afterwards the window, tray tip and "title" follow.
  static void SetTitle(const char* title);
  const std::string& GetTitle() const { return title_; }
  void SetSkinFile(const std::string& file) { skin_file_ = file; }

  static void SetFullScreen(bool on);
  bool IsFullScreen() const { return full_screen_ != 0; }
  bool ShowTitleBar(bool show);
  void ShowDeviceSettingDlg();
  void ShowPlayer();
  void ToggleRecord(DuiLib::CControlUI* button);
  void Cleanup();
  // Opens the menu layout of the UI language ("menu_<lang>.xml", else "menu.xml").
  void ShowMenu(int alignment, int x, int y);
  virtual void OnMenuCommand(const std::string& name);

  DuiLib::CTabLayoutUI* GetPageTab() const { return page_tab_; }
  bool HasTrayIcon() const { return tray_added_; }

  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  DuiLib::CControlUI* CreateControl(const std::string& class_name) override;

 protected:
  const char* GetWindowClassName() const override { return "tovel_wnd"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return skin_file_; }
  void OnFinalMessage(DuiLib::HWND hwnd) override;
  DuiLib::LRESULT OnClose(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam, bool& handled) override;
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                      bool& handled) override;

 private:
  bool IsProcessMainWindow() const;
  void AddTrayIcon(const std::string& tip);
  void RemoveTrayIcon();
  void OnTrayNotify(DuiLib::LPARAM lparam);

  std::string skin_file_ = "admin_room.xml";
  std::string title_;
  DuiLib::CControlUI* share_button_ = nullptr;
  DuiLib::CTabLayoutUI* page_tab_ = nullptr;
  bool tray_added_ = false;
  std::string tray_tip_;
  uint8_t full_screen_ = 0;
  int hot_key_id_ = 0;
  DuiLib::DWORD saved_style_ = 0;
  DuiLib::RECT saved_caption_;
};

// Start-up's creation of the main window: built, titled, created visible with the
// main window's styles, centred, shown, recorded as the main window, then asked to
// maximise once the loop runs. Null (nothing left behind) when it cannot be created.
BaseTopDialog* CreateMainWindow(const std::string& title);

}  // namespace tovel_dui
