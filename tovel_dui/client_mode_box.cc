/*
 * Builds one button per mode, with the localised name as label (the name itself when no
 * translation exists) and the unchanged number as result, and returns whatever RunChoiceBox gives.
 */
#include "tovel_dui/client_mode_box.h"

#include "duilib/UIlib.h"
#include "tovel_dui/shell_bridge.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {
std::string Localized(const std::string& key) {
  std::string text;
  return CPaintManagerUI::LookupText(key, &text) ? text : key;
}
}  // namespace

int RunClientModeBox(const std::vector<std::pair<std::string, int>>& modes) {
  std::vector<std::pair<std::string, int>> buttons;
  for (auto& [name, number] : modes) buttons.emplace_back(Localized(name), number);
  return RunChoiceBox(Localized("CHOOSE_CLIMODE"), buttons);
}

}  // namespace tovel_dui
