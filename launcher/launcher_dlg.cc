/*
 * Drives the launcher's window: picks its skin, starts the update worker on a detached thread and
 * shows what the worker reports. The worker gets only a poster and the program name; its reports
 * arrive as window messages, which HandleCustomMessage turns into text and progress on the
 * window's own thread. run_active_ admits one worker at a time: RetryUpdate sets it and ShowError
 * clears it, so a click can try again after an error. A report that the main program started
 * closes the window, and the dialog then deletes itself.
 */
#include "launcher_dlg.h"

#include <thread>

#include "install_check.h"
#include "launcher_util.h"
#include "win32/named_mutex.h"
#include "win32/window_registry.h"

// The built-in skin archive, compiled into the program.
extern const unsigned char kLauncherSkinZip[];
extern const unsigned long kLauncherSkinZipSize;

namespace launcher {

namespace {

constexpr DuiLib::UINT kWmNcLButtonDblClk = 0x00A3;
// Kept outside the dialog because it is set just before the object is deleted and has to be
// readable afterwards.
bool g_finished = false;

// Posts the worker's reports to a window by handle; a closed window drops them.
class WindowPoster : public UpdateSink {
 public:
  explicit WindowPoster(DuiLib::HWND hwnd) : hwnd_(hwnd) {}
  void Post(unsigned msg, intptr_t wparam, intptr_t lparam) override {
    DuiLib::PostMessage(hwnd_, msg, static_cast<DuiLib::WPARAM>(wparam), static_cast<DuiLib::LPARAM>(lparam));
  }

