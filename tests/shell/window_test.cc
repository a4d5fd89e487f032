// tovel.shell as a windowed program on the X display: the main window, the second
// instance's notice and hand-over, closing the window.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "program_process.h"
#include "test_util.h"
#include "win32/window_registry.h"

using shell_test::Exists;
using shell_test::HomeEnv;
using shell_test::ReadFile;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WriteFile;
using shell_test::FindWindowOf;
using shell_test::HaveDisplay;
using shell_test::Process;
using shell_test::WaitFor;

namespace {

std::string RunCapture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The share of pixels of the screen (or of a part "WxH+X+Y" of it) that are not black;
// 0 when no picture could be taken.
double PaintedShare(const std::string& part = "") {
  std::string crop = part.empty() ? std::string() : " -crop " + part;
  std::string raw = RunCapture("/usr/bin/import -window root" + crop + " -depth 8 gray:- 2>/dev/null");
  if (raw.empty()) return 0;
  size_t lit = 0;
  for (unsigned char c : raw) lit += c > 16;
  return static_cast<double>(lit) / raw.size();
}

// Saves the whole screen as a PNG once at least `painted` of it shows something;
// true when a PNG was written.
bool Screenshot(const std::string& path, double painted) {
  WaitFor([&] { return PaintedShare() >= painted; }, 30);
  std::string command = "/usr/bin/import -window root '" + path + "' 2>/dev/null";
  if (system(command.c_str()) != 0) return false;
  std::string data = ReadFile(path);
  return data.size() > 8 && data.compare(1, 3, "PNG") == 0;
}

// The on-screen geometry ("WxH+X+Y") of the window of that class, from the window tree.
std::string GeometryOfClass(const std::string& cls) {
  std::string tree = RunCapture("xwininfo -root -tree 2>/dev/null");
  size_t at = tree.find("(\"" + cls + "\" \"" + cls + "\")");
  if (at == std::string::npos) return std::string();
  size_t start = tree.find_first_not_of(' ', tree.find(')', at) + 1);
  size_t end = tree.find(' ', start);
  if (start == std::string::npos || end == std::string::npos) return std::string();
  return tree.substr(start, end - start);
}

std::string ArtifactPath(const TempDir& fallback, const std::string& name) {
  const char* dir = getenv("TOVEL_TEST_ARTIFACTS");
  if (dir && *dir) {
    mkdir(dir, 0755);
    return std::string(dir) + "/" + name;
  }
  return fallback / name;
}

class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    mkdir((home_ / "run").c_str(), 0700);
    env_ = HomeEnv(home_.path());
    // This process reads the same per-user window registry as the programs.
    setenv("XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"].c_str(), 1);
  }
  std::string LogFile() const { return home_ / "data/tovel.shell/log/tovel_0"; }
  std::string ConfigJson() const { return home_ / "config/tovel.shell/config.json"; }

  TempDir home_;
  std::map<std::string, std::string> env_;
};

