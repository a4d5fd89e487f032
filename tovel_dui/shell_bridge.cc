#include "tovel_dui/shell_bridge.h"

#include <cstdlib>
#include <cstring>

#include "duilib/UIlib.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/cocos_wnd.h"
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

void InitUi(const std::string& skin_folder, const std::string& archive) {
  CPaintManagerUI::SetResourcePath(skin_folder);
  CPaintManagerUI::SetResourceZip(archive, false);
}

int RunChoiceBox(const std::string& title, const std::vector<std::pair<std::string, int>>& buttons) {
  if (NonInteractive()) {
    Log(rtc::LS_WARNING, "\"" + title + "\" not asked: nobody to answer (TOVEL_NONINTERACTIVE=1)");
    return 0;
  }
  MsgBox box(title.c_str(), nullptr, true);
  for (auto& [label, result] : buttons) box.AddButton(label, result);
  return box.Show(nullptr, 0);
}

bool FindRunningInstance(const std::string& window_class, const std::string& title) {
  return FindRegisteredWindow(window_class, title);
}

void ShowAlreadyRunning(const std::string& text, const std::string& caption) {
  Log(rtc::LS_WARNING, caption + ": " + text);
  if (NonInteractive()) return;
  NoticeBox box(caption.c_str(), text.c_str(), true);
  std::string ok;
  box.AddButton(CPaintManagerUI::LookupText("ok", &ok) ? ok : "OK", 1);
  box.Show(nullptr, 0);
}

void RaiseRunningInstance(const std::string& window_class, const std::string& title) {
  if (!RequestRaiseWindow(window_class, title))
    Log(rtc::LS_WARNING, "the running instance could not be asked to show its window");
}

int CreateMainWindowForShell(const std::string& title, const std::string& icon_path) {
  BaseTopDialog* window = CreateMainWindow(title);
  if (!window) return 0;
  // The icon of config.ini; a file that is not an image is logged and the desktop's icon stays.
  Image icon;
  if (!icon_path.empty() && LoadIconImage(icon_path, &icon) && SetWindowIcon(window->GetHWND(), icon))
    Log(rtc::LS_INFO, "window icon " + icon_path);
  return 1;
}

bool CleanupMainWindowForQuit() {
  BaseTopDialog* w = BaseTopDialog::MainWindow();
  if (!w) return false;
  w->Cleanup();
  if (HWND hwnd = BaseTopDialog::MainWindowHandle()) ShowWindow(hwnd, SW_HIDE);
  BaseTopDialog::SetMainWindow(nullptr);
  return true;
}

bool CreateViewInMainWindow() {
  CocosWnd* control = CocosWnd::Instance();
  return control && control->CreateGLView();
}

bool SelectMainPage(int page) {
  BaseTopDialog* w = BaseTopDialog::MainWindow();
  CTabLayoutUI* tab = w ? w->GetPageTab() : nullptr;
  if (!tab || !tab->SelectItem(page)) return false;
  // Laid out at once: the engine view on the page gets its size before a class
  // script that runs next asks for it.
  if (DuiLib::CPaintManagerUI* manager = tab->GetManager()) manager->LayoutIfNeeded();
  return true;
}

}  // namespace tovel_dui
