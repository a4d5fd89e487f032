// The built launcher program: its console tools, a whole update run starting the fake main
// program and the real tovel.shell, a second launcher, and the window's displays under Xvfb.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "duilib/UIlib.h"
#include "install_check.h"
#include "launcher_dlg.h"
#include "launcher_test_support.h"
#include "launcher_util.h"
#include "update_worker.h"
#include "support/exec_plan.h"

namespace launcher {
namespace {

using launcher_test::Exists;
using launcher_test::LoopbackServer;
using launcher_test::ReadFile;
using launcher_test::TempDir;
using launcher_test::WriteFile;

// A variable that is set but empty counts as no display.
bool HaveDisplay() { return getenv("DISPLAY") && *getenv("DISPLAY"); }

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts, and a limit of 0 seconds still gives one check.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A launcher copied into "<home>/launcher dir/" (so its config.ini is the test's), run with
// the per-user folders of <home> and the test servers.
class LauncherProcess {
 public:
  // Starts the program at once. The counter gives each process its own output file, so two
  // launchers sharing a home can be read apart.
  LauncherProcess(const std::string& home, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {}, const std::string& cwd = "")
      : out_(home + "/launcher." + std::to_string(++count_) + ".out") {
    std::map<std::string, std::string> env = {{"HOME", home},
                                              {"XDG_DATA_HOME", home + "/data"},
                                              {"XDG_CONFIG_HOME", home + "/config"},
                                              {"XDG_RUNTIME_DIR", home + "/run"},
                                              {"LANG", "C"}};
    // Applied after the defaults, so a caller can replace any of them, HOME included.
    for (const auto& [k, v] : extra_env) env[k] = v;
    // Built before the fork. The test's servers run threads, and a child forked from a threaded
    // process may use only async-signal-safe calls until exec; allocating strings there could
    // block on a lock that another thread held.
    const tovel_test::ExecPlan plan(home + "/launcher dir/launcher", args, tovel_test::ExecPlan::Inherited(env));
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with _exit, so the child does not run the test program's exit handlers or flush its
      // copied buffers.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both streams share one open file and its offset, so normal and error output end up in one
      // sequence without overwriting each other.
      dup2(fd, 1);
      dup2(fd, 2);
      plan.Exec();
    }
  }
  ~LauncherProcess() {
    // Signals just a child that has not been reaped: after Ended() has collected it, the pid may
    // belong to another process. The check on pid_ matters when fork failed, since kill with -1
    // would address every process the user may signal.
    if (status_ < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status once ended within |seconds|, else -1.
  int Wait(int seconds) {
    // A timeout does not end the process; it runs on, can be waited for again, and is killed by
    // the destructor at the latest.
    WaitFor([this] { return Ended(); }, seconds);
    return status_;
  }
  bool Ended() {
    int st = 0;
    // An exit code is kept as it is and a death by signal becomes 128 plus the signal, so SIGKILL
    // gives 137. A stored status stops further waitpid calls, which would fail because the child
    // is already reaped.
    if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_ >= 0;
  }
  // Can be called while the process still runs, and then returns what it has written so far; tests
  // poll it to follow the launcher's progress.
  std::string Out() const { return ReadFile(out_); }

 private:
  static inline int count_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The version service and download server of a run, and the launcher's home.
class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(launcher_test::GetTestCa().ca_file.empty()) << "openssl could not make the test CA";
    std::filesystem::create_directories(home_ / "launcher dir");
    std::filesystem::create_directories(home_ / "run");
    // The XDG rules require the runtime folder to be accessible by its owner alone.
    chmod((home_ / "run").c_str(), 0700);
    std::filesystem::copy_file(std::string(TOVEL_BIN_DIR) + "/launcher", home_ / "launcher dir/launcher");
    service_.server().Get(R"(/public/versions/shell/(.*))", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mu_);
      // Holds the answer back until Open() is called, so a test can look at a launcher that is
      // still waiting. The wait releases mu_, which lets Open() take it. After 60 seconds the
      // handler answers anyway, with 503 if no reply was set.
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
      res.status = reply_.empty() ? 503 : 200;
      res.set_content(reply_, "application/json");
    });
    service_.server().Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The captured part is the file name: /files/1.0.0.zip is read from published/1.0.0.zip. The
      // file is looked up on each request, so a test can publish after the server has started.
      std::string path = home_ / ("published/" + req.matches[1].str());
      if (!Exists(path)) {
        res.status = 404;
        return;
      }
      res.set_content(ReadFile(path), "application/zip");
    });
    ASSERT_TRUE(service_.Start());
    // Filled after Start, because the service's URL contains the port it was bound to.
    env_ = {{"TOVEL_LAUNCHER_VERSION_URL", service_.url()},
            {"TOVEL_LAUNCHER_FALLBACK_URL", service_.url()},
            {"TOVEL_LAUNCHER_CA_FILE", launcher_test::GetTestCa().ca_file},
            {"TOVEL_FAKE_SHELL_RECORD", home_ / "argv.txt"}};
  }
  // Lets go of any handler still held in the version route. Members are destroyed in reverse
  // order, so mu_ and cv_ go before service_, and a handler waiting at that point would use them
  // after their end.
  void TearDown() override { Open(); }

  void Open(const std::string& reply = "") {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty reply counts only while the gate is closed: a first Open() makes the service answer
    // 503, while the Open() in TearDown keeps a reply given earlier.
    if (!reply.empty() || !open_) reply_ = reply;
    open_ = true;
    cv_.notify_all();
  }
  // Packs |dir| with the launcher's own tool and returns the service's reply for it.
  std::string PublishWithTool(const std::string& dir, const std::string& version) {
    std::filesystem::create_directories(home_ / "published");
    std::string zip = home_ / ("published/" + version + ".zip");
    LauncherProcess gen(home_.path(), {"Md5Gen", dir, zip}, env_);
    EXPECT_EQ(gen.Wait(60), 0);
    std::string md5;
    EXPECT_TRUE(FileMd5(zip, &md5));
    return "{\"version\":\"" + version + "\",\"md5\":\"" + md5 + "\",\"url\":\"" + service_.url() + "/files/" + version +
           ".zip\"}";
  }

  // Declared before service_ and so destroyed after it: the handlers read their files from this
  // folder.
  TempDir home_;
  LoopbackServer service_{true};
  std::map<std::string, std::string> env_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string reply_;
};