TEST_F(WindowProgramTest, MainWindowSecondInstanceAndClosing) {
  Process first(ShellProgram(), {"--CliMode=teacher"}, env_, home_ / "first");
  win32::WindowInfo main_window;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(first.pid(), "tovel_wnd", &main_window) || !first.Running(); }))
      << first.Err();
  ASSERT_TRUE(first.Running()) << first.Out() << first.Err();
  EXPECT_EQ(main_window.title, "Tovel Teacher");
  // The X window carries the class: a desktop or another program sees "tovel_wnd".
  std::string tree;
  EXPECT_TRUE(WaitFor([&] {
    tree = RunCapture("xwininfo -root -tree");
    return tree.find("\"Tovel Teacher\": (\"tovel_wnd\" \"tovel_wnd\")") != std::string::npos;
  }, 30)) << tree;
  // Maximised, its title bar and lobby page cover the screen.
  // (Other tests may share the display: how much of it is painted is not judged.)
  EXPECT_TRUE(Screenshot(ArtifactPath(home_, "tovel_shell_main_window.png"), 0.9));
  EXPECT_FALSE(Exists(ConfigJson())) << "saved at exit, not before";

  // A second instance with the same title: the notice box, then the first to the
  // front, then it ends.
  Process second(ShellProgram(), {"--CliMode=teacher"}, env_, home_ / "second");
  win32::WindowInfo box;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(second.pid(), "tovel_msgbox", &box) || !second.Running(); }))
      << second.Err();
  ASSERT_TRUE(second.Running()) << second.Err();
  // The notice is drawn: its title bar, text and button cover most of it.
  std::string box_area;
  EXPECT_TRUE(WaitFor([&] {
    box_area = GeometryOfClass("tovel_msgbox");
    return !box_area.empty() && PaintedShare(box_area) > 0.8;
  }, 30)) << box_area << " painted " << PaintedShare(box_area);
  EXPECT_TRUE(Screenshot(ArtifactPath(home_, "tovel_shell_already_running.png"), 0.5));
  std::string second_err = second.Err();
  EXPECT_NE(second_err.find("tovel.shell: The program is already running."), std::string::npos) << second_err;
  EXPECT_EQ(FindWindowOf(second.pid(), "tovel_wnd", &box), false) << "the second instance opens no main window";
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(box, win32::kCloseWindow));  // the user closes the box
  EXPECT_EQ(second.Wait(60), 0) << second.Err();
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(LogFile()).find("showing window \"Tovel Teacher\" on request of another process") !=
           std::string::npos;
  })) << ReadFile(LogFile());
  EXPECT_TRUE(first.Running());

  // Closing the main window ends the program with 0 and config.json written.
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(first.Wait(60), 0) << first.Out() << first.Err();
  EXPECT_TRUE(Exists(ConfigJson()));
  std::string saved = ReadFile(ConfigJson());
  EXPECT_NE(saved.find("\"teacher\" : \"\""), std::string::npos) << saved;
  EXPECT_FALSE(FindWindowOf(first.pid(), "tovel_wnd", &main_window)) << "its window is gone with it";
}

}  // namespace

namespace {

// Bad input reaching the running program: a missing or broken entry script when a
// class is entered is logged and the program stays up; a skin without the main
// window's layout is logged, told on the terminal, and the program ends in order
// with a failure status.
TEST_F(WindowProgramTest, BadEntryScriptsAndAMissingLayoutAreLogged) {
  WriteFile(home_ / "broken.lua", "print('half way')\nthis is not lua (");
  WriteFile(home_ / "raises.lua", "error('entry failed here')");
  struct Case {
    const char* name;
    std::string script;
    const char* logged;
  } cases[] = {
      {"missing", home_ / "missing.lua", "[LUA ERROR] can not get file data of "},
      {"broken", home_ / "broken.lua", "broken.lua"},
      {"raises", home_ / "raises.lua", "entry failed here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto env = HomeEnv(home.path());
    env["XDG_RUNTIME_DIR"] = env_["XDG_RUNTIME_DIR"];  // the window registry this test reads
    setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
    env["TOVEL_ENTER_ROOM"] = "1";
    WriteFile(home / "config.ini", "[App]\nScriptFile=" + c.script + "\n");
    Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "p");
    std::string log_file = home / "data/tovel.shell/log/tovel_0";
    std::string log;
    EXPECT_TRUE(WaitFor([&] {
      log = ReadFile(log_file);
      return log.find(c.logged) != std::string::npos || !program.Running();
    })) << log;
    EXPECT_NE(log.find("executeScriptFile=" + c.script), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    ASSERT_TRUE(program.Running()) << program.Err();
    win32::WindowInfo main_window;
    ASSERT_TRUE(FindWindowOf(program.pid(), "tovel_wnd", &main_window));
    ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
    EXPECT_EQ(program.Wait(60), 0) << program.Err();
  }

  // The program in a folder of its own whose skin has no main window layout.
  std::string folder = home_ / "app";
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/skin").c_str(), 0700);
  std::string program_path = folder + "/tovel.shell";
  WriteFile(program_path, ReadFile(ShellProgram()));
  chmod(program_path.c_str(), 0700);
  WriteFile(folder + "/lang.ini", ReadFile(std::string(TOVEL_BIN_DIR) + "/lang.ini"));
  WriteFile(folder + "/skin/msgbox.xml", ReadFile(std::string(TOVEL_SOURCE_DIR) + "/skin/msgbox.xml"));
  Process program(program_path, {"--CliMode=teacher"}, env_, home_ / "noskin");
  EXPECT_EQ(program.Wait(60), 1) << program.Err();
  EXPECT_NE(program.Err().find("unable to create the main window: the skin"), std::string::npos) << program.Err();
  std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("layout admin_room.xml cannot be loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("unable to create the main window"), std::string::npos) << log;
}

// Instances started at the same moment: of one client mode exactly one opens its main window
// (the others tell and end), another mode runs beside it, and both keep their settings in
// the one config.json. Ctrl-C ends each as its close button would.
TEST_F(WindowProgramTest, InstancesStartedAtOnceAndCtrlC) {
  env_["TOVEL_NONINTERACTIVE"] = "1";  // the notice is logged, nobody has to click it
  std::vector<std::unique_ptr<Process>> teachers;
  for (int i = 0; i < 3; ++i)
    teachers.push_back(std::make_unique<Process>(ShellProgram(), std::vector<std::string>{"--CliMode=teacher"}, env_,
                                                 home_ / ("teacher" + std::to_string(i))));
  Process admin(ShellProgram(), {"--CliMode=admin"}, env_, home_ / "admin");
  win32::WindowInfo info;
  ASSERT_TRUE(WaitFor([&] {
    int settled = 0;
    for (auto& p : teachers) settled += !p->Running() || FindWindowOf(p->pid(), "tovel_wnd", &info);
    return settled == 3;
  }, 90));
  Process* running = nullptr;
  int ended = 0;
  for (auto& p : teachers) {
    if (p->Running()) {
      EXPECT_EQ(running, nullptr) << "a second main window of the same mode";
      running = p.get();
    } else {
      ++ended;
      EXPECT_EQ(p->Wait(0), 0) << p->Err();
      EXPECT_NE(p->Err().find("tovel.shell: The program is already running."), std::string::npos) << p->Err();
    }
  }
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(ended, 2);
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(admin.pid(), "tovel_wnd", &info) || !admin.Running(); }));
  ASSERT_TRUE(admin.Running()) << "another mode is another program: " << admin.Err();

