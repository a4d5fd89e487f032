// Popup menus built from a layout: a "Menu" element holding "MenuElement" items.
// The chosen item's name goes to the owner window as WM_USER + 3, through
// PostMessageWithText (the receiver takes it with TakeMessageText(wParam)).
#pragma once

#include <string>

#include "duilib/UICommonControls.h"
#include "duilib/WindowImplBase.h"

namespace DuiLib {

constexpr UINT WM_MENUCLICK = WM_USER + 3;

// Alignment flags of a menu relative to its point.
constexpr int eMenuAlignment_Left = 2;
constexpr int eMenuAlignment_Top = 4;
constexpr int eMenuAlignment_Right = 8;
constexpr int eMenuAlignment_Bottom = 16;

class CMenuElementUI : public CButtonUI {
 public:
  std::string GetClass() const override { return "MenuElement"; }
};

class CMenuWnd : public WindowImplBase {
 public:
  // Builds and shows a menu at a screen point. `owner` receives WM_MENUCLICK; with
  // 2 left / 4 top the point is the menu's top-left corner, 8 right / 16 bottom
  // puts its right / bottom edge there. Null when the layout cannot be built.
  static CMenuWnd* CreateMenu(const std::string& xml, POINT point, CPaintManagerUI* owner, int alignment);

  void Notify(TNotifyUI& msg) override;
  CControlUI* CreateControl(const std::string& class_name) override;

 protected:
  const char* GetWindowClassName() const override { return "MenuWnd"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return xml_; }
  void OnFinalMessage(HWND hwnd) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;

 private:
  std::string xml_;
  HWND owner_ = nullptr;
  bool had_focus_ = false;
};

}  // namespace DuiLib
