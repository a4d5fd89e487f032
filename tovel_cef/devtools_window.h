// DevTools of a lobby browser in a top-level window of its own: Chromium's DevTools page
// for that browser, drawn like the lobby (a CefWnd). At most one per inspected browser;
// it closes with the inspected browser. Main thread only.
#pragma once

#include <string>

#include "duilib/UIlib.h"
#include "include/cef_browser.h"

namespace tovel_cef {

class DevToolsWindow : public DuiLib::WindowImplBase {
 public:
  // Opens the window for `inspected`, or raises the one it has. False (logged) when the
  // browser serves no DevTools (the setting is off) or the window cannot be made.
  static bool Show(CefRefPtr<CefBrowser> inspected);
  // Closes the window of the browser `inspected_id`, if it has one, before returning.
  static void CloseFor(int inspected_id);

  DuiLib::CControlUI* CreateControl(const std::string& class_name) override;
  void InitWindow() override;

 protected:
  const char* GetWindowClassName() const override { return "DevTools"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "devtools.xml"; }
  void OnFinalMessage(DuiLib::HWND hwnd) override;

 private:
  DevToolsWindow(int inspected_id, std::string url) : inspected_id_(inspected_id), url_(std::move(url)) {}
  ~DevToolsWindow() override = default;

  int inspected_id_;
  std::string url_;
  class CefWnd* page_ = nullptr;
};

}  // namespace tovel_cef