  // Ctrl-C: the same orderly quit as the close button, exit status 0, settings saved.
  ASSERT_EQ(kill(running->pid(), SIGINT), 0);
  EXPECT_EQ(running->Wait(60), 0) << running->Err();
  ASSERT_EQ(kill(admin.pid(), SIGINT), 0);
  EXPECT_EQ(admin.Wait(60), 0) << admin.Err();
  std::string saved = ReadFile(ConfigJson());
  EXPECT_NE(saved.find("\"teacher\" : \"\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"admin\" : \"\""), std::string::npos) << "neither save lost the other's key\n" << saved;
  EXPECT_NE(running->Err().find("signal 2 received, quitting"), std::string::npos) << running->Err();
}

// The start-up order of the program as built, read from its log, to the end of a run
// closed by SIGTERM: settings reach the real-time layer in order, the teardown follows.
TEST_F(WindowProgramTest, StartUpAndShutdownOrderOfTheProgramAsBuilt) {
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/tovel.shell").c_str(), 0700);
  WriteFile(ConfigJson(), R"({"Video":{"fps":10,"width":320,"height":240},"Audio":{"aec":0,"agc":1},)"
                          R"("RecvIceSerer":{"TurnUrl":"turn:127.0.0.1:3478","TurnUser":"r","TurnPwd":"turn-secret-1"},)"
                          R"("SendIceSerer":{"TurnUrl":"turn:127.0.0.1:3479","TurnUser":"s","TurnPwd":"turn-secret-2"}})");
  Process program(ShellProgram(), {"--CliMode=teacher"}, env_, home_ / "p");
  win32::WindowInfo info;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(program.pid(), "tovel_wnd", &info) || !program.Running(); }));
  ASSERT_TRUE(program.Running()) << program.Err();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("applicationDidFinishLaunching") != std::string::npos; }));
  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
  std::string log = ReadFile(LogFile());
  const std::string steps[] = {
      "window title Tovel Teacher",
      "crash reports to (none)",
      "load camera ",
      "JanusDevice::Init: 1 ",
      "AddRecvIce: turn:127.0.0.1:3478 user r",
      "AddSendIce: turn:127.0.0.1:3479 user s",
      "(AppVer:0): tovel.shell, 3610 77d3aab AppMode teacher",
      "DefaultVideoParam 10,320x240",
      "DefaultAudioParam 1,0",
      "Setup 0, ",
      "applicationDidFinishLaunching",
      "signal 15 received, quitting",
      "SetConfgObserver 0",
      "RoomService::Destroy",
  };
  size_t at = 0;
  for (const std::string& step : steps) {
    size_t found = log.find(step, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(log.find("turn-secret"), std::string::npos) << "TURN passwords are not logged";
  // config.json is saved last, at process exit (after the log files closed).
  EXPECT_NE(program.Err().find("JanusConfig::save: " + ConfigJson()), std::string::npos) << program.Err();
  EXPECT_NE(ReadFile(ConfigJson()).find("\"teacher\" : \"\""), std::string::npos);
}

// The main window's "player" button in the program as built opens the player window.
// The program runs in a network namespace of its own (only a loopback that is down): the
// player starts the casting service, whose discovery must not reach any network.
TEST_F(WindowProgramTest, ThePlayerButtonOpensThePlayerWindow) {
  if (system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
  Process program("/usr/bin/unshare", {"-rn", ShellProgram(), "--CliMode=teacher"}, env_, home_ / "p");
  win32::WindowInfo info;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(program.pid(), "tovel_wnd", &info) || !program.Running(); }));
  ASSERT_TRUE(program.Running()) << program.Err();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("applicationDidFinishLaunching") != std::string::npos; }));
  // The title bar's buttons sit at its right end: close, maximise or restore, minimise,
  // menu (36 pixels each), devices (70), then the player's (60).
  int width = 0, height = 0, x = 0, y = 0;
  std::string geometry;
  ASSERT_TRUE(WaitFor([&] {
    geometry = GeometryOfClass("tovel_wnd");
    return std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) == 4 && width > 400;
  })) << geometry;
  const std::string click = "xdotool mousemove " + std::to_string(x + width - 4 * 36 - 70 - 30) + " " +
                            std::to_string(y + 18) + " click 1";
  std::string player;
  EXPECT_TRUE(WaitFor([&] {
    if (system(click.c_str()) != 0) return false;
    return WaitFor([&] { return !(player = GeometryOfClass("Tovel Player")).empty(); }, 3);
  })) << "no player window after clicking the player button; the program's log:\n"
       << [&] {
            const std::string log = ReadFile(LogFile());
            return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
          }() << "\n" << program.Err();
  // Drawn: its caption bar (the top 32 rows) shows.
  int pw = 0, ph = 0, px = 0, py = 0;
  ASSERT_EQ(std::sscanf(player.c_str(), "%dx%d+%d+%d", &pw, &ph, &px, &py), 4) << player;
  const std::string caption = std::to_string(pw) + "x32+" + std::to_string(px) + "+" + std::to_string(py);
  EXPECT_TRUE(WaitFor([&] { return PaintedShare(caption) > 0.9; }, 30)) << "painted " << PaintedShare(caption);
  EXPECT_TRUE(Screenshot(ArtifactPath(home_, "tovel_shell_player.png"), 0.5));
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(info, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

}  // namespace

