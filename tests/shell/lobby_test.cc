// The demo lobby in the program's main window: the built program on an X display of the
// test's own (Xvfb; TOVEL_TEST_DISPLAY names one started apart), its lobby page served on
// 127.0.0.1, a real gateway for the class. A click on "Enter class" goes through the page
// bridge to the engine's main thread, where the demo entry script joins the class, and
// the page hears that it is in the class; leaving the class shows the lobby again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_display.h"
#include "program_process.h"
#include "support/janus_gateway.h"
#include "test_util.h"
#include "support/http_listen.h"

using shell_test::HomeEnv;
using shell_test::OwnDisplay;
using shell_test::Process;
using shell_test::ReadFile;
using shell_test::RunProgram;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WaitFor;
using shell_test::WriteFile;

namespace {

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// The last "lobby: <id> at <x> <y>" line of the log: the button's centre in the view.
bool ButtonPlace(const std::string& log, const std::string& id, int* x, int* y) {
  std::string key = "lobby: " + id + " at ";
  size_t at = log.rfind(key);
  if (at == std::string::npos) return false;
  std::istringstream in(log.substr(at + key.size()));
  return static_cast<bool>(in >> *x >> *y);
}

// "#RRGGBB" of one pixel of the window.
std::string PixelOf(const OwnDisplay& display, const std::string& window, int x, int y) {
  auto r = display.Import({"-window", window, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                           "-depth", "8", "txt:-"});
  // "# ImageMagick pixel enumeration: ..." then "0,0: (...)  #RRGGBB  srgb(...)".
  size_t line = r.out.find('\n');
  size_t hash = line == std::string::npos ? line : r.out.find('#', line);
  return hash == std::string::npos ? r.out + r.err : r.out.substr(hash, 7);
}

// The button's green, give or take the compression of Chromium's pictures.
bool IsEnterGreen(const std::string& pixel) {
  if (pixel.size() != 7 || pixel[0] != '#') return false;
  const int want[3] = {0x2e, 0x8b, 0x57};
  for (int k = 0; k < 3; ++k) {
    int v = static_cast<int>(std::strtol(pixel.substr(1 + 2 * k, 2).c_str(), nullptr, 16));
    if (v < want[k] - 16 || v > want[k] + 16) return false;
  }
  return true;
}

void Screenshot(const OwnDisplay& display, const std::string& name) {
  const char* dir = getenv("TOVEL_TEST_ARTIFACTS");
  if (!dir || !*dir) return;
  mkdir(dir, 0755);
  auto r = display.Import({"-window", "root", std::string(dir) + "/" + name});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(LobbyProgramTest, EnterClassFromTheDemoLobbyInTheMainWindow) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/Xvfb"})
    if (!Installed(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps.sh)";
  if (!Installed("/usr/bin/chromium")) GTEST_SKIP() << "needs the chromium package (headless Chromium)";
  TempDir home;
  OwnDisplay display;
  ASSERT_TRUE(display.Start(home / "xvfb.log")) << ReadFile(home / "xvfb.log");
  shell_test::SavedEnvironment saved({"DISPLAY", "XDG_RUNTIME_DIR"});
  setenv("DISPLAY", display.name().c_str(), 1);

  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();

  // The demo's pages, served as scripts/run.sh serves them.
  httplib::Server pages;
  ASSERT_TRUE(pages.set_mount_point("/", TOVEL_SOURCE_DIR "/scripts/demo"));
  int port = pages.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving;
  const bool listening = tovel_test::ListenInThread(pages, serving);
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop{pages, serving};
  ASSERT_TRUE(listening);

  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  // The development console (Lua lines on standard input) is how the test leaves the class:
  // the demo's class has no button of its own.
  WriteFile(home / "config.ini",
            std::string("[App]\nCocosConsole=1\nScriptFile=") + TOVEL_SOURCE_DIR + "/scripts/demo/class.lua\n");
  env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
  env["TOVEL_DEMO_USER"] = "lobbyist";
  env["TOVEL_ICE_LOOPBACK"] = "1";
  std::string lobby = "http://127.0.0.1:" + std::to_string(port) + "/lobby.html";
  // The program's standard input is a pipe of the test's.
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  int saved_stdin = dup(0);
  dup2(console[0], 0);
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini", "--url=" + lobby}, env,
                  home / "program");
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(console[0]);
  struct CloseConsole {
    int fd;
    ~CloseConsole() { close(fd); }
  } close_console{console[1]};
  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("lobby: ready") != std::string::npos || !program.Running();
  }, 180)) << log << program.Err();
  ASSERT_TRUE(program.Running()) << log << program.Err();
  EXPECT_NE(log.find(lobby), std::string::npos) << "the console line names the lobby page\n" << log;

  auto found = display.Xdo({"search", "--sync", "--onlyvisible", "--class", "tovel_wnd"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  std::string window = found.out.substr(0, found.out.find('\n'));
  // The lobby control lies under the title bar (36 pixels high in the main window's layout).
  const int kControlTop = 36;

  // The page is drawn in the main window: the "Enter class" button's green is at its place.
  int x = 0, y = 0;
  std::string pixel;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    if (!ButtonPlace(log, "enter", &x, &y)) return false;
    pixel = PixelOf(display, window, x, kControlTop + y);
    return IsEnterGreen(pixel);
  }, 120)) << "pixel " << pixel << " at " << x << "," << kControlTop + y << "\n" << log;
  Screenshot(display, "lobby.png");

  // A click on it (the window may still be growing: the place is read again for each try).
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    if (log.find("lobby: RoomService.EnterRoom") != std::string::npos) return true;
    if (!ButtonPlace(log, "enter", &x, &y)) return false;
    display.Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(kControlTop + y), "click", "1"});
    return WaitFor([&] { return ReadFile(log_file).find("lobby: RoomService.EnterRoom") != std::string::npos; }, 10);
  }, 120)) << log;

  // The entry script joins the class on the engine's main thread; the page hears of it.
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("lobby: in room true") != std::string::npos &&
           log.find("(lua:0): demo: joined class 1234 as ") != std::string::npos;
  }, 120)) << log;
  for (const char* line : {"(lua:0): demo: mode teacher", "(lua:0): demo: connected to http://127.0.0.1:",
                           "(lua:0): demo: joined class 1234 as "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_LT(log.find("lobby: RoomService.EnterRoom"), log.find("(lua:0): demo: mode teacher")) << log;
  // The class page now covers the lobby.
  EXPECT_TRUE(WaitFor([&] { return !IsEnterGreen(PixelOf(display, window, x, kControlTop + y)); }, 60));
  Screenshot(display, "class.png");

  // Leaving the class brings the lobby back in the main window, out of the class.
  const std::string leave = "tovel_rtc.RoomService.LeaveRoom()\n";
  ASSERT_EQ(write(console[1], leave.data(), leave.size()), static_cast<ssize_t>(leave.size()));
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("lobby: in room false") != std::string::npos;
  }, 120)) << log;
  EXPECT_TRUE(WaitFor([&] {
    pixel = PixelOf(display, window, x, kControlTop + y);
    return IsEnterGreen(pixel);
  }, 60)) << "pixel " << pixel << " at " << x << "," << kControlTop + y;
  Screenshot(display, "lobby_again.png");

  win32::WindowInfo main_window;
  ASSERT_TRUE(shell_test::FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(120), 0) << program.Err();
  // The browser's own log is with the program's logs.
  EXPECT_FALSE(ReadFile(home / "data/tovel.shell/log/cef.log").empty());
}


