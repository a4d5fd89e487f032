// Class scripts in the running program, entered at start: the size of the view they
// lay out on, SWF movies that ffmpeg wrote loaded the way courseware does, each run
// in a fresh process so that nothing is made yet, protocol-buffer messages, and the
// engine's own sounds on the speaker of a sound server.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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

class ClassScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    mkdir((home_ / "run").c_str(), 0700);
    env_ = HomeEnv(home_.path());
    setenv("XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"].c_str(), 1);
    env_["TOVEL_ENTER_ROOM"] = "1";
  }
  std::string LogFile(const TempDir& home) const { return home / "data/tovel.shell/log/tovel_0"; }
  // Waits until the log of the program run in `home` holds `text` or the program ended
  // (false after a minute of neither); `log` is what was read last.
  bool WaitForLog(Process& program, const TempDir& home, const std::string& text, std::string* log) {
    return WaitFor([&] {
      *log = ReadFile(LogFile(home));
      return log->find(text) != std::string::npos || !program.Running();
    }, 60);
  }

  TempDir home_;
  std::map<std::string, std::string> env_;
};

// A movie with streamed sound in its first frame, loaded asynchronously and at once
// synchronously: the load thread must not make the sound engine while the main thread
// waits for the sound handler. Three fresh processes, each given a minute.
TEST_F(ClassScriptTest, AsynchronousThenSynchronousLoadOfAMovieWithSoundDoesNotHang) {
  const std::string movie = home_ / "sound.swf";
  ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                    "sine=f=440:sample_rate=22050 -t 3 -c:v flv -c:a libmp3lame -ar 22050 -f swf '" +
                    movie + "'")
                       .c_str()),
            0);
  WriteFile(home_ / "load.lua",
            "local path = '" + movie +
                "'\n"
                "gameswf.asyn_createSWFNode(path, function() print('swf async loaded') end)\n"
                "local node = CCSWFNode:create(path, false)\n"
                "print('swf sync loaded ' .. tostring(node ~= nil))\n");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    TempDir home;
    mkdir((home / "run").c_str(), 0700);
    auto env = HomeEnv(home.path());
    env["TOVEL_ENTER_ROOM"] = "1";
    WriteFile(home / "config.ini", "[App]\nScriptFile=" + home_ / "load.lua" + "\n");
    Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "p");
    std::string log;
    bool both = WaitFor([&] {
      log = ReadFile(LogFile(home));
      return (log.find("swf sync loaded true") != std::string::npos &&
              log.find("swf async loaded") != std::string::npos) ||
             !program.Running();
    }, 60);
    EXPECT_TRUE(both) << "hung\n" << log;
    ASSERT_TRUE(program.Running()) << program.Err() << log;
    EXPECT_NE(log.find("swf sync loaded true"), std::string::npos) << log;
    EXPECT_NE(log.find("swf async loaded"), std::string::npos) << log;
    // Killed by the process object when it hangs; otherwise it ends in order on Ctrl-C.
    kill(program.pid(), SIGINT);
    EXPECT_EQ(program.Wait(60), 0) << program.Err();
  }
}

// The program on ALSA's path with no device at all (no sound server, an ALSA configuration
// of its own that defines none): its sounds play on the stand-in speaker, one after
// another for a few seconds while the device lists are read again behind them, and it
// ends in order.
TEST_F(ClassScriptTest, ProgramOnAlsaWithoutDevicesPlaysSoundsAndEnds) {
  const std::string movie = home_ / "sound.swf";
  ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                    "sine=f=440:sample_rate=22050 -t 0.3 -c:v flv -c:a libmp3lame -ar 22050 -f swf '" +
                    movie + "'")
                       .c_str()),
            0);
  WriteFile(home_ / "asound.conf", "# no devices\n");
  // Loads the movie again each time the last load completed, for at least six seconds.
  WriteFile(home_ / "sounds.lua",
            "local path = '" + movie +
                "'\n"
                "local started, loads = os.time(), 0\n"
                "local function again()\n"
                "  loads = loads + 1\n"
                "  if os.time() - started >= 6 then print('sounds played ' .. loads) return end\n"
                "  gameswf.asyn_createSWFNode(path, again)\n"
                "end\n"
                "again()\n");
  WriteFile(home_ / "config.ini", "[App]\nScriptFile=" + home_ / "sounds.lua" + "\n");
  env_.erase("TOVEL_DEVICES");
  env_["ALSA_CONFIG_PATH"] = home_ / "asound.conf";
  env_["PULSE_SERVER"] = "unix:" + home_ / "run/no-server";
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  std::string log;
  const bool played = WaitFor([&] {
    log = ReadFile(LogFile(home_));
    return log.find("sounds played") != std::string::npos || !program.Running();
  }, 60);
  EXPECT_TRUE(played) << "hung\n" << log;
  ASSERT_TRUE(program.Running()) << program.Err() << log;
  EXPECT_NE(log.find("audio devices: ALSA, 0 microphones, 0 speakers"), std::string::npos) << log;
  EXPECT_NE(log.find("startPlayMem"), std::string::npos) << log;
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(60), 0) << program.Err() << ReadFile(LogFile(home_));
}

