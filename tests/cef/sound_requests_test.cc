// The sound-engine requests of a trusted page on the in-process back end, over
// the real sound engine: sounds made by sox play into the stand-in speaker,
// their end reaches the page as the "RTCAudioEngine.OnPlayEnd" event and as the
// later answer of a finish callback, and refusals answer at once.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cef_test_util.h"
#include "tovel_cef/page_paths.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"

using namespace cef_test;
using tovel_rtc::RTCAudioEngine;
namespace fs = std::filesystem;

namespace {

const char kLobby[] = "http://127.0.0.1:8000/lobby.html";

class SoundRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "cef_sound_" + std::to_string(getpid()) + "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    RTCAudioEngine::setCacheDir((dir_ + "cache/").c_str());
    tovel_cef::SetPageRoots(dir_, dir_);
  }
  void TearDown() override {
    RTCAudioEngine::getInstance()->stopAll();
    RTCAudioEngine::getInstance()->uncacheAll();
    tovel_cef::SetPageRoots("", "");
    if (const char* keep = getenv("TOVEL_TEST_ARTIFACTS"); !keep || !*keep) fs::remove_all(dir_);
  }
  // A tone of `seconds`, 16 kHz mono, made by sox; `ext` chooses the format.
  std::string Tone(const std::string& name, double seconds) {
    const std::string path = dir_ + name;
    const std::string cmd = "sox -n -r 16000 -c 1 '" + path + "' synth " + std::to_string(seconds) +
                            " sine 440 vol 0.5 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  static std::string Q(const std::string& s) { return "\"" + s + "\""; }

  std::string dir_;
};

TEST_F(SoundRequests, EndOfASoundReachesThePageAsEventAndAsTheFinishAnswer) {
  Page page(kLobby);
  const std::string wav = Tone("end.wav", 0.4), other = Tone("other.wav", 0.3);
  Recorder ends;
  page.Call("TLRegisterCallback", {S("RTCAudioEngine.OnPlayEnd"), ends.Function()});

  // Only a path: played once at volume 1; its end is sent although the page
  // registered nothing for it.
  const std::string first = page.Invoke("RTCAudioEngine.play2d", {S(other)});
  ASSERT_EQ(first.rfind("ok|", 0), 0u) << first;
  const int other_id = std::stoi(first.substr(3));
  ASSERT_GE(other_id, 0);
  EXPECT_EQ(ends.Wait(0, 30000), std::to_string(other_id) + "|" + Q(other));

  // A finish callback: the page gets the event and the failure-form answer
  // with the play id as the code. The start callback of a playing sound
  // answers at once.
  const std::string second = page.Invoke("RTCAudioEngine.play2d", {S(wav), B(false), D(1.0)});
  const int id = std::stoi(second.substr(3));
  ASSERT_GE(id, 0);
  Recorder started, finished;
  page.Call("TLCall", {S("RTCAudioEngine.setStartCallback"), I(id), started.Function()});
  page.Call("TLCall", {S("RTCAudioEngine.setFinishCallback"), I(id), finished.Function()});
  EXPECT_EQ(started.Wait(0, 30000), std::to_string(id) + "|" + Q(wav));
  EXPECT_EQ(finished.Wait(0, 30000), std::to_string(id) + "|" + Q(wav));
  EXPECT_EQ(ends.Wait(1, 30000), std::to_string(id) + "|" + Q(wav));
  cef_in_process::Flush();
  EXPECT_EQ(ends.Calls().size(), 2u);
  EXPECT_EQ(finished.Calls().size(), 1u);  // one answer per registration
}