TEST_F(LauncherProgram, ConsoleTools) {
  Open();
  WriteFile(home_ / "v/tovel.shell", "x", 0755);
  WriteFile(home_ / "v/sub/a.txt", "a");
  {
    LauncherProcess gen(home_.path(), {"Md5Gen", home_ / "v"}, env_);
    ASSERT_EQ(gen.Wait(60), 0);
    // Md5Check exits with 0 even when the check fails, as the missing folder below shows. The
    // verdict is in the output: no "CheckDir" line means that nothing was wrong.
    LauncherProcess check(home_.path(), {"Md5Check", home_ / "v", "tovel.shell"}, env_);
    ASSERT_EQ(check.Wait(60), 0);
    EXPECT_EQ(check.Out().find("CheckDir"), std::string::npos) << check.Out();
  }
  {
    LauncherProcess check(home_.path(), {"Md5Check", home_ / "none"}, env_);
    ASSERT_EQ(check.Wait(60), 0);
    EXPECT_NE(check.Out().find("CheckDir " + home_ / "none" + " Error " + home_ / "none" + "\n"), std::string::npos)
        << check.Out();
  }
  // Covers a command in the wrong case, both commands without their folder, and an unknown option.
  // Each prints the usage text alone and still exits with 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"md5gen", "x"}, {"Md5Gen"}, {"Md5Check"}, {"-h"}}) {
    LauncherProcess usage(home_.path(), args, env_);
    ASSERT_EQ(usage.Wait(60), 0);
    EXPECT_EQ(usage.Out(), "usage:\n\tUrlTest\n\tMd5Gen dir [zipfile]\n\tMd5Check dir [exefile]\n") << args[0];
  }
}

