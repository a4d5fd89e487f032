#include "tovel_dui/client_mode_box.h"

#include <cstdlib>
#include <cstring>

#include "duilib/UIlib.h"
#include "tovel_dui/msg_box.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {
std::string Localized(const std::string& key) {
  std::string text;
  return CPaintManagerUI::LookupText(key, &text) ? text : key;
}
}  // namespace

int RunClientModeBox(const std::vector<std::pair<std::string, int>>& modes) {
  const char* env = std::getenv("TOVEL_NONINTERACTIVE");
  if (env && std::strcmp(env, "1") == 0) {
    Log(3, "no client mode chosen and no one to ask (TOVEL_NONINTERACTIVE=1)");
    return 0;
  }
  std::string title = Localized("CHOOSE_CLIMODE");
  MsgBox box(title.c_str(), nullptr, true);
  for (auto& [name, number] : modes) box.AddButton(Localized(name), number);
  return box.Show(nullptr, 0);
}

}  // namespace tovel_dui
