// The small dialog in which a user describes a problem and sends the logs: the reason
// goes into the log, the log folder is packed and uploaded on a worker thread, and the
// outcome is shown in a message box that closes itself after three seconds.
#pragma once

#include <string>

#include "duilib/UIlib.h"

namespace tovel_dui {

// Posted by the upload thread; wParam is the result code of UploadLogArchive.
constexpr DuiLib::UINT WM_SEND_LOG_DONE = DuiLib::WM_USER + 10;

class SendLogDlg : public DuiLib::WindowImplBase {
 public:
  SendLogDlg() = default;
  ~SendLogDlg() override = default;

  // The outcome box: owned by the dialog's owner, so that it outlives the dialog.
  void ShowResult(int code);
  // Upload threads still running (closing the dialog does not stop them).
  static int RunningUploads();

  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;

 protected:
  const char* GetWindowClassName() const override { return "tovel_msgbox"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "log_reason.xml"; }
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                      bool& handled) override;
};

// The opener's part: the dialog as a popup owned by `owner`, centred and run modally.
// Returns the result it was closed with (1 after a successful upload).
int RunSendLogDialog(DuiLib::HWND owner);

}  // namespace tovel_dui
