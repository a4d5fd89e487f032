#include "tovel_dui/dui_setup.h"

#include "base/CCDirector.h"
#include "duilib/UIlib.h"
#include "tovel_dui/cocos_wnd.h"

namespace tovel_dui {

void PumpNativeWindows() {
  // A window message may have run script code that changed the scene; a video window's
  // new picture changes only the overlay (the host asks for that frame itself).
  const int overlay_before = CocosWnd::OverlayMessages();
  const int dispatched = DuiLib::PumpMessages();
  if (dispatched > CocosWnd::OverlayMessages() - overlay_before) cocos2d::Director::getInstance()->requestRedraw();
}

double NativeWindowsSecondsUntilWork() { return DuiLib::SecondsUntilWork(); }

}  // namespace tovel_dui