namespace {

// The device settings dialog as the program opens it: a class script asks for it through
// the main window (as its "settingbtn" does), the dialog opens once, as an X window of its
// own class, and the program still quits in order with the dialog open.
TEST_F(WindowProgramTest, DeviceSettingsOpenFromTheProgramsMainWindow) {
  WriteFile(home_ / "options.lua",
            "assert(baseWindow.showOption() == true)\nassert(baseWindow.showOption() == true)\n"
            "print('options asked twice')\n");
  env_["TOVEL_ENTER_ROOM"] = "1";
  WriteFile(home_ / "config.ini", "[App]\nScriptFile=" + home_ / "options.lua" + "\n");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(LogFile());
    return log.find("options asked twice") != std::string::npos || !program.Running();
  }, 60)) << log;
  ASSERT_TRUE(program.Running()) << program.Err();
  size_t first = log.find("LoadConfig camera ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("LoadConfig camera ", first + 1), std::string::npos) << "the second request showed the same dialog\n"
                                                                          << log;
  EXPECT_NE(log.find("exit InitWindow"), std::string::npos) << log;
  EXPECT_NE(log.find("addCamera "), std::string::npos) << "the stand-in cameras are listed\n" << log;
  const std::string search = "xdotool search --pid " + std::to_string(program.pid()) + " --class 'Tovel BaseDialog'";
  std::string ids;
  EXPECT_TRUE(WaitFor([&] {
    ids = RunCapture(search + " 2>/dev/null");
    return !ids.empty();
  }, 30)) << "no X window of the dialog's class";

  win32::WindowInfo main_window;
  ASSERT_TRUE(FindWindowOf(program.pid(), "tovel_wnd", &main_window));
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

}  // namespace