// A client type without a start page of its own (0, "none") and no --url: the loading
// page says what is missing instead of loading for ever. Entering a class with
// config.json Record/AutoRecord records the engine view until the program ends (ffprobe
// reads the file); a class script loads a page into the lobby browser (Lua LoadUrl).
TEST(LobbyProgramTest, NoStartPageIsSaidAClassIsRecordedAndAScriptLoadsAPage) {
  for (const char* tool : {"/usr/bin/Xvfb"})
    if (!Installed(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps.sh)";
  if (!Installed("/usr/bin/chromium")) GTEST_SKIP() << "needs the chromium package (headless Chromium)";
  TempDir home;
  OwnDisplay display;
  ASSERT_TRUE(display.Start(home / "xvfb.log")) << ReadFile(home / "xvfb.log");
  shell_test::SavedEnvironment saved({"DISPLAY", "XDG_RUNTIME_DIR"});
  setenv("DISPLAY", display.name().c_str(), 1);
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  WriteFile(home / "config.ini", "[App]\nCocosConsole=1\n");
  mkdir((home / "recordings").c_str(), 0700);
  mkdir((home / "config").c_str(), 0700);
  mkdir((home / "config/tovel.shell").c_str(), 0700);
  WriteFile(home / "config/tovel.shell/config.json", "{\"Record\": {\"AutoRecord\": 1, \"SaveDir\": \"" +
                                                         home / "recordings" + "\", \"AudioMode\": 0, \"Fps\": 10}}");
  WriteFile(home / "page.html",
            "<!DOCTYPE html><html><body><script>console.log('page: loaded by the class script')</script></body></html>");
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  int saved_stdin = dup(0);
  dup2(console[0], 0);
  // Nobody answers the question for a client mode: the type stays 0.
  env["TOVEL_NONINTERACTIVE"] = "1";
  Process program(ShellProgram(), {"--CliMode=none", "--config=" + home / "config.ini"}, env, home / "program");
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(console[0]);
  struct CloseConsole {
    int fd;
    ~CloseConsole() { close(fd); }
  } close_console{console[1]};
  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("loading: no start page") != std::string::npos || !program.Running();
  }, 180)) << log << program.Err();
  ASSERT_TRUE(program.Running()) << log << program.Err();
  EXPECT_NE(log.find("loading: no start page (the program names none for this client mode)"), std::string::npos)
      << log;
  Screenshot(display, "no_start_page.png");

  const std::string enter = "tovel_rtc.RoomService:EnterRoom()\n";
  ASSERT_EQ(write(console[1], enter.data(), enter.size()), static_cast<ssize_t>(enter.size()));
  std::string recording;
  int id = 0;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    size_t at = log.find("): class recording ");
    if (at == std::string::npos) return false;
    char path[1024] = {0};
    if (std::sscanf(log.c_str() + at, "): class recording %d to %1023[^\n]", &id, path) != 2) return false;
    recording = path;
    return true;
  }, 60)) << log;
  EXPECT_EQ(recording.rfind(home / "recordings/room_", 0), 0u) << recording;
  // A few pictures of class: the recording is read while it grows (the capture may run far
  // behind its frame rate on a loaded machine, so the test waits for pictures, not seconds).
  std::string probe;
  int frames = 0;
  char codec[32] = {0};
  auto probe_recording = [&] {
    probe.clear();
    if (FILE* p = popen(("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                         "stream=codec_name,nb_read_frames -of csv=p=0 '" + recording + "' 2>&1").c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) probe.append(buf, n);
      pclose(p);
    }
    frames = 0;
    return std::sscanf(probe.c_str(), "%31[^,],%d", codec, &frames) == 2;
  };
  EXPECT_TRUE(WaitFor([&] { return probe_recording() && frames > 3; }, 120)) << probe;

  const std::string load = "print('LoadUrl ' .. tostring(tovel_rtc.RoomService:LoadUrl('file://" + home / "page.html" +
                           "')))\n";
  ASSERT_EQ(write(console[1], load.data(), load.size()), static_cast<ssize_t>(load.size()));
  EXPECT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("page: loaded by the class script") != std::string::npos;
  }, 120)) << log;
  EXPECT_NE(log.find("LoadUrl true"), std::string::npos) << log;

  win32::WindowInfo main_window;
  ASSERT_TRUE(shell_test::FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(120), 0) << program.Err();
  // The browser's own log is with the program's logs.
  EXPECT_FALSE(ReadFile(home / "data/tovel.shell/log/cef.log").empty());
  // Quitting stopped the class recording; ffprobe reads its pictures.
  EXPECT_NE(ReadFile(log_file).find("class recording " + std::to_string(id) + " stopped"), std::string::npos)
      << ReadFile(log_file);
  EXPECT_TRUE(probe_recording()) << probe;
  EXPECT_EQ(std::string(codec), "h264") << probe;
  EXPECT_GT(frames, 3) << probe;
}


