// Sounds of animation timelines in the running program (its Lua modules
// registered, the use-RTC-audio switch set through base.c): start events
// write numbered temporary MP3 files and play them, on the engine's
// AudioEngine with the switch off and on the real sound engine (heard on the
// stand-in speaker) with it on; pause, resume and stop reach the object's
// sound and, when asked, those of its nested objects.
#include <cmath>
#include <string>
#include <vector>

#include "AudioEngine.h"
#include "GAFAsset.h"
#include "GAFObject.h"
#include "clipsave/test_util.h"
#include "cocos/lua_test_support.h"
#include "cocos/zip_builder.h"
#include "gaf/gaf_test_assets.h"
#include "rtc/devices/device_test_util.h"
#include "rtc/sound/sound_test_util.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "webrtc/media/devices/standin_devices.h"

using cocos2d::experimental::AudioEngine;

namespace {

// The extra text is spliced in just before the closing brace, so it must be empty or begin with a
// comma. For example, Start(",\"repeat\":999") gives {"id":7,"action":2,"repeat":999}. Id 7 is the
// one sound in the test assets that has real MP3 content.
std::string Start(const std::string& extra = "", int id = 7) {
  return gaf_test::SoundAction("{\"id\":" + std::to_string(id) + ",\"action\":2" + extra + "}");
}
// Takes no extra fields. The tests below use action 1 to pause, 3 to resume and 5 as a number that
// means nothing.
std::string Event(int action, int id = 7) {
  return gaf_test::SoundAction("{\"id\":" + std::to_string(id) + ",\"action\":" + std::to_string(action) + "}");
}

// Zero crossings of the loud part of a mono signal, as a frequency.
double Frequency(const std::vector<int16_t>& s, int rate) {
  sound_test::Span span = sound_test::Loud(s, 2000);
  // A span of 1000 samples or less is too short to measure. The 0 returned then fails a check for
  // 440 instead of giving a wild figure or dividing by zero.
  if (span.end <= span.begin + 1000) return 0;
  int crossings = 0;
  // A sample of exactly 0 counts as positive, so -1, 0, 1 is one crossing and not two.
  for (size_t i = span.begin + 1; i < span.end; i++) crossings += (s[i - 1] < 0) != (s[i] < 0);
  // A tone crosses zero twice in a cycle, hence the halving: 880 crossings over one second of
  // samples give 440.
  return crossings / 2.0 / ((span.end - span.begin) / static_cast<double>(rate));
}

// Runs each test with real Lua modules and with every engine log line collected. Tests begin with
// the switch off, and a test that wants the RTC engine turns it on itself.
class GafSoundTest : public cocos_test::LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    // The observer captures this fixture, so TearDown has to remove it before the fixture goes
    // away. The lock keeps a line logged on another thread from colliding with a search of the
    // text.
    cocos2d::setLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(engine_log_lock_);
      engine_log_ += line + "\n";
    });
    meow_path_ = scripts_.path() + "/tone.mp3";
    ASSERT_TRUE(sound_test::MakeTone(meow_path_, 440, 1.0, 44100, 1));
    // Kept for two uses: Animation packs these bytes as meow.mp3, and the tests compare the
    // temporary files with them byte for byte.
    meow_ = cliptest::ReadFile(meow_path_);
    tovel_rtc::RTCAudioEngine::setCacheDir((data_.path() + "/cache/").c_str());
    // The output is static and would otherwise carry over from an earlier test, upsetting the
    // check that the engine stayed silent.
    AudioEngine::clearStandInOutput();
    UseRtcAudio(false);
  }
  // The order matters. The switch is set through Lua, so that comes before the base class tears
  // down. Clearing the pool destroys the animation objects, which stop their own sounds, while
  // both engines are still there to be told. The log observer goes after the steps that may still
  // log.
  void TearDown() override {
    UseRtcAudio(true);
    cocos2d::PoolManager::getInstance()->clear();
    AudioEngine::end();
    tovel_rtc::RTCAudioEngine::getInstance()->stopAll();
    tovel_rtc::RTCAudioEngine::getInstance()->uncacheAll();
    cocos2d::setLogObserver(nullptr);
    LuaModuleFixture::TearDown();
  }
  // Goes through the Lua module as a script would, so it works only between the base class's SetUp
  // and TearDown.
  void UseRtcAudio(bool on) { Run(std::string("base.c.use_rtc_audio(") + (on ? "true" : "false") + ")"); }
  // Searches everything logged since SetUp. The text is never cleared within a test, so once a
  // line has been found it stays found.
  bool EngineLogged(const std::string& text) {
    std::lock_guard<std::mutex> guard(engine_log_lock_);
    return engine_log_.find(text) != std::string::npos;
  }

  // An object of anims/cat/cat.gaf, from the folder or from the bundle cat.zip.
  gaf::GAFObject* Animation(const std::vector<std::string>& actions, const std::string& kidAction = "",
                            bool bundle = false) {
    // The asset helpers take file contents as strings; a std::string built from both iterators
    // keeps zero bytes in the MP3.
    std::string meow(meow_.begin(), meow_.end());
    auto files = gaf_test::Files("anims/cat/", gaf_test::GafText(actions, kidAction), meow);
    gaf::GAFAsset* asset = nullptr;
    if (bundle) {
      EXPECT_TRUE(cocos_test::MakeZip(scripts_.path() + "/cat.zip", files));
      asset = gaf::GAFAsset::createWithBundle("cat.zip", "anims/cat/cat.gaf");
    } else {
      gaf_test::WriteFiles(scripts_.path(), files);
      asset = gaf::GAFAsset::create("anims/cat/cat.gaf");
    }
    // ASSERT_NE cannot be used in a function that returns a value, so a failure is recorded here
    // and null is returned. Callers must check for null before using the object.
    EXPECT_NE(asset, nullptr);
    // Callers do not release the object: it lives until the autorelease pool is cleared, in
    // TearDown or by the test itself.
    return asset ? asset->createObject() : nullptr;
  }
  std::string Temp(int n) {
    return cocos2d::FileUtils::getInstance()->getWritablePath() + "temp/" + std::to_string(n) + "_gaf.mp3";
  }
  // Frame numbers counted from 1, as the actions were listed from frame 4.
  static void Show(gaf::GAFObject* o, uint32_t frame) { ASSERT_TRUE(o->gotoAndStop(frame - 1)); }

  std::string meow_path_;
  cliptest::Bytes meow_;
  // Guards engine_log_, which the log observer appends to and EngineLogged reads.
  std::mutex engine_log_lock_;
  std::string engine_log_;
};

