// The sound-engine modules of scripts against the real sound engine: a spoken
// WAV made by espeak-ng and sox plays into the stand-in speaker, its start and
// end reach Lua on the main thread only when the engine queue is drained, and
// sounds found only inside a resource package are played from a copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "clipsave/test_util.h"
#include "lua_test_support.h"
#include "rtc/devices/device_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "webrtc/base/md5.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using cocos_test::LuaModuleFixture;
using device_test::WaitFor;
using tovel_rtc::RTCAudioEngine;

namespace {

class LuaAudioEngineTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    dir_ = cliptest::MakeTempDir("lua-audio");
    // The engine's cache and the writable folder both go below the test's own folder, so the
    // packaged-sound test can count exactly which files were written.
    RTCAudioEngine::setCacheDir((dir_ + "/cache/").c_str());
    cocos2d::FileUtils::getInstance()->setWritablePath(dir_ + "/writable/");
    // Errors raised by Lua handlers end up in the table errors, where a test can count them and
    // read their text.
    Run("errors = {} function __G__TRACKBACK__(msg) errors[#errors + 1] = tostring(msg) end");
  }
  void TearDown() override {
    // Sounds stop before the folder and the Lua state go away: a test that fails early can leave a
    // looping sound playing.
    RTCAudioEngine::getInstance()->stopAll();
    RTCAudioEngine::getInstance()->uncacheAll();
    cliptest::FinishDir(dir_);
    LuaModuleFixture::TearDown();
  }
  // A short spoken phrase: espeak-ng's voice, resampled by sox to 16 kHz mono.
  std::string SpokenWav(const std::string& name) {
    // The espeak output keeps a name of its own (hello.wav.espeak.wav for hello.wav), because sox
    // must not read and write the same file.
    const std::string raw = dir_ + "/" + name + ".espeak.wav", wav = dir_ + "/" + name;
    EXPECT_EQ(cliptest::Run("espeak-ng -w '" + raw + "' 'good morning class' 2>&1"), 0);
    EXPECT_EQ(cliptest::Run("sox '" + raw + "' -r 16000 -c 1 -b 16 '" + wav + "' 2>&1"), 0);
    return wav;
  }
  // Nothing is escaped, so the text must hold no apostrophe, backslash or line break.
  static std::string Quote(const std::string& s) { return "'" + s + "'"; }

  std::string dir_;
};

TEST_F(LuaAudioEngineTest, SpokenWavPlaysAndItsStartAndEndReachLuaOnTheMainThread) {
  const std::string wav = SpokenWav("hello.wav");
  // play2d takes the end handler before the start handler. note(tag) builds a handler that records
  // tag, id, path and whether it ran on the main thread, giving entries such as "start 3
  // /dir/hello.wav true".
  ASSERT_EQ(Run("seen = {} function note(tag) return function(id, path) "
                "seen[#seen + 1] = tag .. ' ' .. id .. ' ' .. path .. ' ' .. tostring(on_main()) end end "
                "id = RTCAudioEngine.play2d(" + Quote(wav) + ", false, 1.0, note('end'), note('start')) return 1"),
            1);
  const int id = std::stoi(Global("id"));
  ASSERT_GE(id, 0);
  // soxi measures the same file independently, which gives the reference length in seconds.
  std::string soxi;
  ASSERT_EQ(cliptest::Run("soxi -D '" + wav + "'", &soxi), 0);
  EXPECT_NEAR(std::stod(Eval("RTCAudioEngine.fileDuration(" + Quote(wav) + ")")), std::stod(soxi), 0.05);
  // The sound ends (its player is gone) while nobody drains the queue: Lua
  // has seen nothing yet.
  ASSERT_TRUE(WaitFor([&] { return RTCAudioEngine::getInstance()->getPlayer(id) == nullptr; }, 60000));
  EXPECT_EQ(Eval("#seen"), "0");
  ASSERT_TRUE(PumpUntil("#seen == 2"));
  const std::string tail = std::to_string(id) + " " + wav + " true";
  EXPECT_EQ(Eval("seen[1]"), "start " + tail);
  EXPECT_EQ(Eval("seen[2]"), "end " + tail);
  EXPECT_EQ(Eval("#errors"), "0");
}