namespace {

// The title bar's geometry on the screen, and a click at `from_right` pixels left of
// its right end (the buttons sit there: close, maximise, minimise and menu are 36
// pixels wide, devices 70, player 60, cast 50, room test 90, capture test 100, record 110).
struct TitleBar {
  int width = 0, height = 0, x = 0, y = 0;
  // Once the window has its size: the same geometry twice, half a second apart (it
  // opens at one size and is maximised right after).
  bool Find() {
    std::string last;
    return WaitFor([&] {
      std::string geometry = GeometryOfClass("tovel_wnd");
      bool same = !geometry.empty() && geometry == last;
      last = geometry;
      if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return same && std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) == 4 && width > 700;
    });
  }
  bool Click(int from_right) const {
    std::string click = "xdotool mousemove " + std::to_string(x + width - from_right) + " " + std::to_string(y + 18) +
                        " click 1";
    return system(click.c_str()) == 0;
  }
};

// codec name and frame count of the first video stream, by ffprobe.
std::string ProbeVideo(const std::string& path) {
  return RunCapture("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=codec_name,nb_read_frames "
                    "-of csv=p=0 '" + path + "' 2>&1");
}

// Until the recording being written holds more than `frames` pictures: a loaded machine
// captures fewer a second, so the test waits for pictures, not for time.
bool WaitForPictures(const std::string& path, int frames) {
  return WaitFor([&] {
    int got = 0;
    char codec[32] = {0};
    bool more = std::sscanf(ProbeVideo(path).c_str(), "%31[^,],%d", codec, &got) == 2 && got > frames;
    if (!more) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return more;
  }, 120);
}