TEST_F(GafSoundTest, EachStartWritesTheNextTemporaryFileAndStopsTheSoundBefore) {
  gaf::GAFObject* o = Animation({Start(), Start()});
  ASSERT_NE(o, nullptr);
  // A play id of -1 means that the object holds no sound.
  EXPECT_EQ(o->getSoundPlayId(), -1);
  // Frame 4 is the first to carry an action, and Show turns it into gotoAndStop(3), because the
  // runtime counts frames from 0.
  Show(o, 4);
  int first = o->getSoundPlayId();
  ASSERT_NE(first, -1);
  EXPECT_EQ(o->getSoundFilePath(), Temp(1));
  EXPECT_EQ(cliptest::ReadFile(Temp(1)), meow_);
  EXPECT_EQ(AudioEngine::getState(first), AudioEngine::AudioState::PLAYING);
  Show(o, 5);
  // AudioEngine answers ERROR for an id it no longer holds, so throughout these tests ERROR stands
  // for stopped or finished.
  EXPECT_EQ(AudioEngine::getState(first), AudioEngine::AudioState::ERROR) << "the first sound is stopped";
  EXPECT_NE(o->getSoundPlayId(), -1);
  EXPECT_NE(o->getSoundPlayId(), first);
  EXPECT_EQ(o->getSoundFilePath(), Temp(2));
  EXPECT_EQ(cliptest::ReadFile(Temp(2)), meow_);
  // Showing the same frame again runs no action.
  Show(o, 5);
  // A second run of the action would have written file number 3, so its absence proves that
  // nothing ran.
  EXPECT_FALSE(cocos2d::FileUtils::getInstance()->isFileExist(Temp(3)));
}