TEST_F(LuaAudioEngineTest, FailingHandlerIsReportedAndTheNextStillArrives) {
  const std::string wav = SpokenWav("fail.wav");
  // The start handler appends its text before it raises the error. Reaching "start,end" therefore
  // shows that it ran and that its failure did not hold back the end handler.
  ASSERT_EQ(Run("order = '' id = TLAudioEngine.play2d(" + Quote(wav) +
                ", false, 0, function() order = order .. 'end' end, "
                "function() order = order .. 'start,' error('start handler broke') end) return 1"),
            1);
  ASSERT_GE(std::stoi(Global("id")), 0);
  ASSERT_TRUE(PumpUntil("order == 'start,end'"));
  EXPECT_EQ(Eval("#errors"), "1");
  EXPECT_NE(Eval("errors[1]").find("start handler broke"), std::string::npos);
}

TEST_F(LuaAudioEngineTest, BothTablesShareTheFunctionsAndLoopsStopThroughEither) {
  const std::string wav = SpokenWav("loop.wav");
  // Lua compares functions by identity, so this holds only if both tables carry the very same
  // function values.
  EXPECT_EQ(Eval("RTCAudioEngine.play2d == TLAudioEngine.play2d and RTCAudioEngine.cache == TLAudioEngine.cache"),
            "true");
  // Each name found as a function adds 1; a missing one gives "nil", adds 0 and leaves the sum
  // below 17.
  int names = 0;
  for (const char* name : {"cache", "uncache", "uncacheAll", "isCached", "setVolume", "setSpeed", "getSpeed",
                           "setLoop", "play2d", "stop", "stopAll", "pause", "resume", "seek", "duration", "position",
                           "fileDuration"})
    names += Eval(std::string("type(TLAudioEngine.") + name + ")") == "function";
  EXPECT_EQ(names, 17);
  ASSERT_EQ(Run("id = RTCAudioEngine.play2d(" + Quote(wav) + ", true) return 1"), 1);
  const int id = std::stoi(Global("id"));
  ASSERT_GE(id, 0);
  // Speed is set through one table and read through the other: both must reach the same player by
  // its id.
  Run("TLAudioEngine.setSpeed(id, 1.5)");
  EXPECT_EQ(Eval("RTCAudioEngine.getSpeed(id)"), "1.5");
  ASSERT_TRUE(WaitFor([&] { return std::stod(Eval("TLAudioEngine.position(id)")) > 0.2; }, 60000));
  std::string soxi;
  ASSERT_EQ(cliptest::Run("soxi -D '" + wav + "'", &soxi), 0);
  // The length is that of the file itself, neither divided by the speed of 1.5 nor changed by
  // looping.
  EXPECT_NEAR(std::stod(Eval("RTCAudioEngine.duration(id)")), std::stod(soxi), 0.05);
  Run("TLAudioEngine.stop(id)");
  // Checked without waiting, so stop must have removed the player by the time it returns.
  EXPECT_EQ(RTCAudioEngine::getInstance()->getPlayer(id), nullptr);
}