TEST_F(LauncherProgram, UrlTestComparesTheServicesAnswers) {
  Open("{\"version\":\"1\"}");
  LoopbackServer other(true);
  other.server().Get(R"(/public/versions/shell/(.*))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"version\":\"2\"}", "application/json");
  });
  ASSERT_TRUE(other.Start());
  std::filesystem::create_directories(home_ / "cwd");
  {
    // Run in a folder of its own, since urltest.log is written to the working folder.
    LauncherProcess same(home_.path(), {"UrlTest"}, env_, home_ / "cwd");
    ASSERT_EQ(same.Wait(60), 0);
    std::string log = ReadFile(home_ / "cwd/urltest.log");
    EXPECT_EQ(log.find("begin TestVerUrl with 2 urls\n"), 0u) << log;
    EXPECT_NE(log.find("[0] got fist response from " + service_.url()), std::string::npos) << log;
    // Searches again from one character past the first hit: two URLs are asked, but only one may
    // be logged as the first to respond.
    EXPECT_EQ(log.find("got fist response", log.find("got fist response") + 1), std::string::npos) << log;
    EXPECT_NE(log.find("done TestVerUrl: 0 dismatch,0 error\n\n"), std::string::npos) << log;
  }
  auto env = env_;
  // The main URL keeps version 1 and the second one now answers version 2, so the mismatch is
  // expected at index 1.
  env["TOVEL_LAUNCHER_FALLBACK_URL"] = other.url();
  LauncherProcess differ(home_.path(), {"UrlTest"}, env, home_ / "cwd");
  ASSERT_EQ(differ.Wait(60), 0);
  std::string log = ReadFile(home_ / "cwd/urltest.log");
  // The first run used the same log path but did not know this URL and counted 0 mismatches, so
  // both texts must come from the second run.
  EXPECT_NE(log.find("[1] UrlDismatch " + other.url()), std::string::npos) << log;
  EXPECT_NE(log.find("done TestVerUrl: 1 dismatch,0 error\n\n"), std::string::npos) << log;
}

TEST_F(LauncherProgram, UpdatesAndStartsTheFakeMainProgram) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  std::string build = home_ / "build/1.0.0";
  std::filesystem::create_directories(build);
  // The fake program takes the name tovel.shell inside the build, and so goes through packing,
  // download and start like the real one.
  std::filesystem::copy_file(launcher_test::FakeShellProgram(), build + "/tovel.shell");
  WriteFile(build + "/data/x.bin", std::string(200000, 'x'));
  Open(PublishWithTool(build, "1.0.0"));
  std::string config = home_ / "launcher dir/config.ini";
  WriteFile(config, "[App]\nclientMode=student\nShowDelay=0\n");
  auto env = env_;
  // The fake signals its start event one second after launch, so the launcher has to wait for the
  // event before it can report the start and close.
  env["TOVEL_FAKE_SHELL_DELAY_MS"] = "1000";
  LauncherProcess run(home_.path(), {}, env);
  ASSERT_EQ(run.Wait(90), 0) << run.Out();
  std::string out = run.Out();
  size_t started = out.find("done with exe");
  size_t closed = out.find("main program started, close");
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_GT(closed, started) << out;
  std::string argv = ReadFile(home_ / "argv.txt");
  // The fake records one argument per line, so this text proves two separate arguments in this
  // order, with the path kept whole although it contains a space.
  EXPECT_NE(argv.find("--CliMode=student\n--config=" + config + "\n"), std::string::npos) << argv;
  EXPECT_NE(ReadFile(home_ / "data/luancher.ini").find("student=1.0.0"), std::string::npos);
}

// Pids of processes whose program lies in |dir|.
std::vector<pid_t> ProcessesIn(const std::string& dir) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  while (struct dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec).string();
    if (!ec && exe.rfind(dir + "/", 0) == 0) pids.push_back(pid);
  }
  if (proc) closedir(proc);
  return pids;
}

TEST_F(LauncherProgram, UpdatesAndStartsTheRealMainProgram) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  std::string bin = TOVEL_BIN_DIR;
  std::string build = home_ / "build/2.0.0";
  std::filesystem::create_directories(build);
  for (const char* name : {"tovel.shell", "lang.ini", "webhost", "libClipSave.so"})
    if (Exists(bin + "/" + name)) std::filesystem::copy(bin + "/" + name, build + "/" + name);
  if (Exists(bin + "/404")) std::filesystem::copy(bin + "/404", build + "/404", std::filesystem::copy_options::recursive);
  Open(PublishWithTool(build, "2.0.0"));
  WriteFile(home_ / "launcher dir/config.ini", "[App]\nclientMode=student\n");
  LauncherProcess run(home_.path(), {}, env_);
  // Kept in a variable and checked later, because a failed ASSERT leaves the test at once. The
  // started program outlives the launcher, and it has to be killed before that can happen.
  int status = run.Wait(120);
  std::string dir = home_ / "data/tovel.shell/bin/2.0.0";
  for (pid_t pid : ProcessesIn(dir)) kill(pid, SIGKILL);  // the started program, by its pid
  ASSERT_EQ(status, 0) << run.Out();
  EXPECT_NE(run.Out().find("main program started, close"), std::string::npos) << run.Out();
}