// The record button of the program as built: a click starts a recording of the main
// window into config.json's folder, a second click stops it; ffprobe reads the file.
// The capture test button does the same into its test file.
TEST_F(WindowProgramTest, TheRecordButtonRecordsTheMainWindowToAFileFfprobeReads) {
  if (system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ffprobe";
  mkdir((home_ / "recordings").c_str(), 0700);
  mkdir((home_ / "config").c_str(), 0700);
  mkdir((home_ / "config/tovel.shell").c_str(), 0700);
  WriteFile(ConfigJson(), "{\"Record\": {\"SaveDir\": \"" + home_ / "recordings" +
                              "\", \"AudioMode\": 0, \"Fps\": 10, \"CaptureMode\": 1}}");
  WriteFile(home_ / "config.ini", "[App]\nRecord=1\n");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  win32::WindowInfo info;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(program.pid(), "tovel_wnd", &info) || !program.Running(); }));
  ASSERT_TRUE(program.Running()) << program.Err();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("applicationDidFinishLaunching") != std::string::npos; }));
  TitleBar bar;
  ASSERT_TRUE(bar.Find());
  // "recording <id> to <path>" once the click started it.
  std::string log, path;
  int id = 0;
  auto started = [&] {
    log = ReadFile(LogFile());
    size_t at = log.find("): recording ");
    char file[1024] = {0};
    if (at == std::string::npos || std::sscanf(log.c_str() + at, "): recording %d to %1023[^\n]", &id, file) != 2)
      return false;
    path = file;
    return true;
  };
  // A click before the window took it is clicked again; one that was taken shows in the log.
  for (int i = 0; i < 6 && !started(); ++i) {
    ASSERT_TRUE(bar.Find());
    ASSERT_TRUE(bar.Click(624 - 55));
    WaitFor(started, 5);
  }
  ASSERT_TRUE(started()) << "no recording after clicking the record button\n" << log;
  EXPECT_EQ(path.rfind(home_ / "recordings/window_", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".flv") << path;
  EXPECT_TRUE(WaitForPictures(path, 3)) << ProbeVideo(path);
  EXPECT_TRUE(Screenshot(ArtifactPath(home_, "tovel_shell_recording.png"), 0.5));
  ASSERT_TRUE(bar.Click(624 - 55));
  const std::string stopped = "recording " + std::to_string(id) + " stopped";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find(stopped) != std::string::npos; }, 30)) << ReadFile(LogFile());
  auto expect_video = [](const std::string& file) {
    std::string probe = ProbeVideo(file);
    int frames = 0;
    char codec[32] = {0};
    EXPECT_EQ(std::sscanf(probe.c_str(), "%31[^,],%d", codec, &frames), 2) << file << ": " << probe;
    EXPECT_EQ(std::string(codec), "h264") << probe;
    EXPECT_GT(frames, 3) << probe;
  };
  expect_video(path);

  // The capture test button: the main window into the test file, then the question
  // whether to open it (answered by closing the box).
  const std::string test_file = home_ / "data/tovel.shell/capture_test.flv";
  for (int i = 0; i < 6 && ReadFile(LogFile()).find("capture test writing") == std::string::npos; ++i) {
    ASSERT_TRUE(bar.Click(514 - 50));
    WaitFor([&] { return ReadFile(LogFile()).find("capture test writing") != std::string::npos; }, 5);
  }
  ASSERT_NE(ReadFile(LogFile()).find("capture test writing " + test_file), std::string::npos) << ReadFile(LogFile());
  EXPECT_TRUE(WaitForPictures(test_file, 3)) << ProbeVideo(test_file);
  ASSERT_TRUE(bar.Click(514 - 50));
  // The question whether to open the file ("录制完成"): a box of the program's own.
  int bw = 0, bh = 0, bx = 0, by = 0;
  std::string box_id;
  auto find_box = [&] {
    std::string ids = RunCapture("xdotool search --onlyvisible --class MsgBox 2>/dev/null");
    for (size_t at = 0; at < ids.size();) {
      size_t end = ids.find('\n', at);
      std::string id = ids.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? ids.size() : end + 1;
      std::string g = RunCapture("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
      if (std::sscanf(g.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &bx, &by, &bw, &bh) == 4 && bw > 100) {
        box_id = id;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(find_box, 30)) << ReadFile(LogFile());
  EXPECT_NE(ReadFile(LogFile()).find("capture test written to " + test_file), std::string::npos);
  expect_video(test_file);
  // Its close button (top right) answers no.
  const std::string close_box =
      "xdotool mousemove " + std::to_string(bx + bw - 16) + " " + std::to_string(by + 16) + " click 1";
  EXPECT_TRUE(WaitFor([&] {
    if (!find_box()) return true;
    return system(close_box.c_str()) == 0 && WaitFor([&] { return !find_box(); }, 3);
  }, 30));
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(info, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
  // Missing keys were stored with their defaults (saved at exit).
  EXPECT_NE(ReadFile(ConfigJson()).find("\"Format\""), std::string::npos) << ReadFile(ConfigJson());
}

// Alt+P, pressed while another window has the focus, opens the player window; the main
// window carries the icon that config.ini names.
TEST_F(WindowProgramTest, AltPOpensThePlayerAndTheWindowCarriesItsIcon) {
  if (system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace can be made here (unshare -rn)";
  if (system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs imagemagick";
  ASSERT_EQ(system(("convert -size 16x16 xc:'#ff0000' '" + home_ / "icon.png" + "'").c_str()), 0);
  WriteFile(home_ / "config.ini", "[App]\nicon=" + home_ / "icon.png" + "\n");
  Process program("/usr/bin/unshare", {"-rn", ShellProgram(), "--CliMode=teacher", "--config=" + home_ / "config.ini"},
                  env_, home_ / "p");
  win32::WindowInfo info;
  ASSERT_TRUE(WaitFor([&] { return FindWindowOf(program.pid(), "tovel_wnd", &info) || !program.Running(); }));
  ASSERT_TRUE(program.Running()) << program.Err();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogFile()).find("applicationDidFinishLaunching") != std::string::npos; }));
  std::string icon;
  EXPECT_TRUE(WaitFor([&] {
    std::string id = RunCapture("xdotool search --class tovel_wnd 2>/dev/null");
    id = id.substr(0, id.find('\n'));
    // Width, height, then the pixels as ARGB numbers: the file's opaque red is 0xffff0000.
    icon = id.empty() ? std::string() : RunCapture("xprop -id " + id + " -f _NET_WM_ICON 32c _NET_WM_ICON 2>&1");
    return icon.find("= 16, 16, 4294901760, 4294901760") != std::string::npos;
  }, 30)) << icon.substr(0, 300);

  std::string player;
  EXPECT_TRUE(WaitFor([&] {
    if (system("xdotool key alt+p") != 0) return false;
    return WaitFor([&] { return !(player = GeometryOfClass("Tovel Player")).empty(); }, 3);
  })) << "no player window after Alt+P\n" << ReadFile(LogFile());
  EXPECT_EQ(ReadFile(LogFile()).find("the hot key Alt+P could not be registered"), std::string::npos);
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(info, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

}  // namespace

namespace {

// A top-level window of the program found by its class, and clicks at points of its own
// (layout coordinates: the layer draws at 96 dpi, one layout pixel is one screen pixel).
struct ClassWindow {
  std::string cls;
  int width = 0, height = 0, x = 0, y = 0;
  // Once it stays in place: the same geometry twice, a third of a second apart (a window
  // is mapped first and centred right after).
  bool Find(int seconds) {
    std::string last;
    return WaitFor([&] {
      std::string geometry = GeometryOfClass(cls);
      bool same = !geometry.empty() && geometry == last;
      last = geometry;
      if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(330));
      return same && std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &width, &height, &x, &y) == 4 && width > 100;
    }, seconds);
  }
  bool Gone(int seconds) const {
    return WaitFor([&] { return GeometryOfClass(cls).empty(); }, seconds);
  }
  bool Click(int px, int py) const {
    std::string click = "xdotool mousemove " + std::to_string(x + px) + " " + std::to_string(y + py) + " click 1";
    return system(click.c_str()) == 0;
  }
};

// The colour of one pixel of the screen as "rrggbb"; empty when none could be read.
std::string ScreenPixel(int x, int y) {
  std::string raw = RunCapture("/usr/bin/import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                               " -depth 8 rgb:- 2>/dev/null");
  if (raw.size() != 3) return std::string();
  char hex[8];
  std::snprintf(hex, sizeof(hex), "%02x%02x%02x", static_cast<unsigned char>(raw[0]), static_cast<unsigned char>(raw[1]),
                static_cast<unsigned char>(raw[2]));
  return hex;
}

// Where device_setting.xml puts its bottom row (the dialog is 640 x 440, the row 50 high
// with an inset of 12, 10, 16, 10): "Send logs" at 12..122, the language box at 214..344
// and "ok" at 424..520, all from y 400 to 430; the box's items are 24 high.
constexpr int kRowY = 415;
constexpr int kSendLogsX = 67;
constexpr int kLanguageBoxX = 279;
constexpr int kOkX = 472;
constexpr int kLanguageItemHeight = 24;
// The devices button of the main window's title bar, from its right end (four 36-pixel
// buttons, then the 70-pixel devices button).
constexpr int kDevicesButtonFromRight = 4 * 36 + 35;

class SettingsDialogProgramTest : public WindowProgramTest {
 protected:
  // The program with its main window up and its start-up done.
  std::unique_ptr<Process> Start() {
    auto program = std::make_unique<Process>(ShellProgram(), std::vector<std::string>{"--CliMode=teacher"}, env_,
                                             home_ / "p");
    win32::WindowInfo info;
    EXPECT_TRUE(WaitFor([&] { return FindWindowOf(program->pid(), "tovel_wnd", &info) || !program->Running(); }));
    EXPECT_TRUE(program->Running()) << program->Err();
    EXPECT_TRUE(WaitFor([&] { return Count("applicationDidFinishLaunching") > 0; }));
    return program;
  }
  size_t Count(const std::string& text) const {
    const std::string log = ReadFile(LogFile());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Opens the settings dialog with the devices button, as a user does; true once it is
  // drawn and takes clicks.
  bool OpenSettings(ClassWindow* dialog) {
    TitleBar bar;
    const size_t opened = Count("exit InitWindow");
    for (int i = 0; i < 6 && Count("exit InitWindow") == opened; ++i) {
      if (!bar.Find() || !bar.Click(kDevicesButtonFromRight)) return false;
      WaitFor([&] { return Count("exit InitWindow") > opened; }, 5);
    }
    return Count("exit InitWindow") > opened && dialog->Find(30);
  }
};

// Each language chosen with the mouse in the settings dialog's language box (at the
// dialog's bottom edge) and confirmed with "ok" is what config.json keeps for the mode.
TEST_F(SettingsDialogProgramTest, EachLanguageIsChosenWithTheMouse) {
  auto program = Start();
  ASSERT_TRUE(program && program->Running());
  // The box lists the languages of lang.ini by section name: en, zh-CN, zh-TW.
  const struct {
    int index;
    const char* id;
  } choices[] = {{1, "zh-CN"}, {2, "zh-TW"}, {0, "en"}};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.id);
    ClassWindow dialog{"Tovel BaseDialog"};
    ASSERT_TRUE(OpenSettings(&dialog)) << ReadFile(LogFile());
    // The open list lies above the box (it does not fit below it): its last item, not the
    // chosen one (English, the language of this run), is drawn white there.
    const int list_top = kRowY - 15 - 3 * kLanguageItemHeight;
    const int last_item_y = dialog.y + list_top + 2 * kLanguageItemHeight + kLanguageItemHeight / 2;
    EXPECT_TRUE(WaitFor([&] {
      if (!dialog.Click(kLanguageBoxX, kRowY)) return false;
      return WaitFor([&] { return ScreenPixel(dialog.x + kLanguageBoxX + 50, last_item_y) == "ffffff"; }, 3);
    }, 30)) << "the language list is not shown above the box";
    if (choice.index == 1)
      EXPECT_TRUE(Screenshot(ArtifactPath(home_, "tovel_shell_language_list.png"), 0.5));
    ASSERT_TRUE(dialog.Click(kLanguageBoxX, list_top + kLanguageItemHeight * choice.index + kLanguageItemHeight / 2));
    ASSERT_TRUE(dialog.Click(kOkX, kRowY));
    const std::string saved = std::string("\"teacher\" : \"") + choice.id + "\"";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(ConfigJson()).find(saved) != std::string::npos; }, 30))
        << ReadFile(ConfigJson());
    ASSERT_TRUE(dialog.Gone(30));
  }
  ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->Wait(60), 0) << program->Err();
}

