// Casting the main window to a DLNA renderer: the "sharebtn" menu lists "本地"
// (this computer) and the renderers the casting service found; choosing one sends
// it the address of the window's live stream, choosing "本地" stops it.
#pragma once

#include <string>

#include "duilib/UIlib.h"

namespace tovel_dui {

class MainWindowCast {
 public:
  static constexpr DuiLib::UINT kMenuLocal = 1001;
  static constexpr DuiLib::UINT kMenuFirstDevice = 1002;
  static constexpr DuiLib::UINT kMenuLastDevice = 1009;
  // Posted to the window when the casting service's list changed (any thread).
  static constexpr DuiLib::UINT kDeviceListChanged = DuiLib::WM_USER + 40;

  // Starts the casting service for the window and listens to its device list.
  static void Start(DuiLib::HWND window);
  // Stops listening and releases the service (stopped when its last user goes).
  static void Stop();
  // A new search, then the menu at the screen point.
  static void ShowMenu(DuiLib::HWND window, int x, int y);
  // WM_COMMAND of the menu: 1001 this computer, 1002 to 1009 the renderers in key order.
  static void OnCommand(DuiLib::HWND window, DuiLib::UINT id);
  static void OnDeviceListChanged();
  static void SelectRenderer(DuiLib::HWND window, const std::string& key);
  static const std::string& SelectedRenderer();
  static DuiLib::HMENU Menu();
};

}  // namespace tovel_dui