 private:
  DuiLib::HWND hwnd_;
};

}  // namespace

// Returns the held lock, which the caller keeps for as long as it wants to be the only instance.
// Null means that another holder exists, whose window is then asked to show itself, or that the
// mutex could not be opened.
std::unique_ptr<win32::NamedMutex> ActivateSingleInstance(const std::string& name) {
  auto mutex = std::make_unique<win32::NamedMutex>(name);
  if (mutex->TryLock()) return mutex;
  // Without an open mutex nothing shows that another instance runs, so no window is looked for.
  if (!mutex->is_open()) return nullptr;
  win32::WindowInfo info;
  if (win32::WindowRegistry::Find(nullptr, name.c_str(), &info)) {
    win32::WindowRegistry::PostRequest(info, win32::kShowWindow);
    LauncherLog("start exist item %d:%llu", static_cast<int>(info.pid), static_cast<unsigned long long>(info.id));
  }
  return nullptr;
}

// The first match wins: launcher.zip in the skin folder, then a loose launcher.xml there, then the
// built-in archive. With both files present the zip is used.
void SelectLauncherSkin() {
  std::string folder = LauncherModulePath("skin");
  if (PathExists(folder + "/launcher.zip")) {
    DuiLib::CPaintManagerUI::SetResourceZip(folder + "/launcher.zip");
  } else if (PathExists(folder + "/launcher.xml")) {
    DuiLib::CPaintManagerUI::SetResourcePath(folder);
  } else {
    // The size is passed explicitly because a zip holds zero bytes, at which a plain C string
    // would end.
    DuiLib::CPaintManagerUI::SetResourceZipData(std::make_shared<const std::string>(
        reinterpret_cast<const char*>(kLauncherSkinZip), static_cast<size_t>(kLauncherSkinZipSize)));
  }
}

bool LuancherDlg::Finished() { return g_finished; }

LuancherDlg::LuancherDlg(bool* ok) {
  program_ = GetAppString("luancher", "tovel.shell");
  *ok = true;
  // The name later becomes a folder name in ClearCache as well as the lock's name, so one that is
  // not plain is replaced before either use.
  if (!IsPlainName(program_)) {
    LauncherLog("config.ini luancher \"%s\" is no plain program name, take tovel.shell", program_.c_str());
    program_ = "tovel.shell";
  }
  // Only detects another holder of the main program's name; no lock is kept.
  if (!ActivateSingleInstance(program_)) {
    // The caller learns of this only through |ok|; the client configuration has not been loaded
    // then.
    LauncherLog("already have %s", program_.c_str());
    *ok = false;
    return;
  }
  LoadClientConfig();
}

LuancherDlg::~LuancherDlg() = default;

void LuancherDlg::InitWindow() {
  if (std::string icon = GetAppString("icon", ""); !icon.empty()) {
    DuiLib::Image image;
    if (DuiLib::LoadIconImage(icon, &image) && m_hWnd) DuiLib::SetWindowIcon(m_hWnd, image);
  }
  std::string bg = GetAppString("bg_luanch", "");
  // The background is taken only when the skin has the control and the name is a plain one that
  // exists beside the launcher's modules.
  if (DuiLib::CControlUI* win = FindControl("luanch_win"); win && !bg.empty() && IsPlainName(bg) &&
                                                           PathExists(LauncherModulePath(bg)))
    win->SetAttribute("bkimage", LauncherModulePath(bg));
  // Either control may be missing from a skin, and the cast gives null for one of another type, so
  // each later use tests the pointer.
  output_line_ = FindControl("output_line");
  progress_ = dynamic_cast<DuiLib::CProgressUI*>(FindControl("prog_stat"));
  if (DuiLib::CControlUI* title = FindControl("title")) title->SetText(LoadResourceString(103));
  if (DuiLib::CControlUI* fix = FindControl("fix_app")) fix->SetText(LoadResourceString(116));
  // Comes after the lookups above, since it writes its starting texts into those controls.
  RetryUpdate();
  int delay = GetAppInt("ShowDelay", 1500);
  // Timer 0 shows the window after the delay in milliseconds. With a delay of zero or less no
  // timer is set, and the window is shown only by an error or by kMsgShow.
  if (delay > 0) DuiLib::SetTimer(m_hWnd, 0, static_cast<DuiLib::UINT>(delay));
}

void LuancherDlg::OnFinalMessage(DuiLib::HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  g_finished = true;
  // Requires a dialog made with new, and has to stay the last statement, as no member may be
  // touched after it.
  delete this;
}

void LuancherDlg::ShowNormal() {
  if (m_hWnd && DuiLib::IsWindow(m_hWnd)) DuiLib::ShowWindow(m_hWnd, DuiLib::SW_SHOWNORMAL);
}

DuiLib::LRESULT LuancherDlg::MessageHandler(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam, bool& handled) {
  if (msg == DuiLib::WM_TIMER && wparam == 0) {
    ShowNormal();
    // Timers repeat, so it is stopped at its first tick.
    DuiLib::KillTimer(m_hWnd, 0);
    handled = true;
    return 0;
  }
  if (msg == kWmNcLButtonDblClk) {
    handled = true;  // a double click on the caption never maximises the window
    return 0;
  }
  if (msg == DuiLib::WM_LBUTTONUP && progress_ && !run_active_) {
    DuiLib::RECT rc = progress_->GetPos();
    int x = DuiLib::GET_X_LPARAM(lparam), y = DuiLib::GET_Y_LPARAM(lparam);
    // The right and bottom edges lie outside: a bar from 10 to 110 takes x from 10 to 109. The
    // message still goes on to the base class; should that raise a click for "prog_stat",
    // run_active_ is already set and no second run starts.
    if (x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom) RetryUpdate();
  }
  return WindowImplBase::MessageHandler(msg, wparam, lparam, handled);
}

DuiLib::LRESULT LuancherDlg::HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                         bool& handled) {
  switch (msg) {
    case kMsgError:
      handled = true;
      ShowError(static_cast<int>(wparam), static_cast<intptr_t>(lparam));
      return 0;
    case kMsgProgress:
      handled = true;
      OnProgressMessage(static_cast<int>(wparam));
      return 0;
    case kMsgStarted:
      handled = true;
      LauncherLog("main program started, close");
      // run_active_ stays set, so a click made while the window is closing starts no new worker.
      if (m_hWnd && DuiLib::IsWindow(m_hWnd)) DuiLib::PostMessage(m_hWnd, DuiLib::WM_CLOSE, 0, 0);
      return 0;
    case kMsgShow:
      handled = true;
      ShowNormal();
      return 0;
    default:
      return WindowImplBase::HandleCustomMessage(msg, wparam, lparam, handled);
  }
}

