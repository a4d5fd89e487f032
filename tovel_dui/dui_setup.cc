#include "tovel_dui/dui_setup.h"

#include "duilib/UIlib.h"

namespace tovel_dui {

void PumpNativeWindows() { DuiLib::PumpMessages(); }

}  // namespace tovel_dui
