/*
 * Looks for a window of class "tovel_wnd" with the given title and, when one exists, shows the
 * warning before asking that instance to raise its window.
 */
#include "tovel_dui/single_instance.h"

#include "duilib/UIlib.h"
#include "tovel_dui/shell_bridge.h"

namespace tovel_dui {

using namespace DuiLib;

bool ActivateRunningInstance(const std::string& title, const std::string& caption) {
  if (!FindRunningInstance("tovel_wnd", title)) return false;
  std::string text;
  if (!CPaintManagerUI::LookupText("APP_ALREADY_EXISTS", &text)) text = "APP_ALREADY_EXISTS";
  ShowAlreadyRunning(text, caption);
  RaiseRunningInstance("tovel_wnd", title);
  return true;
}

}  // namespace tovel_dui
