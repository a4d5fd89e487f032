// The launcher's only window: starts the update run, shows its progress and errors, lets the
// user restart a failed run by clicking the progress bar and closes once the main program runs.
#ifndef LAUNCHER_LAUNCHER_DLG_H_
#define LAUNCHER_LAUNCHER_DLG_H_

#include <memory>
#include <string>

#include "duilib/UIlib.h"
#include "update_worker.h"

namespace win32 {
class NamedMutex;
}

namespace launcher {

// Title of the launcher window and name of its single-instance lock.
constexpr const char* kLauncherInstanceName = "tovel.luanch";
constexpr const char* kLauncherWindowClass = "tovel_luancher";

// Takes the per-user lock of |name| without waiting. When another process holds it, asks the
// window titled |name| to show itself and returns null.
std::unique_ptr<win32::NamedMutex> ActivateSingleInstance(const std::string& name);

// Chooses the skin: "skin/launcher.zip" or the folder "skin/" beside the launcher, else the
// skin built into the program.
void SelectLauncherSkin();

class LuancherDlg : public DuiLib::WindowImplBase {
 public:
  // Reads the program name; false from |ok| when another instance of it runs (the caller ends).
  explicit LuancherDlg(bool* ok);
  ~LuancherDlg() override;

  const char* GetWindowClassName() const override { return kLauncherWindowClass; }
  void InitWindow() override;
  void OnFinalMessage(DuiLib::HWND hwnd) override;
  DuiLib::LRESULT MessageHandler(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam, bool& handled) override;
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam, bool& handled) override;

  bool run_active() const { return run_active_; }
  int last_error() const { return last_error_; }
  // Set once the window is destroyed; the message loop ends then.
  static bool Finished();

 protected:
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "launcher.xml"; }
  void OnClick(DuiLib::TNotifyUI& msg) override;

 private:
  void RetryUpdate();
  void ShowError(int code, intptr_t value);
  void OnProgressMessage(int percent);
  void ShowNormal();
  void ShowFileMd5();
  void GenerateMd5ForFolder();

  std::string program_;
  int last_error_ = 0;
  // From RetryUpdate until ShowError. The worker thread is detached: it reaches the window
  // only through a poster of its own, so a closed window is never touched.
  bool run_active_ = false;
  DuiLib::CControlUI* output_line_ = nullptr;
  DuiLib::CProgressUI* progress_ = nullptr;
};

}  // namespace launcher

#endif  // LAUNCHER_LAUNCHER_DLG_H_