// The title bar's room test, pressed while the lobby shows: the classroom page, over
// which the test's videos are drawn, comes to the front while the test runs; pressed
// again, the test ends and the lobby is back.
TEST(LobbyProgramTest, TheRoomTestButtonShowsTheClassroomPageWhileItRuns) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/Xvfb"})
    if (!Installed(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps.sh)";
  TempDir home;
  OwnDisplay display;
  ASSERT_TRUE(display.Start(home / "xvfb.log")) << ReadFile(home / "xvfb.log");
  shell_test::SavedEnvironment saved({"DISPLAY", "XDG_RUNTIME_DIR"});
  setenv("DISPLAY", display.name().c_str(), 1);
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  env["TOVEL_ICE_LOOPBACK"] = "1";
  WriteFile(home / "config.ini", "[Test]\nurl=" + gateway.http_url() + "\nroomId=1234\nUser=tester\n");
  WriteFile(home / "lobby.html", "<!DOCTYPE html><html><body style='background:#ffffff'>lobby</body></html>");
  Process program(ShellProgram(),
                  {"--CliMode=teacher", "--config=" + home / "config.ini", "--url=file://" + home / "lobby.html"}, env,
                  home / "program");
  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log_file).find("applicationDidFinishLaunching") != std::string::npos; },
                      120))
      << program.Err();
  auto found = display.Xdo({"search", "--sync", "--onlyvisible", "--class", "tovel_wnd"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  std::string window = found.out.substr(0, found.out.find('\n'));
  int width = 0, height = 0;
  std::string last;
  // The window's final (maximised) size: the same twice in a row.
  ASSERT_TRUE(WaitFor([&] {
    auto g = display.Xdo({"getwindowgeometry", "--shell", window});
    bool same = g.out == last;
    last = g.out;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return same && std::sscanf(g.out.c_str(), "WINDOW=%*d X=%*d Y=%*d WIDTH=%d HEIGHT=%d", &width, &height) == 2 &&
           width > 700;
  }, 60));
  // A point of the page area, low on the left (the videos are not there).
  const int px = 20, py = height - 20;
  auto light = [&] {
    std::string p = PixelOf(display, window, px, py);
    if (p.size() != 7) return false;
    for (int k = 0; k < 3; ++k)
      if (std::strtol(p.substr(1 + 2 * k, 2).c_str(), nullptr, 16) < 0xD0) return false;
    return true;
  };
  ASSERT_TRUE(WaitFor(light, 120)) << "the lobby page is not shown: " << PixelOf(display, window, px, py);
  // The room test button: 414 - 45 pixels left of the title bar's right end.
  const std::string bx = std::to_string(width - 414 + 45);
  auto click = [&] { display.Xdo({"mousemove", "--window", window, bx, "18", "click", "1"}); };
  click();
  EXPECT_TRUE(WaitFor([&] { return !light(); }, 60)) << ReadFile(log_file);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log_file).find("1234") != std::string::npos; }, 60));
  Screenshot(display, "room_test.png");
  click();
  EXPECT_TRUE(WaitFor(light, 60)) << "the lobby did not come back: " << PixelOf(display, window, px, py);

  win32::WindowInfo main_window;
  ASSERT_TRUE(shell_test::FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(120), 0) << program.Err();
}

