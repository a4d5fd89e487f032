#include "tovel_dui/single_instance.h"

#include <cstdlib>
#include <cstring>

#include "duilib/UIlib.h"
#include "tovel_dui/msg_box.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {

bool NonInteractive() {
  const char* v = std::getenv("TOVEL_NONINTERACTIVE");
  return v && std::strcmp(v, "1") == 0;
}

// The stand-in for the system's warning box: the program's own box under its own
// window class.
class NoticeBox : public MsgBox {
 public:
  using MsgBox::MsgBox;

 protected:
  const char* GetWindowClassName() const override { return "tovel_msgbox"; }
};

}  // namespace

bool ActivateRunningInstance(const std::string& title, const std::string& caption) {
  if (!FindRegisteredWindow("tovel_wnd", title)) return false;
  std::string text;
  if (!CPaintManagerUI::LookupText("APP_ALREADY_EXISTS", &text)) text = "APP_ALREADY_EXISTS";
  Log(3, caption + ": " + text);
  if (!NonInteractive()) {
    NoticeBox box(caption.c_str(), text.c_str(), true);
    std::string ok;
    box.AddButton(CPaintManagerUI::LookupText("ok", &ok) ? ok : "OK", 1);
    box.Show(nullptr, 0);
  }
  if (!RequestRaiseWindow("tovel_wnd", title)) Log(3, "the running instance could not be asked to show its window");
  return true;
}

}  // namespace tovel_dui