TEST_F(GafSoundTest, OnlyRepeat999Loops) {
  // The value must be the JSON number 999: a missing field, a neighbouring number and the string
  // "999" all play once.
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {",\"repeat\":998", false}, {",\"repeat\":999", true}, {",\"repeat\":\"999\"", false}};
  std::vector<std::string> actions;
  for (const auto& c : cases) actions.push_back(Start(c.first));
  gaf::GAFObject* o = Animation(actions);
  ASSERT_NE(o, nullptr);
  for (size_t i = 0; i < actions.size(); ++i) {
    // Case i sits on frame 4 + i, so the looping case, i = 2, is shown as frame 6. Each start
    // replaces the sound before it, so the id read next belongs to this case.
    Show(o, static_cast<uint32_t>(4 + i));
    ASSERT_NE(o->getSoundPlayId(), -1) << cases[i].first;
    EXPECT_EQ(AudioEngine::isLoop(o->getSoundPlayId()), cases[i].second) << cases[i].first;
  }
}

TEST_F(GafSoundTest, SoundsAreReadBesideTheGafFileInAFolderOrABundle) {
  // The folder has to come first. The log is never cleared, so the line expected from the bundle
  // pass would make the folder pass fail if the order were reversed.
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "bundle" : "folder");
    gaf::GAFObject* o = Animation({Start()}, "", bundle);
    ASSERT_NE(o, nullptr);
    Show(o, 4);
    ASSERT_NE(o->getSoundPlayId(), -1);
    EXPECT_EQ(cliptest::ReadFile(o->getSoundFilePath()), meow_) << "anims/cat/meow.mp3";
    // The loose files from the first pass are still on disk during the second, so equal bytes
    // alone would not show that the bundle was used. This log line tells the two routes apart.
    EXPECT_EQ(EngineLogged("GAFAsset::soundEvent\n"), bundle);
    o->stopSound(false);
  }
}

TEST_F(GafSoundTest, StopReachesNestedObjectsAndPauseOnlyTheObjectItself) {
  // The nested timeline starts a looping sound of its own when it is made.
  gaf::GAFObject* o = Animation({Start(",\"repeat\":999")}, Start(",\"repeat\":999"));
  ASSERT_NE(o, nullptr);
  gaf::GAFObject* kid = o->getObjectByName("kid");
  ASSERT_NE(kid, nullptr);
  int kidSound = kid->getSoundPlayId();
  ASSERT_NE(kidSound, -1);
  Show(o, 4);
  int sound = o->getSoundPlayId();
  ASSERT_NE(sound, -1);
  // Show left the object stopped, and pauseAnimation does nothing to an object that is not
  // running, so it is set running first.
  o->setAnimationRunning(true, true);

  o->pauseAnimation();
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::PAUSED);
  // Pausing the animation halts the nested timeline but not its sound; that takes
  // pauseSound(true), tested below.
  EXPECT_EQ(AudioEngine::getState(kidSound), AudioEngine::AudioState::PLAYING);
  EXPECT_FALSE(kid->getIsAnimationRunning());
  o->pauseAnimation();  // not running: nothing
  o->resumeAnimation();
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::PLAYING);

  o->pauseSound(true);
  EXPECT_EQ(AudioEngine::getState(kidSound), AudioEngine::AudioState::PAUSED);
  o->resumSound(true);
  EXPECT_EQ(AudioEngine::getState(kidSound), AudioEngine::AudioState::PLAYING);

  o->stop();
  EXPECT_EQ(o->getSoundPlayId(), -1);
  EXPECT_EQ(kid->getSoundPlayId(), -1);
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::ERROR);
  EXPECT_EQ(AudioEngine::getState(kidSound), AudioEngine::AudioState::ERROR);
  o->stopSound(true);  // nothing left: nothing happens
  EXPECT_EQ(o->getSoundPlayId(), -1);

  // Destroying an object stops the sounds it and its nested objects hold.
  gaf::GAFObject* other = Animation({Start(",\"repeat\":999")}, Start(",\"repeat\":999"));
  ASSERT_NE(other, nullptr);
  Show(other, 4);
  // Both ids are read now because clearing the pool destroys the objects, after which only the
  // engine can be asked.
  sound = other->getSoundPlayId();
  kidSound = other->getObjectByName("kid")->getSoundPlayId();
  cocos2d::PoolManager::getInstance()->clear();
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::ERROR);
  EXPECT_EQ(AudioEngine::getState(kidSound), AudioEngine::AudioState::ERROR);
}