// RMS of samples at 48 kHz, and the tone's frequency: the median of 50 ms windows counted by
// zero crossings, over windows without a gap (a loaded machine may drop a block).
double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(s[i]) * s[i];
  return n ? std::sqrt(sum / n) : 0;
}
double Rms(const std::vector<int16_t>& s) { return Rms(s.data(), s.size()); }
double ToneHz(const std::vector<int16_t>& s) {
  constexpr size_t kBlock = 480, kWindow = 5 * kBlock;
  std::vector<double> found;
  for (size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    bool whole = true;
    for (size_t b = at; b < at + kWindow; b += kBlock) whole = whole && Rms(&s[b], kBlock) > 500;
    if (!whole) continue;
    int crossings = 0;
    for (size_t i = at + 1; i < at + kWindow; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    found.push_back(crossings / 2.0 / (kWindow / 48000.0));
  }
  if (found.empty()) return 0;
  std::sort(found.begin(), found.end());
  return found[found.size() / 2];
}

// The engine's own sound engine plays on the machine's speaker: beside a sound server of
// the test's own with two speakers, a 1 kHz tone a class script plays with
// ccexp.AudioEngine:play2d comes out of the speaker the user chose, else the default one,
// and not out of the other; it is gone once the script stops it. The script waits for the
// test's word with short silent sounds of the same engine, each started by the last one's
// finish. Each case in a fresh process.
TEST_F(ClassScriptTest, EngineSoundsPlayOnTheChosenOrDefaultSpeaker) {
  tovel_test::SoundServer server;
  ASSERT_TRUE(server.Start("spk")) << server.LogTail();
  server.ApplyEnvironment();
  ASSERT_GE(server.Load("module-null-sink sink_name=chosen sink_properties=device.description=Chosen-Speaker"), 0);
  ASSERT_EQ(server.Run("pactl set-default-sink spk"), 0);
  const std::string tone = home_ / "tone.wav", tick = home_ / "tick.wav";
  ASSERT_EQ(system(("sox -q -n -r 44100 -c 2 -b 16 '" + tone + "' synth 1 sine 1000 vol 0.5").c_str()), 0);
  ASSERT_EQ(system(("sox -q -n -r 22050 -c 1 -b 16 '" + tick + "' trim 0 0.2").c_str()), 0);
  const struct {
    const char* saved;  // the user's speaker in config.json ("" for none)
    const char* heard;
    const char* silent;
  } cases[] = {{"chosen", "chosen", "spk"}, {"", "spk", "chosen"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heard);
    TempDir home;
    mkdir((home / "run").c_str(), 0700);
    const std::string stop = home / "stop";
    WriteFile(home / "engine_sound.lua",
              "local engine = ccexp.AudioEngine\n"
              "local tone = engine:play2d('" + tone + "', true, 1.0)\n"
              "print('engine tone ' .. tone)\n"
              "local function tick()\n"
              "  local f = io.open('" + stop + "', 'r')\n"
              "  if f then f:close() engine:stop(tone) print('engine tone stopped') return end\n"
              "  engine:setFinishCallback(engine:play2d('" + tick + "', false, 1.0), tick)\n"
              "end\n"
              "tick()\n");
    WriteFile(home / "config.ini", "[App]\nScriptFile=" + home / "engine_sound.lua" + "\n");
    if (*c.saved) {
      mkdir((home / "config").c_str(), 0700);
      mkdir((home / "config/tovel.shell").c_str(), 0700);
      WriteFile(home / "config/tovel.shell/config.json", std::string(R"({"Device":{"SpeakDev":")") + c.saved + "\"}}");
    }
    auto env = HomeEnv(home.path());
    env["TOVEL_ENTER_ROOM"] = "1";
    env.erase("TOVEL_DEVICES");
    env["PULSE_SERVER"] = "unix:" + server.dir() + "/pulse/native";
    env["PULSE_RUNTIME_PATH"] = server.dir() + "/pulse";
    env["PULSE_STATE_PATH"] = server.dir() + "/state";
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home / "config.ini"}, env, home / "p");
    std::string log;
    ASSERT_TRUE(WaitForLog(program, home, "engine tone ", &log)) << log;
    ASSERT_TRUE(program.Running()) << program.Err() << log;
    ASSERT_EQ(log.find("engine tone -1"), std::string::npos) << log;

    const std::string heard_at = std::string(c.heard) + ".monitor";
    std::vector<int16_t> heard;
    const bool loud = WaitFor([&] {
      heard = server.Record(heard_at, 0.5);
      return Rms(heard) > 5000 || !program.Running();
    }, 30);
    ASSERT_TRUE(loud) << "RMS " << Rms(heard) << "\n" << ReadFile(LogFile(home));
    heard = server.Record(heard_at, 0.5);  // all of it the tone, at its level
    EXPECT_GT(Rms(heard), 5000);
    EXPECT_NEAR(ToneHz(heard), 1000, 30);
    EXPECT_LT(Rms(server.Record(std::string(c.silent) + ".monitor", 0.5)), 50);

    WriteFile(stop, "");
    ASSERT_TRUE(WaitForLog(program, home, "engine tone stopped", &log)) << log;
    ASSERT_TRUE(program.Running()) << program.Err() << log;
    std::vector<int16_t> after;
    EXPECT_TRUE(WaitFor([&] {
      after = server.Record(heard_at, 0.5);
      return Rms(after) < 50;
    }, 30)) << "RMS " << Rms(after);
    kill(program.pid(), SIGINT);
    EXPECT_EQ(program.Wait(60), 0) << program.Err() << ReadFile(LogFile(home));
  }
  unsetenv("PULSE_SERVER");
}

