#include "tovel_dui/dui_setup.h"

#include "duilib/UIlib.h"

namespace tovel_dui {

void InitDuiResources() {
  std::string folder = DuiLib::CPaintManagerUI::GetInstancePath();
  DuiLib::CPaintManagerUI::SetResourcePath(folder + "skin/");
  DuiLib::CPaintManagerUI::SetResourceZip("skin.zip", false);
}

void PumpNativeWindows() { DuiLib::PumpMessages(); }

}  // namespace tovel_dui
