// The device settings as the program as built applies them: config.json's Audio group and
// the scripts' DefaultAudioParam switch the sound server's echo canceller (a PulseAudio
// daemon of the test's own, looked at with pactl), and a camera capture with no camera
// chosen yet records the first camera's pictures.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "program_process.h"
#include "support/sound_server.h"
#include "test_util.h"

using shell_test::HaveDisplay;
using shell_test::HomeEnv;
using shell_test::Process;
using shell_test::ReadFile;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WaitFor;
using shell_test::WriteFile;

namespace {

// What a shell command prints.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class DeviceSettingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  }
  // A fresh home for one run of the program with `script` as its entry script and, unless
  // empty, `config_json` as its config.json.
  std::map<std::string, std::string> Home(const TempDir& home, const std::string& script,
                                          const std::string& config_json) {
    mkdir((home / "run").c_str(), 0700);
    if (!config_json.empty()) {
      mkdir((home / "config").c_str(), 0700);
      mkdir((home / "config/tovel.shell").c_str(), 0700);
      WriteFile(home / "config/tovel.shell/config.json", config_json);
    }
    WriteFile(home / "entry.lua", script);
    WriteFile(home / "config.ini", "[App]\nScriptFile=" + home / "entry.lua" + "\n");
    auto env = HomeEnv(home.path());
    env["TOVEL_ENTER_ROOM"] = "1";
    return env;
  }
  static std::string LogFile(const TempDir& home) { return home / "data/tovel.shell/log/tovel_0"; }
  // The program's log once its entry script printed `line` (or the program ended).
  static std::string LogOncePrinted(Process& program, const TempDir& home, const std::string& line) {
    std::string log;
    WaitFor([&] {
      log = ReadFile(LogFile(home));
      return log.find(line) != std::string::npos || !program.Running();
    }, 60);
    return log;
  }
};

// The loopback test of the devices runs the server's microphone and speakers together; the
// canceller is loaded between them, with gain control, only as the settings say. The last
// setting made counts: a script's call after the config.json values.
TEST_F(DeviceSettingsProgramTest, AudioSettingsSwitchTheSoundServersEchoCanceller) {
  tovel_test::SoundServer server;
  ASSERT_TRUE(server.Start("spk")) << server.LogTail();
  ASSERT_GE(server.Load("module-sine-source source_name=vmic frequency=1000 rate=48000"), 0);
  const std::string loopback = "print('loopback ' .. tostring(tovel.DeviceApi.StartAudioLoopback('vmic', 'spk')))\n";
  const struct {
    const char* what;
    const char* config_json;  // "" for none (a fresh start)
    const char* lua;          // run before the loopback starts
    bool cancel;
    const char* gain_control;  // the canceller's digital_gain_control when loaded
  } cases[] = {
      {"config.json aec 1, agc 1", R"({"Audio":{"aec":1,"agc":1}})", "", true, "1"},
      {"config.json aec 0", R"({"Audio":{"aec":0,"agc":0}})", "", false, ""},
      {"fresh config.json, a script's DefaultAudioParam(1, 0)", "",
       "assert(tovel_rtc.RoomService.DefaultAudioParam(1, 0) == true)\n", false, ""},
      {"config.json aec 0, a script's DefaultAudioParam(0, 1)", R"({"Audio":{"aec":0,"agc":1}})",
       "assert(tovel_rtc.RoomService.DefaultAudioParam(0, 1) == true)\n", true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    auto env = Home(home, std::string(c.lua) + loopback, c.config_json);
    env.erase("TOVEL_DEVICES");
    env["PULSE_SERVER"] = "unix:" + server.dir() + "/pulse/native";
    env["PULSE_RUNTIME_PATH"] = server.dir() + "/pulse";
    env["PULSE_STATE_PATH"] = server.dir() + "/state";
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "p");
    const std::string log = LogOncePrinted(program, home, "loopback ");
    ASSERT_NE(log.find("loopback true"), std::string::npos) << log << program.Err();
    // Both streams run on the server (through the canceller's devices or straight).
    ASSERT_TRUE(WaitFor([&] {
      return !server.Output("pactl list short source-outputs").empty() &&
             !server.Output("pactl list short sink-inputs").empty();
    }, 60)) << ReadFile(LogFile(home));
    const std::string modules = server.Output("pactl list short modules");
    const size_t at = modules.find("module-echo-cancel");
    EXPECT_EQ(at != std::string::npos, c.cancel) << modules;
    if (c.cancel && at != std::string::npos) {
      const std::string line = modules.substr(at, modules.find('\n', at) - at);
      EXPECT_NE(line.find("aec_method=webrtc"), std::string::npos) << line;
      EXPECT_NE(line.find("noise_suppression=1"), std::string::npos) << line;
      EXPECT_NE(line.find("analog_gain_control=0"), std::string::npos) << line;
      EXPECT_NE(line.find(std::string("digital_gain_control=") + c.gain_control), std::string::npos) << line;
    }
    kill(program.pid(), SIGINT);
    EXPECT_EQ(program.Wait(60), 0) << program.Err();
    // The program's streams and canceller are gone with it.
    EXPECT_TRUE(WaitFor([&] {
      return server.Output("pactl list short modules").find("module-echo-cancel") == std::string::npos;
    }, 30));
  }
}

// A camera capture of a fresh start (no camera chosen in config.json): the first camera
// (the stand-ins' first) is captured, and the file has its pictures.
TEST_F(DeviceSettingsProgramTest, CameraCaptureWithNoCameraChosenRecordsTheFirstCamera) {
  TempDir home;
  const std::string flv = home / "data/tovel.shell/camera.flv";
  auto env = Home(home,
                  "print('capture ' .. tovel_rtc.RoomService.StartCapture('" + flv +
                      "', 0, 15, 320, 240, 300000, 32000))\n",
                  "");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "p");
  std::string log = LogOncePrinted(program, home, "capture ");
  ASSERT_NE(log.find("capture "), std::string::npos) << log << program.Err();
  const std::string count = "ffprobe -v error -select_streams v -count_frames -show_entries "
                            "stream=width,height,nb_read_frames -of csv=p=0 '" + flv + "' 2>/dev/null";
  // Pictures reach the file while it is written.
  std::string frames;
  EXPECT_TRUE(WaitFor([&] {
    frames = Output(count);
    int w = 0, h = 0, n = 0;
    return (std::sscanf(frames.c_str(), "%d,%d,%d", &w, &h, &n) == 3 && n >= 5) || !program.Running();
  }, 60)) << frames << "\n" << ReadFile(LogFile(home));
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
  log = ReadFile(LogFile(home));
  EXPECT_NE(log.find("AutoSelectCapture Standin Camera"), std::string::npos) << log;
  frames = Output(count);
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(std::sscanf(frames.c_str(), "%d,%d,%d", &w, &h, &n), 3) << frames;
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GE(n, 5);
}

}  // namespace