TEST_F(LauncherProgram, SecondLauncherRaisesTheFirstAndEnds) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  WriteFile(home_ / "launcher dir/config.ini", "[App]\nShowDelay=0\n");
  LauncherProcess first(home_.path(), {}, env_);
  // The first one is up (hidden, waiting for the version service) once its window is registered.
  ASSERT_TRUE(WaitFor([&] { return first.Out().find("get version with url") != std::string::npos; }, 60)) << first.Out();
  // Uses the same home as the first, and with it the same runtime folder, while the first launcher
  // is still running.
  LauncherProcess second(home_.path(), {}, env_);
  ASSERT_EQ(second.Wait(60), 0);
  EXPECT_NE(second.Out().find("already have tovel.luanch, exit"), std::string::npos) << second.Out();
  EXPECT_NE(second.Out().find("start exist item"), std::string::npos) << second.Out();
  // The second launcher must end alone; the first has to survive being raised.
  EXPECT_FALSE(first.Ended());
  Open();  // the run fails with error 1 and the first launcher waits for the user
  EXPECT_TRUE(WaitFor([&] { return first.Out().find("net error") != std::string::npos; }, 60)) << first.Out();
}

// The window in this process: progress, errors and the retry click.
TEST_F(LauncherProgram, WindowShowsProgressErrorsAndRetries) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  // Set in the test program itself, because the window runs here and not in a child process. It
  // comes before ScopedLauncherEnv, whose constructor reads the process's settings.
  setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  setenv("LANG", "C", 1);
  launcher_test::ScopedLauncherEnv env(home_.path(), service_.url(), service_.url());
  WriteFile(AppConfigPath(), "[App]\nShowDelay=0\n");
  // One file under bin and one beside it, for the check after the retry click: clearing the cache
  // has to remove the first and keep the second.
  WriteFile(home_ / "data/tovel.shell/bin/old/f", "old");
  WriteFile(home_ / "data/tovel.shell/config.json", "{}");
  SelectLauncherSkin();
  bool ok = false;
  auto* dlg = new LuancherDlg(&ok);
  ASSERT_TRUE(ok);
  DuiLib::HWND hwnd = dlg->Create(nullptr, kLauncherInstanceName, DuiLib::WS_OVERLAPPEDWINDOW, 0, DuiLib::CW_USEDEFAULT,
                                  DuiLib::CW_USEDEFAULT, 0, 0);
  ASSERT_NE(hwnd, nullptr);
  DuiLib::RECT client;
  DuiLib::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.Width(), 600);
  EXPECT_EQ(client.Height(), 300);
  // The window belongs to this thread, so posted messages are handled only while the test pumps
  // them; a plain sleep would leave the display unchanged. A last look after the deadline decides
  // the result.
  auto pump_until = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) DuiLib::WaitAndPumpMessages(20);
    return done();
  };
  auto* bar = dynamic_cast<DuiLib::CProgressUI*>(dlg->FindControl("prog_stat"));
  DuiLib::CControlUI* line = dlg->FindControl("output_line");
  ASSERT_TRUE(bar && line);
  EXPECT_EQ(line->GetText(), "checking update..");
  EXPECT_TRUE(dlg->run_active());
  EXPECT_FALSE(DuiLib::IsWindowVisible(hwnd)) << "hidden until something needs the user";

  for (int p = 0; p <= 7; ++p) {
    DuiLib::PostMessage(hwnd, kMsgProgress, p, 0);
    ASSERT_TRUE(pump_until([&] { return bar->GetText() == std::to_string(p) + "%"; })) << p;
    // The text shows the true percentage, but the bar is never drawn below 5: at 3 the text is
    // "3%" and the value 5, while 6 and 7 are shown as they are.
    EXPECT_EQ(bar->GetValue(), p < 6 ? 5 : p);
    EXPECT_EQ(line->GetText(), "downloading update...");
  }
  DuiLib::PostMessage(hwnd, kMsgProgress, 100, 0);
  ASSERT_TRUE(pump_until([&] { return line->GetText() == "unzip the setup files..."; }));
  EXPECT_EQ(bar->GetValue(), 7) << "100 leaves the bar";

  Open();  // every version request now fails: the worker posts error 1 and the run ends
  ASSERT_TRUE(pump_until([&] { return !dlg->run_active(); }));
  EXPECT_EQ(line->GetText(), "net error，please check network and retry");
  EXPECT_TRUE(DuiLib::IsWindowVisible(hwnd));
  EXPECT_EQ(bar->GetText(), "retry");

  // Posted by hand after the run has ended, to reach displays that this run does not produce. The
  // second parameter is the code shown in the text, 3 here.
  DuiLib::PostMessage(hwnd, kMsgError, kErrFileCheck, 3);
  ASSERT_TRUE(pump_until([&] { return line->GetText() == "file check error, code 3"; }));
  DuiLib::PostMessage(hwnd, kMsgError, kErrStart, 0);
  ASSERT_TRUE(pump_until([&] { return bar->GetText() == "fix it"; }));
  EXPECT_EQ(line->GetText(), "can not execute the app");
  // The picture is saved only when a folder for artifacts is named; it is no part of the checks.
  if (const char* artifacts = getenv("TOVEL_TEST_ARTIFACTS")) {
    DuiLib::Image image;
    if (DuiLib::CaptureWindowNow(hwnd, &image)) DuiLib::SavePng(std::string(artifacts) + "/launcher_window.png", image);
  }

  // A click on the bar after error 5 clears the cache and starts a new run.
  DuiLib::RECT rc = bar->GetPos();
  // Sends just the button release, without a press, aimed at the middle of the bar.
  DuiLib::PostMessage(hwnd, DuiLib::WM_LBUTTONUP, 0, DuiLib::MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2));
  ASSERT_TRUE(pump_until([&] { return dlg->run_active(); }));
  EXPECT_FALSE(Exists(home_ / "data/tovel.shell/bin/old"));
  EXPECT_TRUE(Exists(home_ / "data/tovel.shell/config.json"));
  EXPECT_EQ(line->GetText(), "checking update..");
  ASSERT_TRUE(pump_until([&] { return !dlg->run_active(); })) << "the new run ends with error 1";
  DuiLib::PostMessage(hwnd, kMsgStarted, 0, 0);
  ASSERT_TRUE(pump_until([] { return LuancherDlg::Finished(); }));
}