// A termination signal ends the program soon, whatever it is doing, and config.json is
// saved as at every exit (a first start stores the mode's language key). The bound is
// generous for a loaded machine; without the fix the program waits for the dialog.
TEST_F(SettingsDialogProgramTest, TerminationWhileAModalDialogIsOpen) {
  auto program = Start();
  ASSERT_TRUE(program && program->Running());
  ClassWindow dialog{"Tovel BaseDialog"};
  ASSERT_TRUE(OpenSettings(&dialog)) << ReadFile(LogFile());
  // "Send logs" runs the log-sending dialog modally.
  ClassWindow send_log{"tovel_msgbox"};
  for (int i = 0; i < 6 && !send_log.Find(1); ++i) {
    ASSERT_TRUE(dialog.Click(kSendLogsX, kRowY));
    send_log.Find(5);
  }
  ASSERT_TRUE(send_log.Find(1)) << ReadFile(LogFile());
  ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->Wait(5), 0) << "still running 5 s after SIGTERM with a dialog open";
  EXPECT_NE(ReadFile(ConfigJson()).find("\"teacher\" : \"\""), std::string::npos) << ReadFile(ConfigJson());
}

// A termination signal right after start, at several moments of start-up (a new home
// folder each time, so the media framework builds its registry in the background), ends
// the program soon, with config.json saved.
TEST_F(WindowProgramTest, TerminationRightAfterStart) {
  const struct {
    const char* moment;  // the log line after which the signal is sent; empty: the main window is up
  } moments[] = {{"window title "}, {"JanusDevice::Init: 1 "}, {""}};
  for (const auto& m : moments) {
    SCOPED_TRACE(*m.moment ? m.moment : "main window up");
    TempDir home;
    auto env = HomeEnv(home.path());
    env["XDG_RUNTIME_DIR"] = env_["XDG_RUNTIME_DIR"];  // the window registry this test reads
    const std::string log_file = home / "data/tovel.shell/log/tovel_0";
    Process program(ShellProgram(), {"--CliMode=teacher"}, env, home / "p");
    win32::WindowInfo info;
    ASSERT_TRUE(WaitFor([&] {
      if (!program.Running()) return true;
      if (!*m.moment) return FindWindowOf(program.pid(), "tovel_wnd", &info);
      return ReadFile(log_file).find(m.moment) != std::string::npos;
    })) << program.Err();
    ASSERT_TRUE(program.Running()) << program.Err();
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(5), 0) << "still running 5 s after SIGTERM\n" << ReadFile(log_file);
    program.Wait(120);
    EXPECT_NE(ReadFile(home / "config/tovel.shell/config.json").find("\"teacher\" : \"\""), std::string::npos)
        << program.Err();
  }
}

}  // namespace
