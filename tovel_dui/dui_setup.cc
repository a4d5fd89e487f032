#include "tovel_dui/dui_setup.h"

#include "base/CCDirector.h"
#include "duilib/UIlib.h"

namespace tovel_dui {

void PumpNativeWindows() {
  // A window message may have run script code that changed the scene.
  if (DuiLib::PumpMessages()) cocos2d::Director::getInstance()->requestRedraw();
}

double NativeWindowsSecondsUntilWork() { return DuiLib::SecondsUntilWork(); }

}  // namespace tovel_dui
