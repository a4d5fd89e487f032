// The log-sending dialog in a real window, against a log-collection service on
// loopback: the reason reaches the log, a refused upload shows its code and lets the
// user try again, a successful one closes the dialog, and closing while an upload
// runs leaves the upload to finish on its own.
#include "tovel_dui/send_log_dlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client_mode.h"
#include "dui_test_support.h"
#include "lang.h"
#include "ini.h"
#include "launcher_test_support.h"
#include "log_upload.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "test_util.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/msg_box.h"
#include "zip_archive.h"

using namespace DuiLib;
using namespace tovel_dui;
using dui_test::ClickControl;
using dui_test::PumpUntil;

namespace {

constexpr char kPath[] = "/customers/saveLog/app";

class SendLogDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ASSERT_TRUE(CreateFolders(GetWritablePath()));
    SetClientType(ClientTypeFromName("student"));
    ASSERT_TRUE(LangIni().Load((std::string(TOVEL_BIN_DIR) + "/lang.ini").c_str()));
    SetLangId("en");
    // Logging is set up once per process: its folder outlives each test's home.
    static shell_test::TempDir log_home;
    if (GetLogFolder().empty()) {
      const std::string logs = log_home / "Log/";
      ASSERT_TRUE(CreateFolders(logs));
      InitLog(logs.c_str(), rtc::LS_INFO, 8);
    }
    CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin");
    CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
    service_.server().Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        archives_.push_back(req.get_file_value("ufile01").content);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      res.status = status_;
    });
    ASSERT_TRUE(service_.Start());
    SetLogUploadUrl(service_.url() + kPath);
  }
  void TearDown() override {
    Release();
    // A detached upload may still be on its way: it finishes before the service stops.
    EXPECT_TRUE(PumpUntil([] { return SendLogDlg::RunningUploads() == 0; }, 6000));
    while (HWND box = FindWindow("MsgBox", "msgbox")) DestroyWindow(box);
    PumpMessages();
    ResetClientModeForTest();
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return archives_.size();
  }

  // Opens the dialog (its own modal loop runs in `steps`), types `reason`, clicks "sendLog".
  SendLogDlg* OpenAndSend(const std::string& reason) {
    HWND hwnd = FindWindow("tovel_msgbox", "SendLogDlg");
    auto* dlg = dynamic_cast<SendLogDlg*>(CWindowWnd::FromHandle(hwnd));
    if (!dlg) return nullptr;
    UpdateWindow(hwnd);
    dlg->FindControl("edReason")->SetText(reason);
    ClickControl(hwnd, dlg->FindControl("sendLog"));
    return dlg;
  }

  std::string BoxText() {
    auto* box = dynamic_cast<MsgBox*>(CWindowWnd::FromHandle(FindWindow("MsgBox", "msgbox")));
    return box ? box->FindControl("text")->GetText() : std::string();
  }

  shell_test::SavedEnvironment saved_env_{{"XDG_DATA_HOME", "XDG_CONFIG_HOME"}};
  shell_test::TempDir home_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> archives_;
  bool held_ = false;
  std::atomic<int> status_{404};
  launcher_test::LoopbackServer service_{false};  // stops first: its handler uses the members above
};

TEST_F(SendLogDlgTest, RefusedUploadShowsItsCodeAndTheButtonComesBackThenSuccessCloses) {
  enum { kOpen, kRefused, kRetry, kClosed } step = kOpen;
  SendLogDlg* dlg = nullptr;
  std::string refused_text, ok_text;
  int hook = AddModalIdleHook([&] {
    if (step == kOpen && (dlg = OpenAndSend("the picture froze"))) {
      EXPECT_FALSE(dlg->FindControl("sendLog")->IsEnabled());
      step = kRefused;
    } else if (step == kRefused && dlg->FindControl("sendLog")->IsEnabled()) {
      refused_text = BoxText();
      DestroyWindow(FindWindow("MsgBox", "msgbox"));
      dui_test::SaveArtifact([&] {
        Image image;
        CaptureWindowNow(dlg->GetHWND(), &image);
        return image;
      }(), "send_log_dlg.png");
      EXPECT_EQ(GetLocalizedString("LOG_DETAIL"), dlg->FindControl("title")->GetText());
      status_ = 201;
      ClickControl(dlg->GetHWND(), dlg->FindControl("sendLog"));
      step = kRetry;
    }
  });
  EXPECT_EQ(RunSendLogDialog(nullptr), 1) << "closed by the successful upload";
  RemoveModalIdleHook(hook);
  ok_text = BoxText();
  EXPECT_EQ(step, kRetry);
  EXPECT_EQ(refused_text, "The logs could not be sent (error 3).");
  EXPECT_EQ(ok_text, GetLocalizedString("SEND_LOG_OK")) << "the result box outlives the dialog";
  EXPECT_EQ(Received(), 2u);
  // The reason is in a log file of the packed folder.
  shell_test::TempDir unpack;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shell_test::WriteFile(unpack / "got.zip", archives_.back());
  }
  std::string why;
  ASSERT_GT(launcher::ZipArchive::UnpackAll(unpack / "got.zip", unpack / "out", &why), 0) << why;
  std::string logs;
  for (const std::string& name : shell_test::ListFolder(unpack / "out"))
    logs += shell_test::ReadFile(unpack / "out" + "/" + name);
  EXPECT_NE(logs.find("SendLog reason the picture froze"), std::string::npos);
}

TEST_F(SendLogDlgTest, ClosingWhileTheUploadRunsDropsItsLateResult) {
  held_ = true;
  status_ = 201;
  bool closed = false;
  int hook = AddModalIdleHook([&] {
    if (closed) return;
    SendLogDlg* dlg = OpenAndSend("");
    if (!dlg) return;
    closed = true;
    PostMessage(dlg->GetHWND(), WM_CLOSE, 0, 0);
    // The upload reaches the service; the dialog closes before the answer comes.
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !archives_.empty(); }));
  });
  EXPECT_EQ(RunSendLogDialog(nullptr), 0);
  RemoveModalIdleHook(hook);
  EXPECT_EQ(SendLogDlg::RunningUploads(), 1);
  Release();
  ASSERT_TRUE(PumpUntil([] { return SendLogDlg::RunningUploads() == 0; }, 6000));
  PumpMessages();
  EXPECT_EQ(FindWindow("MsgBox", "msgbox"), nullptr) << "no window was left for the result";
}

}  // namespace