void LuancherDlg::OnProgressMessage(int percent) {
  // At 100 only the status line changes; the bar keeps its last value and text.
  if (percent == 100) {
    if (output_line_) output_line_->SetText(LoadResourceString(105));
    return;
  }
  if (output_line_) output_line_->SetText(LoadResourceString(104));
  if (progress_) {
    // The bar never shows less than 5 while the text keeps the real figure: 3 gives a bar of 5
    // with "3%", and 6 gives 6 with "6%".
    progress_->SetValue(percent >= 6 ? percent : 5);
    progress_->SetText(std::to_string(percent) + "%");
  }
}

void LuancherDlg::ShowError(int code, intptr_t value) {
  // Remembered for the next RetryUpdate, which treats kErrStart differently.
  last_error_ = code;
  std::string message;
  if (progress_) {
    progress_->SetText(LoadResourceString(110));
    progress_->SetValue(100);
  }
  switch (code) {
    case kErrNoVersion: message = LoadResourceString(108); break;
    case kErrDownload: message = LoadResourceString(109); break;
    case kErrUnzip: message = LoadResourceString(106); break;
    case kErrFileCheck: message = FormatWithInt(LoadResourceString(107), static_cast<int>(value)); break;
    case kErrStart:
      message = LoadResourceString(114);
      // Replaces the text set on the bar above, so it has to come after it.
      if (progress_) progress_->SetText(LoadResourceString(115));
      break;
    // An unknown code leaves the message empty, which blanks the status line but still ends the
    // run.
    default: break;
  }
  ShowNormal();
  LauncherLog("%s", message.c_str());
  if (output_line_) output_line_->SetText(message);
  run_active_ = false;
}

void LuancherDlg::RetryUpdate() {
  if (run_active_) {
    LauncherLog("thread already start, skip retry");
    return;
  }
  // Only a failed start empties the install folder before the retry. It is done here, before the
  // thread exists, so that clearing and updating do not overlap.
  if (last_error_ == kErrStart) ClearCache(program_);
  last_error_ = 0;
  run_active_ = true;
  auto poster = std::make_shared<WindowPoster>(m_hWnd);
  std::string program = program_;
  // The thread can outlive the dialog, so it holds its own copies of the poster and the name.
  // Capturing program_ directly would capture this.
  std::thread([poster, program] { UpdateWorker(poster.get(), program); }).detach();
  // The worker's reports wait in the message queue until this handler returns, so these starting
  // texts cannot overwrite them.
  if (output_line_) output_line_->SetText(LoadResourceString(111));
  if (progress_) {
    progress_->SetValue(0);
    progress_->SetText("");
  }
}

void LuancherDlg::OnClick(DuiLib::TNotifyUI& msg) {
  // A message without a sender gets an empty name, matches no button and goes only to the base
  // class.
  const std::string name = msg.pSender ? msg.pSender->GetName() : std::string();
  if (name == "md5") {
    ShowFileMd5();
  } else if (name == "gen_md5") {
    GenerateMd5ForFolder();
  } else if (name == "fix_app") {
    ClearCache(program_);
  } else if (name == "prog_stat") {
    if (!run_active_) RetryUpdate();
  }
  WindowImplBase::OnClick(msg);
}

// Developer tools of skins that have the buttons: the digest of one file in the
// status line, and the file list of a version folder.
void LuancherDlg::ShowFileMd5() {
  std::string path, hex;
  if (!DuiLib::ChooseOpenFile(m_hWnd, LoadResourceString(113), &path)) return;
  if (!FileMd5(path, &hex)) {
    LauncherLog("md5 of %s failed", path.c_str());
    return;
  }
  if (output_line_) output_line_->SetText(hex);
}

void LuancherDlg::GenerateMd5ForFolder() {
  std::string folder;
  if (DuiLib::ChooseFolder(m_hWnd, LoadResourceString(112), &folder)) GenerateMd5List(folder, "");
}

}  // namespace launcher
