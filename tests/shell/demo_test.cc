// The demo that scripts/run.sh starts: the program with the demo entry script enters
// a class on a local gateway at start, and still ends cleanly when its window closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "own_display.h"
#include "program_process.h"
#include "rtc/room/room_peer_process.h"
#include "support/janus_gateway.h"
#include "test_util.h"

using shell_test::FindWindowOf;
using shell_test::HomeEnv;
using shell_test::OwnDisplay;
using shell_test::Process;
using shell_test::ReadFile;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WaitFor;
using shell_test::WriteFile;

namespace {

// What scripts/run.sh hands the program: the demo class script, the gateway, a
// user name and entering the class at start; the environment to start it with.
std::map<std::string, std::string> DemoSettings(const TempDir& home, const tovel_test::JanusGateway& gateway,
                                                std::map<std::string, std::string> env) {
  WriteFile(home / "config.ini", std::string("[App]\nScriptFile=") + TOVEL_SOURCE_DIR + "/scripts/demo/class.lua\n");
  env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
  env["TOVEL_DEMO_USER"] = "newcomer";
  env["TOVEL_ENTER_ROOM"] = "1";
  env["TOVEL_ICE_LOOPBACK"] = "1";
  return env;
}

TEST(DemoProgramTest, DemoEntryScriptJoinsAClassOnTheLocalGateway) {
  if (!shell_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();

  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);  // the programs' window registry
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"},
                  DemoSettings(home, gateway, env), home / "program");

  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("(lua:0): demo: stream of") != std::string::npos || !program.Running();
  }, 90)) << log;
  for (const char* line : {"entering the class at start (TOVEL_ENTER_ROOM=1)", "(lua:0): demo: mode teacher",
                           "(lua:0): demo: connected to http://127.0.0.1:", "(lua:0): demo: joined class 1234 as ",
                           "(lua:0): demo: publishing true", "(lua:0): demo: stream of "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("error in call"), std::string::npos) << log;

  win32::WindowInfo main_window;
  ASSERT_TRUE(FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What the user set in config.json is what the class sees: another member measures the
// program's published camera at the configured size and rate. Ctrl-C then ends the program
// as its close button would: exit status 0, the gateway session destroyed once, handles
// detached before it, nothing sent after.
TEST(DemoProgramTest, ConfiguredCameraIsPublishedAndCtrlCLeavesTheGatewayInOrder) {
  if (!shell_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();
  if (gateway.external()) GTEST_SKIP() << "reads the gateway's own log: needs a gateway of its own";

  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  mkdir((home / "config").c_str(), 0700);
  mkdir((home / "config/tovel.shell").c_str(), 0700);
  WriteFile(home / "config/tovel.shell/config.json", R"({"Video":{"fps":15,"width":352,"height":288}})");
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  WriteFile(home / "config.ini", std::string("[App]\nScriptFile=") + TOVEL_SOURCE_DIR + "/scripts/demo/class.lua\n");
  env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
  env["TOVEL_DEMO_USER"] = "measured";
  env["TOVEL_ENTER_ROOM"] = "1";
  env["TOVEL_ICE_LOOPBACK"] = "1";
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "program");
  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  const std::string joined = "(lua:0): demo: joined class 1234 as ";
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("(lua:0): demo: publishing true") != std::string::npos || !program.Running();
  }, 90)) << log;
  size_t at = log.find(joined);
  ASSERT_NE(at, std::string::npos) << log;
  std::string id = Words(log.substr(at + joined.size()))[0];

  // A member of the class subscribes to the program's stream.
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  room_test::PeerProcess peer;
  ASSERT_TRUE(peer.Start(std::string(TOVEL_BIN_DIR) + "/rtc_room_peer", {gateway.http_url(), "1234", "viewer"}));
  ASSERT_NE(peer.WaitPrefix("ready", 30000), "") << peer.Transcript();
  peer.Send("connect");
  ASSERT_NE(peer.WaitPrefix("join ", 30000), "") << peer.Transcript();
  ASSERT_NE(peer.WaitPrefix("enter " + id, 30000), "") << peer.Transcript();
  size_t before = peer.Count();
  peer.Send("subscribe " + id);
  ASSERT_EQ(peer.WaitPrefix("subscribe-call", 30000, before), "subscribe-call 1") << peer.Transcript();
  std::string handle;
  ASSERT_TRUE(room_test::PeerProcess::PollUntil([&] {
    for (const auto& l : peer.Lines()) {
      auto w = Words(l.text);
      if (w.size() == 3 && w[0] == "open" && w[2] == "0") handle = w[1];
    }
    return !handle.empty();
  }, 30000)) << peer.Transcript();
  peer.Send("watch " + handle);
  // Frames 31 and 61 (reported with the time since the member connected): the rate between.
  auto frame = [&](const std::string& number) {
    std::vector<std::string> found;
    room_test::PeerProcess::PollUntil([&] {
      for (const auto& l : peer.Lines()) {
        auto w = Words(l.text);
        if (w.size() == 5 && w[0] == "frame" && w[4] == number) found = w;
      }
      return !found.empty();
    }, 90000);
    return found;
  };
  auto first = frame("31");
  auto last = frame("61");
  ASSERT_FALSE(first.empty() || last.empty()) << peer.Transcript();
  EXPECT_EQ(first[2], "352x288") << "the configured size, not the camera's 640x480";
  double fps = 30.0 * 1000 / (std::stod(last[3]) - std::stod(first[3]));
  // Arrival times: a loaded machine may deliver fewer frames (frame 61 came: frames keep
  // coming), never more than are sent.
  EXPECT_LT(fps, 20) << "the configured 15 frames a second, not 30";
  EXPECT_EQ(peer.Quit(), 0) << peer.Transcript();

  // Ctrl-C.
  ASSERT_EQ(kill(program.pid(), SIGINT), 0);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
  log = ReadFile(log_file);
  // The requests that went out: each "> <path>" line is followed by the request's body.
  std::vector<std::string> sent;
  std::istringstream lines(log);
  bool body_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (body_next) {
      size_t verb = line.find("\"janus\":\"");
      std::string name = verb == std::string::npos ? "" : line.substr(verb + 9, line.find('"', verb + 9) - verb - 9);
      if (name == "detach" || name == "destroy" || !sent.empty()) sent.push_back(name);
    }
    body_next = line.find("): > ") != std::string::npos;
  }
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "destroy"), 1) << log;
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "destroy") << "nothing after the destroy";
  EXPECT_NE(ReadFile(gateway.log_path()).find("Destroying session"), std::string::npos) << gateway.LogTail();
}