// The entry script's first statement already sees the view's size, and a later frame
// (an asynchronous load's completion) sees the same.
TEST_F(ClassScriptTest, WindowSizeIsKnownWhenTheEntryScriptStarts) {
  const std::string movie = home_ / "still.swf";
  ASSERT_EQ(system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 0.3 -c:v mjpeg -f swf '" + movie +
                    "'")
                       .c_str()),
            0);
  WriteFile(home_ / "size.lua",
            "local function size(when)\n"
            "  local s = cc.Director:getInstance():getWinSize()\n"
            "  print(string.format('winsize %s %dx%d', when, s.width, s.height))\n"
            "end\n"
            "size('entry')\n"
            "gameswf.asyn_createSWFNode('" +
                movie + "', function() size('later') end)\n");
  WriteFile(home_ / "config.ini", "[App]\nScriptFile=" + home_ / "size.lua" + "\n");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  std::string log;
  ASSERT_TRUE(WaitForLog(program, home_, "winsize later", &log)) << log;
  int entry_w = 0, entry_h = 0, later_w = 0, later_h = 0;
  size_t at = log.find("winsize entry ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "winsize entry %dx%d", &entry_w, &entry_h), 2) << log;
  at = log.find("winsize later ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "winsize later %dx%d", &later_w, &later_h), 2) << log;
  EXPECT_GT(later_w, 200);
  EXPECT_GT(later_h, 200);
  EXPECT_EQ(entry_w, later_w);
  EXPECT_EQ(entry_h, later_h);
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

// The program's engine has "protobuf.c": a class script registers a descriptor set
// protoc made, and the message it encodes is what protoc reads.
TEST_F(ClassScriptTest, ProtobufModuleEncodesWhatProtocReads) {
  const std::string dir = TOVEL_PROTO_DIR;
  const std::string set = home_ / "school.pb", out = home_ / "lesson.bin";
  ASSERT_EQ(system(("protoc -I'" + dir + "' --descriptor_set_out='" + set + "' school.proto").c_str()), 0);
  WriteFile(home_ / "pb.lua",
            "local pb = require('protobuf.c')\n"
            "print('pb same ' .. tostring(pb == protobuf.c))\n"
            "local f = io.open('" + set + "', 'rb')\n"
            "print('pb registered ' .. tostring(pb.register(f:read('*a'))))\n"
            "f:close()\n"
            "local bytes = assert(pb.encode('school.Lesson', {title = '\u8bfe', seat = 3,\n"
            "  pupils = {{name = 'Li', grade = 'SECOND'}}}))\n"
            "local t = pb.decode('school.Lesson', bytes)\n"
            "print('pb decoded ' .. t.pupils[1].name .. ' ' .. t.pupils[1].age .. ' ' .. t.seat)\n"
            "print('pb bad ' .. select(2, pb.decode('school.Lesson', '\\255')))\n"
            "f = io.open('" + out + "', 'wb')\n"
            "f:write(bytes)\n"
            "f:close()\n"
            "print('pb written')\n");
  WriteFile(home_ / "config.ini", "[App]\nScriptFile=" + home_ / "pb.lua" + "\n");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  std::string log;
  ASSERT_TRUE(WaitForLog(program, home_, "pb written", &log)) << log;
  EXPECT_NE(log.find("pb same true"), std::string::npos) << log;
  EXPECT_NE(log.find("pb registered 1"), std::string::npos) << log;
  EXPECT_NE(log.find("pb decoded Li 7 3"), std::string::npos) << log;
  EXPECT_NE(log.find("pb bad the bytes are not a school.Lesson message"), std::string::npos) << log;
  ASSERT_NE(log.find("pb written"), std::string::npos) << log;
  FILE* decoded = popen(("protoc -I'" + dir + "' --decode=school.Lesson school.proto < '" + out + "'").c_str(), "r");
  ASSERT_NE(decoded, nullptr);
  std::string text;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, decoded)) text.append(buf, n);
  EXPECT_EQ(pclose(decoded), 0);
  EXPECT_EQ(text, "title: \"\\350\\257\\276\"\npupils {\n  name: \"Li\"\n  grade: SECOND\n}\nseat: 3\n");
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

// A canvas drawn by a script's function, alone in the scene: nothing else changes and
// no timer runs, yet the function is called in every frame, as a clock or a progress
// bar drawn there needs. The script counts its calls and says when it reached 120.
TEST_F(ClassScriptTest, HandlerCanvasAloneInTheSceneKeepsBeingDrawn) {
  WriteFile(home_ / "canvas.lua",
            "local calls = 0\n"
            "local canvas = base.c.createCanvas(function(vg)\n"
            "  calls = calls + 1\n"
            "  nvgBeginPath(vg)\n"
            "  nvgRect(vg, 0, 0, 20 + calls % 50, 20)\n"
            "  nvgFillColor(vg, nvgRGBA(255, 0, 0, 255))\n"
            "  nvgFill(vg)\n"
            "  if calls == 1 then print('canvas first call') end\n"
            "  if calls == 120 then print('canvas calls ' .. calls) end\n"
            "end)\n"
            "canvas:setContentSize({width = 100, height = 100})\n"
            "canvas:setPosition(10, 10)\n"
            "local scene = cc.Scene:create()\n"
            "scene:addChild(canvas)\n"
            "cc.Director:getInstance():runWithScene(scene)\n"
            "print('canvas shown')\n");
  WriteFile(home_ / "config.ini", "[App]\nScriptFile=" + home_ / "canvas.lua" + "\n");
  Process program(ShellProgram(), {"--CliMode=teacher", "--config=" + home_ / "config.ini"}, env_, home_ / "p");
  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = ReadFile(LogFile(home_));
    return log.find("canvas first call") != std::string::npos || !program.Running();
  }, 60)) << log;
  ASSERT_TRUE(program.Running()) << program.Err() << log;
  // At the animation interval that is two seconds; a loop that stopped drawing never gets there.
  EXPECT_TRUE(WaitFor([&] {
    log = ReadFile(LogFile(home_));
    return log.find("canvas calls 120") != std::string::npos || !program.Running();
  }, 60)) << "the canvas stopped being drawn\n" << log;
  EXPECT_NE(log.find("canvas calls 120"), std::string::npos) << log;
  ASSERT_TRUE(program.Running()) << program.Err() << log;
  kill(program.pid(), SIGINT);
  EXPECT_EQ(program.Wait(60), 0) << program.Err();
}

}  // namespace