// One looping sound is started on frame 4, then every bad event is shown in turn. After each, the
// same id must still be playing.
TEST_F(GafSoundTest, EventsThatCannotPlayLeaveTheSoundAsItWas) {
  struct Case {
    std::string action;
    const char* logged;  // nullptr: nothing to log
  } cases[] = {
      {Start("", 3), nullptr},                                   // no such sound
      {Start("", 8), "cannot read sound anims/cat/missing.mp3"},  // no such file
      {Start("", 9), "cannot read sound anims/cat/empty.mp3"},    // an empty file
      {gaf_test::SoundAction("not json"), "no sound event"},
      {gaf_test::SoundAction("{\"id\":7}"), "no sound event"},
      {gaf_test::SoundAction("{\"id\":7.5,\"action\":2}"), "no sound event"},
      {Event(5), nullptr},  // no such action
  };
  // With seven cases the frames are: 4 the start, 5 to 11 the cases, 12 the pause and 13 the
  // resume. Adding a case moves the last two, which is why their numbers are worked out from the
  // array size.
  std::vector<std::string> actions = {Start(",\"repeat\":999")};
  for (const Case& c : cases) actions.push_back(c.action);
  actions.push_back(Event(1));
  actions.push_back(Event(3));
  gaf::GAFObject* o = Animation(actions);
  ASSERT_NE(o, nullptr);
  Show(o, 4);
  int sound = o->getSoundPlayId();
  ASSERT_NE(sound, -1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Show(o, static_cast<uint32_t>(5 + i));
    EXPECT_EQ(o->getSoundPlayId(), sound) << cases[i].action;
    EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::PLAYING) << cases[i].action;
    if (cases[i].logged) {
      EXPECT_TRUE(EngineLogged(cases[i].logged)) << cases[i].action << "\n" << engine_log_;
    }
  }
  // The good start wrote file 1. No file 2 means that the failed starts gave up before writing
  // anything.
  EXPECT_FALSE(cocos2d::FileUtils::getInstance()->isFileExist(Temp(2)));
  Show(o, static_cast<uint32_t>(5 + std::size(cases)));
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::PAUSED) << "action 1 pauses";
  Show(o, static_cast<uint32_t>(6 + std::size(cases)));
  EXPECT_EQ(AudioEngine::getState(sound), AudioEngine::AudioState::PLAYING) << "action 3 resumes";
}

TEST_F(GafSoundTest, OtherEventsGoToListenersAndPlayNothing) {
  // The first parameter names the event. Any name other than gafPlaySound is dispatched as a
  // custom event under that name.
  gaf::GAFObject* o = Animation({R"({"kind":4,"params":["onHit","a","","42"]})"});
  ASSERT_NE(o, nullptr);
  std::vector<std::string> got;
  auto* dispatcher = cocos2d::Director::getInstance()->getEventDispatcher();
  dispatcher->addCustomEventListener("onHit", [&](cocos2d::EventCustom* e) {
    auto* action = static_cast<gaf::GAFTimelineAction*>(e->getUserData());
    // Copied out inside the callback, so the check below does not depend on the action outliving
    // the dispatch.
    got.assign(action->params.begin(), action->params.end());
  });
  Show(o, 4);
  // The listener refers to the local variable got, so it must be gone before the test returns.
  dispatcher->removeCustomEventListeners("onHit");
  EXPECT_EQ(got, (std::vector<std::string>{"onHit", "a", "", "42"}));
  EXPECT_EQ(o->getSoundPlayId(), -1);
}