TEST_F(LuaAudioEngineTest, MissingFilesUnknownIdsAndWrongTypesGiveTheirDefaults) {
  tovel_test::LogTap log;
  const std::string missing = dir_ + "/missing.wav";
  // Each call in the middle of the list gives one entry, so r[10] to r[12] belong to the two bad
  // play2d calls and getSpeed('x'). The stop, pause and setVolume calls only have to return
  // without an error; their results are not compared.
  ASSERT_EQ(Run("called = 0 function h() called = called + 1 end "
                "r = {RTCAudioEngine.play2d(" + Quote(missing) + ", false, 1, h, h), "
                "RTCAudioEngine.cache(" + Quote(missing) + ", h), "
                "RTCAudioEngine.fileDuration(" + Quote(missing) + "), "
                "RTCAudioEngine.getSpeed(424242), RTCAudioEngine.position(424242), RTCAudioEngine.duration(424242), "
                "RTCAudioEngine.seek(424242, 1), RTCAudioEngine.isCached(" + Quote(missing) + "), "
                "RTCAudioEngine.uncache(" + Quote(missing) + "), "
                "RTCAudioEngine.play2d({}), RTCAudioEngine.play2d(), RTCAudioEngine.getSpeed('x'), "
                "RTCAudioEngine.stop({}), RTCAudioEngine.pause(nil), RTCAudioEngine.setVolume(1e300, 'loud')} "
                "return 1"),
            1);
  EXPECT_EQ(Eval("table.concat({tostring(r[1]), tostring(r[2]), r[3], r[4], r[5], r[6], r[7], tostring(r[8]), "
                 "tostring(r[9]), r[10], r[11], r[12]}, ',')"),
            "-1,false,0,0,0,0,0,false,false,-1,-1,0");
  EXPECT_TRUE(log.Has("play2d file noexist")) << log.All();
  EXPECT_TRUE(log.Has("not exist, can't cache")) << log.All();
  // These updates give a queued handler its chance to run. Without them a count of 0 could just
  // mean that the call had not been delivered yet.
  for (int i = 0; i < 20; ++i) cocos2d::Director::getInstance()->getScheduler()->update(0);
  EXPECT_EQ(Eval("called"), "0");
  EXPECT_EQ(Eval("#errors"), "0");
}

TEST_F(LuaAudioEngineTest, PackagedSoundsPlayFromACopyInTheTempFolder) {
  const std::string wav = SpokenWav("packed.wav");
  const cliptest::Bytes bytes = cliptest::ReadFile(wav);
  const std::string content(bytes.begin(), bytes.end());
  const std::string zip = dir_ + "/res.zip";
  // An extension counts only when it belongs to the last part of the name: the dot in snd.d and
  // the one in "odd.w a/v" both have a slash somewhere after them, so those copies get none.
  struct Case {
    const char* entry;
    const char* extension;  // of the copy
  } cases[] = {
      {"snd/packed.wav", ".wav"},
      {"snd.d/noext", ""},
      // A name that climbs out of its folder still gives a copy inside temp/.
      {"snd/x.wav/../../../../escaped", ""},
      {"snd/odd.w a/v", ""},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Case& c : cases) entries.emplace_back(c.entry, content);
  ASSERT_TRUE(cocos_test::MakeZip(zip, entries));
  auto package = std::make_shared<cocos2d::ZipFile>(zip, "");
  ASSERT_TRUE(cocos2d::FileUtils::getInstance()->addZipPackage(package));
  const std::string temp = dir_ + "/writable/temp/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The copy's name is the MD5 of the whole entry name plus the extension, so folders in the
    // entry never become folders on disk.
    const std::string copy = temp + rtc::Md5Hex(c.entry) + c.extension;
    for (int round = 0; round < 2; ++round) {  // the second play overwrites and reuses the copy
      ASSERT_EQ(Run(std::string("id = RTCAudioEngine.play2d('") + c.entry + "', false, 1, function(i, p) "
                    "last = p end) return 1"),
                1);
      EXPECT_GE(std::stoi(Global("id")), 0);
      // The copy must be complete as soon as play2d returns, before the sound has ended.
      EXPECT_EQ(cliptest::ReadFile(copy), bytes);
      // The end handler receives the path of the copy, not the entry name the script passed.
      ASSERT_TRUE(PumpUntil("last == '" + copy + "'"));
      // Cleared so that the second round waits for its own end and is not satisfied by the first
      // one's path.
      Run("last = nil");
    }
  }
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ + "/writable")) files += e.is_regular_file();
  // Two rounds for each of the four entries still leave four files, since the copy's name depends
  // on the entry alone.
  EXPECT_EQ(files, std::size(cases));
  // Joined to writable/temp/, the third entry would climb out of x.wav, snd, temp and writable and
  // land exactly here.
  EXPECT_FALSE(fs::exists(dir_ + "/escaped"));
}

}  // namespace