// A skin with the developer buttons and a window icon from config.ini: "md5" shows the
// chosen file's digest, "gen_md5" writes the chosen folder's file list, and a cancelled
// chooser changes nothing.
TEST_F(LauncherProgram, DeveloperButtonsAndWindowIcon) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  setenv("LANG", "C", 1);
  launcher_test::ScopedLauncherEnv env(home_.path(), service_.url(), service_.url());
  DuiLib::Image icon;
  icon.width = icon.height = 16;
  icon.rgba.assign(16 * 16 * 4, 0);
  // Four bytes per pixel: setting the first and the fourth to 255 over zeros gives an opaque red
  // square.
  for (size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = icon.rgba[i + 3] = 255;
  ASSERT_TRUE(DuiLib::SavePng(home_ / "icon.png", icon));
  WriteFile(AppConfigPath(), "[App]\nShowDelay=0\nicon=" + (home_ / "icon.png") + "\n");
  // Keeps the control names output_line and prog_stat of the normal skin and adds the two
  // developer buttons, which are found by their names as well.
  WriteFile(home_ / "skin/launcher.xml",
            "<Window size=\"400,200\"><VerticalLayout>"
            "<Label name=\"output_line\" height=\"40\"/><Progress name=\"prog_stat\" height=\"30\"/>"
            "<Button name=\"md5\" height=\"40\" text=\"md5\"/><Button name=\"gen_md5\" height=\"40\" text=\"gen\"/>"
            "</VerticalLayout></Window>");
  WriteFile(home_ / "tool/a.txt", "abc");
  WriteFile(home_ / "tool/sub/b.txt", "");
  // The resource settings are static, so a skin selected by an earlier test in this process would
  // still be in force. Both zip sources are cleared before the folder is set.
  DuiLib::CPaintManagerUI::SetResourceZipData(nullptr);
  DuiLib::CPaintManagerUI::SetResourceZip("");
  DuiLib::CPaintManagerUI::SetResourcePath(home_ / "skin/");

  std::vector<std::string> asked;
  std::string answer;
  // Takes the place of the real chooser dialog, which would wait for a user. Each question is
  // recorded by kind and title, and an empty answer plays the part of a cancelled dialog.
  DuiLib::SetChooserHook([&](DuiLib::ChooserKind kind, DuiLib::HWND, const std::string& title, std::string* path) {
    asked.push_back((kind == DuiLib::ChooserKind::kFolder ? "folder " : "file ") + title);
    *path = answer;
    return !answer.empty();
  });
  bool ok = false;
  auto* dlg = new LuancherDlg(&ok);
  ASSERT_TRUE(ok);
  DuiLib::HWND hwnd = dlg->Create(nullptr, kLauncherInstanceName, DuiLib::WS_OVERLAPPEDWINDOW, 0, DuiLib::CW_USEDEFAULT,
                                  DuiLib::CW_USEDEFAULT, 0, 0);
  ASSERT_NE(hwnd, nullptr);
  // Shown explicitly, since the window would otherwise stay hidden until the run needs the user.
  DuiLib::ShowWindow(hwnd, DuiLib::SW_SHOWNORMAL);
  auto pump_until = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) DuiLib::WaitAndPumpMessages(20);
    return done();
  };
  // The icon reached the X window as its _NET_WM_ICON.
  const std::string xprop = "xprop -id " + std::to_string(DuiLib::GetX11WindowId(hwnd)) + " _NET_WM_ICON 2>&1";
  std::string icon_prop;
  // Asks the X server through a separate xprop process and repeats that between pumps, as the
  // property may not be set yet. The text is cleared on each pass, so a failure prints the latest
  // answer, including any error from xprop.
  EXPECT_TRUE(pump_until([&] {
    icon_prop.clear();
    if (FILE* p = popen(xprop.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof(buf), p)) icon_prop += buf;
      pclose(p);
    }
    return icon_prop.find("16 x 16") != std::string::npos;
  })) << icon_prop;

  DuiLib::UpdateWindow(hwnd);
  DuiLib::CControlUI* line = dlg->FindControl("output_line");
  ASSERT_TRUE(line);
  // Uses SendMessage and not PostMessage: the handlers, chooser hook included, have finished when
  // click returns, so the results can be checked without pumping. The pointer is moved to the
  // button before the press and release.
  auto click = [&](const char* name) {
    DuiLib::RECT rc = dlg->FindControl(name)->GetPos();
    DuiLib::LPARAM at = DuiLib::MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    DuiLib::SendMessage(hwnd, DuiLib::WM_MOUSEMOVE, 0, at);
    DuiLib::SendMessage(hwnd, DuiLib::WM_LBUTTONDOWN, 0, at);
    DuiLib::SendMessage(hwnd, DuiLib::WM_LBUTTONUP, 0, at);
  };
  const std::string before = line->GetText();
  click("md5");  // cancelled
  EXPECT_EQ(line->GetText(), before);
  answer = home_ / "tool/a.txt";
  click("md5");
  // The MD5 digest of "abc", the content of a.txt.
  EXPECT_EQ(line->GetText(), "900150983cd24fb0d6963f7d28e17f72");
  answer = home_ / "tool";
  click("gen_md5");
  // Three clicks, three questions: the cancelled one is recorded too, and gen_md5 asks for a
  // folder instead of a file.
  EXPECT_EQ(asked, (std::vector<std::string>{"file all files", "file all files", "folder select a dir"}));
  const std::string list = ReadFile(home_ / "tool/md5.json");
  // After C++ unescaping the text sought is "sub\\b.txt", the JSON form of sub\b.txt: names in the
  // list use a backslash between folders, also on this platform.
  EXPECT_NE(list.find("\"sub\\\\b.txt\""), std::string::npos) << list;
  EXPECT_NE(list.find("900150983cd24fb0d6963f7d28e17f72"), std::string::npos) << list;
  EXPECT_FALSE(Exists(home_ / "tool.zip")) << "no archive from the button";
  // The hook refers to local variables of this test, so it must not stay installed after they are
  // gone.
  DuiLib::SetChooserHook(nullptr);

  Open();  // the run ends with error 1
  ASSERT_TRUE(pump_until([&] { return !dlg->run_active(); }));
  DuiLib::PostMessage(hwnd, kMsgStarted, 0, 0);
  // Waits until the window is really gone, so that no message reaches it after env and the
  // temporary home have been taken down.
  ASSERT_TRUE(pump_until([&] { return !DuiLib::IsWindow(hwnd); }));
}

}  // namespace
}  // namespace launcher
