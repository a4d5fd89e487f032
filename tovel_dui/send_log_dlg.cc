/*
 * Turns a click on the send button into a log upload on a detached thread and shows its outcome.
 * The thread holds only the window handle and posts the result code back, so the controls are
 * touched on the window's thread alone. Code 0 closes the dialog with 1; another code lets the
 * user try again. The count of running uploads is atomic because both threads change it.
 */
#include "tovel_dui/send_log_dlg.h"

#include <atomic>
#include <thread>

#include "lang.h"
#include "log_upload.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/msg_box.h"
#include "webrtc/base/logging.h"

namespace tovel_dui {

using namespace DuiLib;

namespace {

constexpr int kResultBoxSeconds = 3;
constexpr size_t kTitleChars = 260;

std::atomic<int> g_running_uploads{0};

void SetLocalizedText(CControlUI* control, const char* key) {
  if (control) control->SetText(GetLocalizedString(key));
}

}  // namespace

int SendLogDlg::RunningUploads() { return g_running_uploads.load(); }

void SendLogDlg::InitWindow() {
  SetLocalizedText(FindControl("title"), "LOG_DETAIL");
  SetLocalizedText(FindControl("sendLog"), "SEND");
}

void SendLogDlg::Notify(TNotifyUI& msg) {
  if (msg.sType == "click" && msg.pSender && msg.pSender->GetName() == "sendLog") {
    // The reason reaches the makers through the log file that the upload packs.
    if (CControlUI* reason = FindControl("edReason"))
      LOG(LS_INFO) << "SendLog reason " << reason->GetText();
    // Stays disabled until the result arrives, so one dialog runs one upload at a time.
    msg.pSender->SetEnabled(false);
    HWND hwnd = m_hWnd;
    // Raised before the thread starts, so that RunningUploads counts an upload about to begin; it
    // is lowered only after the result is posted.
    ++g_running_uploads;
    // Only the handle crosses: a closed dialog's result is dropped by PostMessage.
    std::thread([hwnd] {
      int code = UploadLogArchive();
      DuiLib::PostMessage(hwnd, WM_SEND_LOG_DONE, static_cast<WPARAM>(code), 0);
      --g_running_uploads;
    }).detach();
  }
  WindowImplBase::Notify(msg);
}

LRESULT SendLogDlg::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  handled = false;
  if (msg != WM_SEND_LOG_DONE) return 0;
  const int code = static_cast<int>(wparam);
  // ShowResult asks the dialog's window for its owner, so it is called while that window still
  // exists.
  ShowResult(code);
  if (code != 0) {
    if (CControlUI* send = FindControl("sendLog")) send->SetEnabled(true);
  } else {
    PostMessage(WM_CLOSE, 1, 0);
  }
  return 0;
}

void SendLogDlg::ShowResult(int code) {
  std::string title = GetWindowText(BaseTopDialog::MainWindowHandle());
  if (title.size() > kTitleChars) title.resize(kTitleChars);
  const std::string text =
      code == 0 ? GetLocalizedString("SEND_LOG_OK") : FormatLocalized("SEND_LOG_ERROR", {std::to_string(code)});
  auto* box = new MsgBox(title.c_str(), text.c_str(), false);  // deletes itself
  box->AddButton(GetLocalizedString("ok"), 1);
  box->Show(m_hWnd ? GetWindowOwner(m_hWnd) : nullptr, kResultBoxSeconds);
}

// The dialog can live on the stack because ShowModal returns only once it has closed. A result of
// 0 also stands for a window that could not be created.
int RunSendLogDialog(HWND owner) {
  SendLogDlg dlg;
  if (!dlg.CreateDuiWindow(owner, "SendLogDlg", WS_POPUPWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME,
                  0)) {
    Log(rtc::LS_ERROR, "the log-sending dialog cannot be created");
    return 0;
  }
  dlg.CenterWindow();
  return static_cast<int>(dlg.ShowModal());
}

}  // namespace tovel_dui