// The lobby's browser asks the name service only for what the class gives it. The program
// runs in a network namespace of its own whose name server is a logger on its loopback
// (answering "no such name"); the page comes from that loopback too, by address.
TEST(LobbyProgramTest, TheBrowserLooksUpNoHostOfItsOwn) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/unshare", "/usr/bin/python3", "/usr/sbin/ip"})
    if (!Installed(tool)) GTEST_SKIP() << "needs " << tool;
  if (!Installed("/usr/bin/chromium")) GTEST_SKIP() << "needs the chromium package (headless Chromium)";
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace with its own name server needs root";
  TempDir home;
  OwnDisplay display;
  ASSERT_TRUE(display.Start(home / "xvfb.log")) << ReadFile(home / "xvfb.log");
  mkdir((home / "run").c_str(), 0700);
  mkdir((home / "www").c_str(), 0700);
  WriteFile(home / "www/lobby.html",
            "<!doctype html><title>lobby</title><script>console.log('name test: page up')</script>");
  WriteFile(home / "resolv.conf", "nameserver 127.0.0.1\n");
  WriteFile(home / "config.ini", "[App]\n");
  // Records each question's name and answers NXDOMAIN.
  WriteFile(home / "dns.py", R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 53))
out = open(sys.argv[1], 'a', buffering=1)
out.write('ready\n')
while True:
    data, peer = s.recvfrom(4096)
    if len(data) < 12: continue
    i, labels = 12, []
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode('ascii', 'replace')); i += data[i] + 1
    out.write('name ' + '.'.join(labels) + '\n')
    s.sendto(data[:2] + b'\x81\x83' + data[4:6] + b'\x00' * 6 + data[12:i + 5], peer)
)");
  // The program runs 40 s after its page is up, then is asked to end.
  WriteFile(home / "run.sh", "set -e\n"
                             "ip link set lo up\n"
                             "mount --make-rprivate /\n"
                             "mount --bind '" + home / "resolv.conf" + "' /etc/resolv.conf\n"
                             "python3 '" + home / "dns.py" + "' '" + home / "names.txt" + "' & dns=$!\n"
                             "python3 -m http.server --bind 127.0.0.1 8931 --directory '" + home / "www" +
                             "' >/dev/null 2>&1 & web=$!\n"
                             "sleep 1\n"
                             "set +e\n"
                             "\"$@\" & program=$!\n"
                             "for i in $(seq 1 180); do\n"
                             "  grep -q 'name test: page up' '" + home / "data/tovel.shell/log/tovel_0" +
                             "' 2>/dev/null && break\n"
                             "  sleep 1\n"
                             "done\n"
                             "sleep 40\n"
                             "kill -TERM $program; wait $program\n"
                             "kill $dns $web\n");
  auto env = HomeEnv(home.path());
  env["DISPLAY"] = display.name();
  Process program("/usr/bin/unshare",
                  {"--net", "--mount", "/bin/bash", home / "run.sh", ShellProgram(), "--CliMode=teacher",
                   "--config=" + home / "config.ini", "--url=http://127.0.0.1:8931/lobby.html"},
                  env, home / "program");
  EXPECT_GE(program.Wait(400), 0) << "still running";
  const std::string log = ReadFile(home / "data/tovel.shell/log/tovel_0");
  ASSERT_NE(log.find("name test: page up"), std::string::npos) << log << program.Err();
  const std::string names = ReadFile(home / "names.txt");
  ASSERT_EQ(names.compare(0, 6, "ready\n"), 0) << names << program.Err();
  std::istringstream lines(names.substr(6));
  std::vector<std::string> asked;
  for (std::string line; std::getline(lines, line);)
    if (line != "name localhost") asked.push_back(line);
  EXPECT_TRUE(asked.empty()) << names;
}

}  // namespace