// The engine's AudioEngine plays on the program's speaker too (here the stand-in speaker).
TEST_F(GafSoundTest, WithTheSwitchOffTheEnginesAudioEngineSoundsTheTone) {
  std::string speaker = webrtc::standin::Speakers().at(0).guid;
  webrtc::standin::SetSpeakerRecordingLimit(30);
  // Earlier tests may have left sound in the recording, which would spoil the frequency measured
  // below.
  webrtc::standin::ClearSpeakerRecording(speaker);
  gaf::GAFObject* o = Animation({Start()});
  ASSERT_NE(o, nullptr);
  Show(o, 4);
  int id = o->getSoundPlayId();
  ASSERT_NE(id, -1);
  // The end of a play is reported through the main-thread queue.
  ASSERT_TRUE(device_test::WaitFor(
      [&] {
        // An update with no elapsed time runs the queued functions. Without it the end of the play
        // would never be reported and the wait would run out.
        cocos2d::Director::getInstance()->getScheduler()->update(0);
        return AudioEngine::getState(id) == AudioEngine::AudioState::ERROR;
      },
      20000))
      << "a sound played once ends";
  EXPECT_NEAR(Frequency(webrtc::standin::SpeakerRecording(speaker), webrtc::standin::kSampleRate), 440, 20);
  // The RTC engine knows no player under this id, so the sound did not go through it.
  EXPECT_EQ(tovel_rtc::RTCAudioEngine::getInstance()->getPlayer(id), nullptr);
}

TEST_F(GafSoundTest, WithTheSwitchOnTheSoundEngineSpeakerHearsTheTone) {
  std::string speaker = webrtc::standin::Speakers().at(0).guid;
  webrtc::standin::SetSpeakerRecordingLimit(30);
  webrtc::standin::ClearSpeakerRecording(speaker);
  // Has to happen before the frame is shown, since the start event picks the engine while it runs.
  UseRtcAudio(true);
  gaf::GAFObject* o = Animation({Start(",\"repeat\":999")});
  ASSERT_NE(o, nullptr);
  Show(o, 4);
  int id = o->getSoundPlayId();
  ASSERT_GE(id, 0);
  EXPECT_NE(tovel_rtc::RTCAudioEngine::getInstance()->getPlayer(id), nullptr);
  std::vector<int16_t> heard;
  ASSERT_TRUE(device_test::WaitFor(
      [&] {
        // Kept outside the lambda, so the recording measured below is the very one that met the
        // condition.
        heard = webrtc::standin::SpeakerRecording(speaker);
        sound_test::Span span = sound_test::Loud(heard);
        // Waits for more than half a second of loud sound. At 440 Hz that holds about 440
        // crossings, enough to measure well within the tolerance of 20.
        return span.end > span.begin + static_cast<size_t>(0.5 * webrtc::standin::kSampleRate);
      },
      20000));
  EXPECT_NEAR(Frequency(heard, webrtc::standin::kSampleRate), 440, 20);
  // The engine's own output must hold nothing, or nothing loud, so the tone was not played twice.
  EXPECT_TRUE(AudioEngine::getStandInOutput().empty() ||
              sound_test::Loud(AudioEngine::getStandInOutput(), 2000).end == 0);
  // Turned off meanwhile: the sound still stops where it plays.
  UseRtcAudio(false);
  o->stopSound(false);
  EXPECT_EQ(tovel_rtc::RTCAudioEngine::getInstance()->getPlayer(id), nullptr);
}

}  // namespace