TEST_F(SoundRequests, AnswersAtOnceForRefusalsAndUnknownIds) {
  Page page(kLobby);
  const std::string wav = Tone("long.wav", 2.5);
  const std::string missing = dir_ + "missing.mp3";
  // A sound outside the folders pages may read: its length is not told.
  const std::string outside = ::testing::TempDir() + "cef_sound_outside_" + std::to_string(getpid());
  fs::create_directories(outside);
  const std::string hidden = outside + "/hidden.wav";
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 '" + hidden + "' synth 1.5 sine 440 >/dev/null 2>&1").c_str()), 0);
  struct Case {
    const char* name;
    CefV8ValueList args;
    std::string reply;
  } cases[] = {
      {"RTCAudioEngine.cache", {S(missing)}, "ok|false"},
      {"RTCAudioEngine.isCached", {S(missing)}, "ok|false"},
      {"RTCAudioEngine.uncache", {S(missing)}, "ok|false"},
      {"RTCAudioEngine.setCachedCallback", {S(missing)}, "fail|-1|" + Q("no such " + missing)},
      {"RTCAudioEngine.setStartCallback", {I(987654)}, "fail|-1|\"no such audioId\""},
      {"RTCAudioEngine.setFinishCallback", {S("987654")}, "fail|-1|\"no such audioId\""},
      {"RTCAudioEngine.play2d", {S(missing)}, "ok|-1"},
      {"RTCAudioEngine.play2d", {}, "ok|-1"},
      {"RTCAudioEngine.stop", {I(987654)}, "ok|false"},
      {"RTCAudioEngine.pause", {D(987654.7)}, "ok|false"},
      {"RTCAudioEngine.resume", {Null()}, "ok|false"},
      {"RTCAudioEngine.setVolume", {I(987654), D(0.5)}, "ok|false"},
      {"RTCAudioEngine.setSpeed", {I(987654), D(2)}, "ok|false"},
      {"RTCAudioEngine.setLoop", {I(987654), B(true)}, "ok|false"},
      {"RTCAudioEngine.getSpeed", {I(987654)}, "ok|0"},
      {"RTCAudioEngine.getDuration", {I(987654)}, "ok|0"},
      {"RTCAudioEngine.getCurrentTime", {I(987654)}, "ok|0"},
      {"RTCAudioEngine.getFileDuration", {S(missing)}, "ok|0"},
      {"RTCAudioEngine.getFileDuration", {S(wav)}, "ok|2.5"},
      {"RTCAudioEngine.getFileDuration", {S(hidden)}, "ok|0"},
      {"RTCAudioEngine.getFileDuration", {S(dir_ + "../cef_sound_outside_" + std::to_string(getpid()) + "/hidden.wav")}, "ok|0"},
  };
  for (const Case& c : cases) EXPECT_EQ(page.Invoke(c.name, c.args), c.reply) << c.name << " " << Recorder::Text(c.args.empty() ? nullptr : c.args[0]);
  fs::remove_all(outside);

  // A playing sound answers its controls; its length is seconds as a double.
  const std::string played = page.Invoke("RTCAudioEngine.play2d", {S(wav), B(true), D(0.8)});
  const int id = std::stoi(played.substr(3));
  ASSERT_GE(id, 0);
  const std::string sid = std::to_string(id);
  // The first play of a file waits for its decoding: the length is known once it plays.
  std::string duration;
  EXPECT_TRUE(WaitFor([&] { return (duration = page.Invoke("RTCAudioEngine.getDuration", {I(id)})) == "ok|2.5"; }, 30000))
      << duration;
  EXPECT_EQ(page.Invoke("RTCAudioEngine.setSpeed", {I(id), D(1.5)}), "ok|true");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.getSpeed", {S(sid)}), "ok|1.5");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.pause", {I(id)}), "ok|true");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.resume", {I(id)}), "ok|true");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.stop", {I(id)}), "ok|true");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.stop", {I(id)}), "ok|false");
}

TEST_F(SoundRequests, StopAllIsNeverAnsweredAndLeavesFinishCallbacksUncalled) {
  Page page(kLobby);
  const std::string wav = Tone("loop.wav", 0.3);
  const int id = std::stoi(page.Invoke("RTCAudioEngine.play2d", {S(wav), B(true)}).substr(3));
  ASSERT_GE(id, 0);
  Recorder finished, stop_all;
  page.Call("TLCall", {S("RTCAudioEngine.setFinishCallback"), I(id), finished.Function()});
  page.Call("TLCall", {S("RTCAudioEngine.stopAll"), stop_all.Function()});
  cef_in_process::Flush();
  EXPECT_TRUE(WaitFor([&] { return RTCAudioEngine::getInstance()->getPlayer(id) == nullptr; }, 30000));
  EXPECT_EQ(stop_all.Wait(0, 500), "<none>");
  EXPECT_EQ(finished.Wait(0, 500), "<none>");
}

TEST_F(SoundRequests, CacheCallbacksAnswerWithTheEnginesCode) {
  Page page(kLobby);
  const std::string mp3 = dir_ + "tone.mp3";
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -c:a libmp3lame '" +
                         mp3 + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_EQ(page.Invoke("RTCAudioEngine.cache", {S(mp3)}), "ok|true");
  // Registered while decoding or after it: the engine's code for a file that
  // is cached (1) and the path, in the failure form.
  Recorder cached;
  page.Call("TLCall", {S("RTCAudioEngine.setCachedCallback"), S(mp3), cached.Function()});
  EXPECT_EQ(cached.Wait(0, 30000), "1|" + Q(mp3));
  ASSERT_TRUE(WaitFor([&] { return page.Invoke("RTCAudioEngine.isCached", {S(mp3)}) == "ok|true"; }, 30000));
  Recorder again;
  page.Call("TLCall", {S("RTCAudioEngine.setCachedCallback"), S(mp3), again.Function()});
  EXPECT_EQ(again.Wait(0, 30000), "1|" + Q(mp3));
  EXPECT_EQ(page.Invoke("RTCAudioEngine.uncacheAll", {}), "ok|1");
  EXPECT_EQ(page.Invoke("RTCAudioEngine.setCachedCallback", {S(mp3)}), "fail|-1|" + Q("no such " + mp3));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