// A choice a class script makes during a run is still the choice after a restart: the
// microphone volume set through the script's names is saved to config.json at exit and the
// next run's devices open with it.
TEST(DemoProgramTest, DeviceChoiceMadeDuringARunSurvivesARestart) {
  if (!shell_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  TempDir home;
  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  WriteFile(home / "config.ini", "[App]\nScriptFile=" + home / "choice.lua" + "\n");
  env["TOVEL_ENTER_ROOM"] = "1";  // the script runs at start, not when a lobby asks
  std::string log_file = home / "data/tovel.shell/log/tovel_0";

  auto run = [&](const std::string& script, const std::string& done) {
    WriteFile(home / "choice.lua", script);
    unlink(log_file.c_str());  // only this run's lines
    Process program(ShellProgram(), {"--CliMode=student", "--config=" + home / "config.ini"}, env, home / "program");
    std::string log;
    EXPECT_TRUE(WaitFor([&] {
      log = ReadFile(log_file);
      return log.find(done) != std::string::npos || !program.Running();
    }, 60)) << log;
    win32::WindowInfo main_window;
    EXPECT_TRUE(FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
    EXPECT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
    EXPECT_EQ(program.Wait(60), 0) << program.Err();
    return ReadFile(log_file);
  };

  std::string first = run("local R = tovel_rtc.RoomService\n"
                          "print('choice: start ' .. R.GetMicrophoneVolume())\n"
                          "print('choice: set ' .. tostring(R.SetMicrophoneVolume(77)))\n",
                          "(lua:0): choice: set ");
  ASSERT_NE(first.find("(lua:0): choice: set true"), std::string::npos) << first;
  ASSERT_EQ(first.find("(lua:0): choice: start 77"), std::string::npos) << first;
  std::string saved = ReadFile(home / "config/tovel.shell/config.json");
  EXPECT_NE(saved.find("\"VolIn\" : 77"), std::string::npos) << saved;

  // The saved volume is applied when the class first opens its devices (a preview here).
  std::string second = run("local R = tovel_rtc.RoomService\n"
                           "local room = R.new('u', 1234)\n"
                           "print('choice: preview ' .. tostring(room:Preview(true, false)))\n"
                           "print('choice: start ' .. R.GetMicrophoneVolume())\n",
                           "(lua:0): choice: start ");
  EXPECT_NE(second.find("(lua:0): choice: preview true"), std::string::npos) << second;
  EXPECT_NE(second.find("(lua:0): choice: start 77"), std::string::npos) << second;
}

// A screenshot of a window, read from ImageMagick's PPM output.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;
  bool Parse(const std::string& ppm) {
    std::istringstream in(ppm);
    std::string magic;
    int max = 0;
    if (!(in >> magic >> width >> height >> max) || magic != "P6" || max != 255 || width <= 0 || height <= 0)
      return false;
    in.get();  // the one white-space character before the pixels
    size_t at = static_cast<size_t>(in.tellg());
    if (ppm.size() < at + static_cast<size_t>(width) * height * 3) return false;
    rgb = ppm.substr(at, static_cast<size_t>(width) * height * 3);
    return true;
  }
  int Luma(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(&rgb[(static_cast<size_t>(y) * width + x) * 3]);
    return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
  }
};

// The share of a rectangle's blocks that look like the stand-in camera's picture: its luma
// rises along rows and columns alike (a diagonal gradient, starting again every 200 steps),
// so in any scaled copy it rises along the diagonal and stays the same along the
// anti-diagonal. Flat areas, text and bars rise along neither.
double CameraPatternShare(const Picture& p, int left, int top, int width, int height) {
  constexpr int kBlock = 16, kStep = 6;
  left = std::max(left, kStep);
  top = std::max(top, kStep);
  const int right = std::min(left + width, p.width - kStep), bottom = std::min(top + height, p.height - kStep);
  int blocks = 0, matching = 0;
  for (int by = top; by + kBlock <= bottom; by += kBlock)
    for (int bx = left; bx + kBlock <= right; bx += kBlock) {
      std::vector<int> along, across;
      for (int y = by; y < by + kBlock; y += 2)
        for (int x = bx; x < bx + kBlock; x += 2) {
          along.push_back(p.Luma(x + kStep, y + kStep) - p.Luma(x, y));
          across.push_back(std::abs(p.Luma(x + kStep, y - kStep) - p.Luma(x, y)));
        }
      std::nth_element(along.begin(), along.begin() + along.size() / 2, along.end());
      std::nth_element(across.begin(), across.begin() + across.size() / 2, across.end());
      ++blocks;
      if (along[along.size() / 2] >= 6 && across[across.size() / 2] <= 4) ++matching;
    }
  return blocks ? static_cast<double>(matching) / blocks : 0;
}

struct VideoPlace {
  int index = 0, x = 0, y = 0, width = 0, height = 0;
};

// The places of the last "video windows laid out" line of the log (main-window pixels).
std::vector<VideoPlace> VideoPlaces(const std::string& log) {
  std::vector<VideoPlace> places;
  const std::string key = "video windows laid out over the view ";
  size_t at = log.rfind(key);
  if (at == std::string::npos) return places;
  std::string line = log.substr(at, log.find('\n', at) - at);
  line = line.substr(line.find(':') + 1);
  for (char& c : line)
    if (c == ',' || c == 'x') c = ' ';
  std::istringstream in(line);
  VideoPlace v;
  std::string word;
  while (in >> v.index >> word >> v.x >> v.y >> v.width >> v.height) places.push_back(v);
  return places;
}

// What a newcomer of the demo sees, on a display of the test's own: its own camera and the
// camera of the member who was in the class before it, each in a video window of the class
// (both show the stand-in camera's pattern), over the class's engine view.
TEST(DemoProgramTest, NewcomerSeesItsOwnCameraAndTheOtherMembersVideo) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/Xvfb"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps.sh)";
  TempDir home;
  OwnDisplay display;
  ASSERT_TRUE(display.Start(home / "xvfb.log")) << ReadFile(home / "xvfb.log");
  shell_test::SavedEnvironment saved({"DISPLAY", "XDG_RUNTIME_DIR", "TOVEL_ICE_LOOPBACK"});
  setenv("DISPLAY", display.name().c_str(), 1);
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();

  // The member already in the class, as scripts/run.sh starts it: joins, then publishes.
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  room_test::PeerProcess member;
  ASSERT_TRUE(member.Start(std::string(TOVEL_BIN_DIR) + "/rtc_room_peer", {gateway.http_url(), "1234", "member"}));
  ASSERT_NE(member.WaitPrefix("ready", 60000), "") << member.Transcript();
  member.Send("connect");
  ASSERT_NE(member.WaitPrefix("join ", 60000), "") << member.Transcript();
  member.Send("publish");
  ASSERT_EQ(member.WaitPrefix("publish-call", 60000), "publish-call 1") << member.Transcript();

  mkdir((home / "run").c_str(), 0700);
  auto env = HomeEnv(home.path());
  setenv("XDG_RUNTIME_DIR", env["XDG_RUNTIME_DIR"].c_str(), 1);
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"},
                  DemoSettings(home, gateway, env), home / "program");
  std::string log_file = home / "data/tovel.shell/log/tovel_0";
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(log_file);
    return log.find("(lua:0): demo: showing 2 video(s)") != std::string::npos || !program.Running();
  }, 120)) << log << program.Err();
  EXPECT_EQ(log.find("error in call"), std::string::npos) << log;

  auto found = display.Xdo({"search", "--sync", "--onlyvisible", "--class", "tovel_wnd"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));

  // Both windows show the camera's picture once the streams flow (bounded wait: a loaded
  // machine decodes late).
  Picture shot;
  std::vector<VideoPlace> places;
  std::ostringstream seen;
  bool both = WaitFor([&] {
    places = VideoPlaces(ReadFile(log_file));
    auto r = display.Import({"-window", window, "-depth", "8", "ppm:-"});
    if (places.size() != 2 || r.exit_code != 0 || !shot.Parse(r.out)) return false;
    seen.str("");
    bool all = true;
    for (const VideoPlace& v : places) {
      double share = CameraPatternShare(shot, v.x, v.y, v.width, v.height);
      seen << " window " << v.index << " at " << v.x << "," << v.y << " " << v.width << "x" << v.height << ": "
           << share;
      all = all && share >= 0.3;
    }
    return all;
  }, 180);
  if (const char* dir = getenv("TOVEL_TEST_ARTIFACTS"); dir && *dir) {
    mkdir(dir, 0755);
    display.Import({"-window", window, std::string(dir) + "/demo_class_videos.png"});
  }
  EXPECT_TRUE(both) << "pattern share" << seen.str() << "\n" << ReadFile(log_file);
  ASSERT_EQ(places.size(), 2u) << ReadFile(log_file);
  // Window 0 shows the own camera, window 1 the member's; they lie side by side in the view.
  EXPECT_EQ(places[0].index, 0);
  EXPECT_EQ(places[1].index, 1);
  EXPECT_LE(places[0].x + places[0].width, places[1].x);
  // The title bar above the view is no picture of a camera.
  EXPECT_LT(CameraPatternShare(shot, 0, 0, shot.width, std::min(places[0].y, 30)), 0.05);

  win32::WindowInfo main_window;
  ASSERT_TRUE(shell_test::FindWindowOf(program.pid(), "tovel_wnd", &main_window)) << program.Err();
  ASSERT_TRUE(win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow));
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
  EXPECT_EQ(member.Quit(), 0) << member.Transcript();
}

}  // namespace
