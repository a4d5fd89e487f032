// The sound engine end to end: files made by ffmpeg and sox, decoded into the
// cache, played through the voice engine into the stand-in speaker, which
// records what it plays.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/devices/device_test_util.h"
#include "sound_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "webrtc/base/md5.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/voice_engine/include/voe_base.h"

using namespace tovel_rtc;
using device_test::WaitFor;

namespace {

// A play call returns an id that is also the voice channel's number, while opening, decoding and
// stopping may go on after the call has returned. Tests therefore poll with WaitFor for a state,
// use DrainWorker to get past requests already posted, and then look at the speaker's recording or
// at channels. The recording is judged by where loud sound begins and ends, its longest gap and
// its zero-crossing frequency. The engine is one shared instance, so the fixture stops and
// uncaches everything after a test.
constexpr int kRate = webrtc::standin::kSampleRate;  // the speaker's
constexpr int kBlock = webrtc::standin::kFrameSamples;

// What the engine's callbacks reported, from whichever thread.
struct Events {
  std::mutex mutex;
  std::vector<std::string> seen;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(e);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy made under the lock, so the caller can walk it while callbacks keep adding.
    return seen;
  }
  size_t Count() { return All().size(); }
  static void Start(int id, const char* path, void* user) {
    static_cast<Events*>(user)->Add("start " + std::to_string(id) + " " + path);
  }
  static void Finish(int id, const char* path, void* user) {
    static_cast<Events*>(user)->Add("finish " + std::to_string(id) + " " + path);
  }
  static void Cached(int result, const char* path, void* user) {
    static_cast<Events*>(user)->Add("cached " + std::to_string(result) + " " + path);
  }
};

// Lets every request posted to the worker thread so far run.
void DrainWorker() {
  // Posted messages are handled in order, so when the marker's turn comes everything posted before
  // it has run. Requests posted later are not covered.
  struct Marker : rtc::MessageHandler {
    void OnMessage(rtc::Message*) override { done.set_value(); }
    std::promise<void> done;
  } marker;
  auto done = marker.done.get_future();
  JanusDevice::GetInstance()->GetWorkerThread()->Post(&marker);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Whether the voice engine still has the channel (asking it to stop playout
// changes nothing on a channel that does not play).
bool ChannelExists(int channel) {
  webrtc::VoEBase* base = webrtc::VoEBase::GetInterface(JanusDevice::GetInstance()->GetVoiceEngine());
  return base && base->StopPlayout(channel) == 0;
}

class SoundEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = RTCAudioEngine::getInstance();
    dir_ = cliptest::MakeTempDir("sound-engine");
    cache_ = dir_ + "/cache/";
    engine_->setCacheDir(cache_.c_str());
    speaker_ = webrtc::standin::Speakers().at(0).guid;
    webrtc::standin::SetSpeakerRecordingLimit(30);
    // The recording belongs to the speaker, not to a test, so an earlier sound would otherwise be
    // counted as this one's.
    webrtc::standin::ClearSpeakerRecording(speaker_);
  }
  void TearDown() override {
    // The order matters: players stop first, then the cache is emptied, then the worker runs what
    // is still queued; after that the folder can go without pulling files from under a request.
    engine_->stopAll();
    engine_->uncacheAll();
    DrainWorker();
    cliptest::FinishDir(dir_);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string Mp3(const std::string& name, double seconds, int hz = 440) {
    const std::string path = Path(name);
    // Being 44100 Hz stereo, the source has to be resampled and reduced to one channel to reach
    // the 16000 Hz mono of the cache.
    EXPECT_TRUE(sound_test::MakeTone(path, hz, seconds, 44100, 2));
    return path;
  }
  std::string Wav(const std::string& name, double seconds, int hz = 440) {
    const std::string path = Path(name);
    EXPECT_EQ(cliptest::Run("sox -r 16000 -n -r 16000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol 0.5"),
              0);
    return path;
  }
  std::vector<int16_t> Speaker() { return webrtc::standin::SpeakerRecording(speaker_); }
  // For a sound that ended: its stop has run, so everything it played is
  // recorded (the speaker stops with the last sound).
  sound_test::Span Played() {
    DrainWorker();
    return sound_test::Loud(Speaker());
  }
  // For a sound that plays on: waits until the speaker has carried it and then
  // `quiet_ms` of silence.
  sound_test::Span PlayedSpan(int quiet_ms, int timeout_ms = 20000) {
    sound_test::Span span;
    WaitFor(
        [&] {
          // Span and size come from one copy; two separate calls could see the recording at
          // different lengths.
          const auto s = Speaker();
          span = sound_test::Loud(s);
          return span.end > span.begin && s.size() > span.end + static_cast<size_t>(quiet_ms) * kRate / 1000;
        },
        timeout_ms);
    return span;
  }
  bool Gone(int id) {
    // A missing player doesn't mean its channel has gone too, so tests drain the worker before
    // they ask ChannelExists.
    return WaitFor([&] { return engine_->getPlayer(id) == nullptr; }, 20000);
  }

  RTCAudioEngine* engine_ = nullptr;
  std::string dir_;
  std::string cache_;
  std::string speaker_;
};

TEST_F(SoundEngineTest, Mp3IsDecodedIntoTheCacheAndPlayedOnce) {
  const std::string mp3 = Mp3("tone.mp3", 1.0);
  Events events;
  const int id = engine_->play2d(mp3.c_str(), false, 1.0f);
  ASSERT_GE(id, 0);
  // Callbacks can be set after play2d because the file has to be decoded first, and a start
  // callback set late still runs at once.
  ASSERT_TRUE(engine_->setFinishCallback(id, &Events::Finish, &events));
  ASSERT_TRUE(engine_->setStartCallback(id, &Events::Start, &events));
  ASSERT_TRUE(Gone(id));

  // The cache names a file after the MD5 of the source's path, not of its contents.
  const std::string target = cache_ + rtc::Md5Hex(mp3) + ".wav";
  EXPECT_EQ(sound_test::Soxi("-r", target), "16000");
  EXPECT_EQ(sound_test::Soxi("-c", target), "1");
  EXPECT_TRUE(engine_->isCached(mp3.c_str()));
  // Small decoded files play from memory: the callbacks carry the source's path.
  const auto seen = events.All();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "start " + std::to_string(id) + " " + mp3);
  EXPECT_EQ(seen[1], "finish " + std::to_string(id) + " " + mp3);

  // Played has to come before Speaker: it drains the worker, so the copy taken next holds the
  // whole sound.
  const auto span = Played();
  const auto sound = Speaker();
  EXPECT_NEAR(static_cast<double>(span.end - span.begin) / kRate, 1.0, 0.1);
  EXPECT_LE(span.longest_gap, static_cast<size_t>(kBlock));
  // The frequency is taken over half a second beginning a tenth of a second in, clear of the
  // tone's edges.
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(sound.data() + span.begin + kRate / 10, kRate / 2, kRate), 440,
              10);
  EXPECT_FALSE(engine_->stop(id));
}

TEST_F(SoundEngineTest, LoopedSoundRestartsWithoutAGap) {
  const std::string wav = Wav("short.wav", 0.25);
  Events events;
  const int id = engine_->play2d(wav.c_str(), true, 1.0f);
  ASSERT_GE(id, 0);
  engine_->setFinishCallback(id, &Events::Finish, &events);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto span = sound_test::Loud(Speaker());
        // A span of 1.2 s from a 0.25 s file needs at least four restarts.
        return span.end - span.begin > static_cast<size_t>(kRate) * 6 / 5;
      },
      20000));
  const auto span = sound_test::Loud(Speaker());
  EXPECT_LE(span.longest_gap, static_cast<size_t>(kBlock));
  // Position starts over with each pass, so it stays within the 0.25 s of the file; the rest is a
  // small margin.
  EXPECT_LT(engine_->getCurrentTime(id), 0.26f);
  EXPECT_TRUE(engine_->stop(id));
  EXPECT_EQ(events.Count(), 0u);  // stop never finishes
}

TEST_F(SoundEngineTest, DoubleSpeedHalvesThePlayTimeAtTheSamePitch) {
  const std::string wav = Wav("two.wav", 2.0);
  const int id = engine_->play2d(wav.c_str(), false, 1.0f);
  ASSERT_GE(id, 0);
  // Speed is set right after the play call, so nearly the whole file plays at 2 and its 2.0 s
  // shrink to about 1.0 s.
  ASSERT_TRUE(engine_->setSpeed(id, 2.0f));
  EXPECT_FLOAT_EQ(engine_->getSpeed(id), 2.0f);
  ASSERT_TRUE(Gone(id));
  const auto span = Played();
  const auto sound = Speaker();
  EXPECT_NEAR(static_cast<double>(span.end - span.begin) / kRate, 1.0, 0.1);
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(sound.data() + span.begin + kRate / 10, kRate / 2, kRate), 440,
              10);
}

TEST_F(SoundEngineTest, PauseGivesSilenceAndHoldsThePositionUntilASeek) {
  const std::string wav = Wav("three.wav", 3.0);
  Events events;
  const int id = engine_->play2d(wav.c_str(), false, 1.0f);
  ASSERT_GE(id, 0);
  engine_->setFinishCallback(id, &Events::Finish, &events);
  ASSERT_TRUE(WaitFor([&] { return engine_->getCurrentTime(id) > 0.3f; }, 20000));
  ASSERT_TRUE(engine_->pause(id));
  EXPECT_TRUE(engine_->paused(id));
  DrainWorker();
  // Let the block in flight pass, then listen to half a second of the pause.
  size_t from = Speaker().size() + kRate / 10;
  // Waiting for half a second beyond from also keeps the Rms window below inside the recording.
  ASSERT_TRUE(WaitFor([&] { return Speaker().size() > from + kRate / 2; }, 20000));
  const float held = engine_->getCurrentTime(id);
  const auto quiet = Speaker();
  // 30 on a 16-bit scale is close to silence; exact zeros aren't demanded of what comes out of the
  // voice engine.
  EXPECT_LT(sound_test::Rms(quiet.data() + from, kRate / 2), 30);
  EXPECT_FLOAT_EQ(engine_->getCurrentTime(id), held);

  EXPECT_FLOAT_EQ(engine_->setCurrentTime(id, 2.5f), 2.5f);
  EXPECT_FALSE(engine_->paused(id));
  // At least, not equal, because the seek resumed the sound and it may have moved on.
  EXPECT_GE(engine_->getCurrentTime(id), 2.5f);
  // Half a second is left to play.
  ASSERT_TRUE(WaitFor([&] { return events.Count() == 1; }, 20000));
}

TEST_F(SoundEngineTest, RequestsThatCannotPlayTakeNothing) {
  tovel_test::LogTap log;
  const std::string wav = Wav("one.wav", 1.0);
  // Channel numbers grow by one per channel: a refused play takes none.
  const int first = engine_->playMem(1.0f, 16000, 1);
  ASSERT_GE(first, 0);
  EXPECT_EQ(engine_->play2d(Path("missing.mp3").c_str(), false, 1.0f), -1);
  EXPECT_EQ(engine_->play2d(nullptr, false, 1.0f), -1);
  EXPECT_EQ(engine_->play2d(dir_.c_str(), false, 1.0f), -1);  // a folder is no sound
  EXPECT_TRUE(log.Has("play2d file noexist " + Path("missing.mp3")));
  const int second = engine_->playMem(1.0f, 16000, 1);
  EXPECT_EQ(second, first + 1);

  // A memory player at rate 0 (or without channels) gets a channel and gives it back.
  EXPECT_EQ(engine_->playMem(1.0f, 0, 1), -1);
  EXPECT_TRUE(log.Has("unable to playMem"));
  EXPECT_EQ(engine_->playMem(1.0f, 16000, 0), -1);
  // The two failed calls took the next two numbers; those channels must be gone while the working
  // one stays.
  EXPECT_TRUE(ChannelExists(second));
  EXPECT_FALSE(ChannelExists(second + 1));
  EXPECT_FALSE(ChannelExists(second + 2));
  // The length of pushed sound is unknown, which comes out as a negative duration.
  EXPECT_LT(engine_->getDuration(second), 0.0f);

  // Pushing into a file player or an unknown id.
  const int file = engine_->play2d(wav.c_str(), true, 1.0f);
  ASSERT_GE(file, 0);
  int16_t pcm[320] = {};
  EXPECT_EQ(engine_->writePlayMem(file, pcm, sizeof(pcm), false), -1);
  EXPECT_EQ(engine_->writePlayMem(999999, pcm, sizeof(pcm), false), -1);
  // 640 bytes go in and 320 comes back: the size is in bytes, the result in samples.
  EXPECT_EQ(engine_->writePlayMem(second, pcm, sizeof(pcm), false), 320);

  // Unknown ids everywhere.
  EXPECT_FALSE(engine_->stop(999999));
  EXPECT_TRUE(log.Has("RTCAudioEngine::stop: 999999 error: no such ID"));
  EXPECT_FALSE(engine_->pause(999999));
  EXPECT_FALSE(engine_->resume(999999));
  EXPECT_FALSE(engine_->paused(999999));
  EXPECT_FALSE(engine_->setLoop(999999, true));
  EXPECT_FALSE(engine_->setVolume(999999, 1.0f));
  EXPECT_FALSE(engine_->setSpeed(999999, 1.0f));
  EXPECT_FALSE(engine_->setStartCallback(999999, &Events::Start, nullptr));
  EXPECT_FALSE(engine_->setFinishCallback(999999, &Events::Finish, nullptr));
  EXPECT_EQ(engine_->getSpeed(999999), 0.0f);
  // An unknown id gives 0, which a player still waiting for its decode also reports, so 0 alone
  // doesn't tell the two apart.
  EXPECT_EQ(engine_->getDuration(999999), 0.0f);
  EXPECT_EQ(engine_->getCurrentTime(999999), 0.0f);
  EXPECT_EQ(engine_->setCurrentTime(999999, 1.0f), 0.0f);
  EXPECT_TRUE(log.Has("RTCAudioEngine::setVolume: 999999 error: no such ID"));
}

TEST_F(SoundEngineTest, VolumeZeroStartsAtHalfAndRefusedLevelsChangeNothing) {
  const std::string wav = Wav("one.wav", 1.0);
  const int id = engine_->play2d(wav.c_str(), true, 0.0f);
  ASSERT_GE(id, 0);
  JanusDevice* device = JanusDevice::GetInstance();
  // A position above 0 shows the source is open and being read, so the start level can be checked
  // once the worker is drained.
  ASSERT_TRUE(WaitFor([&] { return engine_->getCurrentTime(id) > 0; }, 20000));
  DrainWorker();
  EXPECT_FLOAT_EQ(device->GetPlayingVolume(id), 0.5f);
  // Here 0 means silence, unlike the 0 given to play2d, which became 0.5.
  EXPECT_TRUE(engine_->setVolume(id, 0.0f));
  EXPECT_FLOAT_EQ(device->GetPlayingVolume(id), 0.0f);
  EXPECT_FALSE(engine_->setVolume(id, 11.0f));
  EXPECT_FALSE(engine_->setVolume(id, -1.0f));
  EXPECT_FLOAT_EQ(device->GetPlayingVolume(id), 0.0f);
  // Silenced: the speaker carries nothing more of it.
  DrainWorker();
  const size_t from = Speaker().size() + kRate / 10;
  ASSERT_TRUE(WaitFor([&] { return Speaker().size() > from + kRate / 2; }, 20000));
  const auto sound = Speaker();
  EXPECT_LT(sound_test::Rms(sound.data() + from, kRate / 2), 30);
}

TEST_F(SoundEngineTest, BrokenFileIsRemovedWithoutCallbacks) {
  tovel_test::LogTap log;
  cliptest::WriteFile(Path("broken.mp3"), cliptest::Bytes(5000, 'x'));
  const std::string wav = Wav("one.wav", 1.0);
  const cliptest::Bytes whole = cliptest::ReadFile(wav);
  // Thirty bytes end inside the format chunk, so the file exists but can't be opened as WAV.
  cliptest::WriteFile(Path("truncated.wav"), cliptest::Bytes(whole.begin(), whole.begin() + 30));
  for (const char* name : {"broken.mp3", "truncated.wav"}) {
    const std::string path = Path(name);
    Events events;
    const int id = engine_->play2d(path.c_str(), false, 1.0f);
    // Both files exist, so play2d accepts them and the failure comes only afterwards, when the
    // player is removed.
    ASSERT_GE(id, 0) << name;
    engine_->setStartCallback(id, &Events::Start, &events);
    engine_->setFinishCallback(id, &Events::Finish, &events);
    ASSERT_TRUE(Gone(id)) << name;
    DrainWorker();
    EXPECT_FALSE(ChannelExists(id)) << name;
    EXPECT_FALSE(engine_->stop(id));
    EXPECT_TRUE(log.Has("RTCAudioEngine::stop: " + std::to_string(id) + " error: no such ID"));
    EXPECT_EQ(events.Count(), 0u) << name;
  }
  EXPECT_FALSE(engine_->isCached(Path("broken.mp3").c_str()));
  EXPECT_TRUE(log.Has("done cached :" + Path("broken.mp3") + ",0"));
}

TEST_F(SoundEngineTest, WaitingPlayerThatIsStoppedNeverStarts) {
  const std::string mp3 = Mp3("long.mp3", 4.0);
  Events events;
  const int id = engine_->play2d(mp3.c_str(), false, 1.0f);
  ASSERT_GE(id, 0);
  EXPECT_EQ(engine_->getDuration(id), 0.0f);  // nothing open yet
  engine_->setStartCallback(id, &Events::Start, &events);
  engine_->setFinishCallback(id, &Events::Finish, &events);
  // stop succeeds on a player still waiting for its decode; the decode itself isn't cancelled and
  // its result ends up cached.
  EXPECT_TRUE(engine_->stop(id));
  ASSERT_TRUE(WaitFor([&] { return engine_->isCached(mp3.c_str()); }, 20000));
  // If the end of the decode posted anything for the stopped player, draining lets it run before
  // the checks.
  DrainWorker();
  EXPECT_FALSE(ChannelExists(id));
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(sound_test::Loud(Speaker()).end, 0u);
}

TEST_F(SoundEngineTest, SecondPlayOfADecodingFileWaitsForTheSameDecode) {
  tovel_test::LogTap log;
  // Long enough that its decode is still running when the second play comes
  // right after the first (a short file is decoded in a few milliseconds).
  const std::string mp3 = Mp3("two.mp3", 60.0);
  Events events;
  const int a = engine_->play2d(mp3.c_str(), false, 1.0f);
  const int b = engine_->play2d(mp3.c_str(), false, 1.0f);
  ASSERT_GE(a, 0);
  ASSERT_GT(b, a);
  // A file being decoded counts as accepted, so cache returns true without a second decode.
  EXPECT_TRUE(engine_->cache(mp3.c_str()));
  engine_->setStartCallback(a, &Events::Start, &events);
  engine_->setStartCallback(b, &Events::Start, &events);
  ASSERT_TRUE(WaitFor([&] { return events.Count() == 2; }, 20000));
  EXPECT_TRUE(log.Has("is cacheing :" + mp3));
  const std::string all = log.All();
  size_t starts = 0;
  // Steps one character past each hit so the search can't find the same line again.
  for (size_t at = 0; (at = all.find("start cached :" + mp3, at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u);
}

TEST_F(SoundEngineTest, CacheCallbacksAndForgetting) {
  const std::string mp3 = Mp3("tone.mp3", 2.0);
  Events events;
  // The cache doesn't know the file yet, so there is nothing to wait for and the callback isn't
  // taken.
  EXPECT_FALSE(engine_->setCachedCallback(mp3.c_str(), &Events::Cached, &events));
  EXPECT_FALSE(engine_->cache(Path("missing.mp3").c_str()));
  EXPECT_FALSE(engine_->uncache(Path("missing.mp3").c_str()));

  // Forgotten while decoding: the waiter hears 0 at once, the decode's end
  // changes nothing, and its file stays.
  ASSERT_TRUE(engine_->cache(mp3.c_str()));
  ASSERT_TRUE(engine_->setCachedCallback(mp3.c_str(), &Events::Cached, &events));
  EXPECT_TRUE(engine_->uncache(mp3.c_str()));
  // Checked without waiting, because uncache runs the callback with 0 before it returns.
  ASSERT_EQ(events.All(), std::vector<std::string>{"cached 0 " + mp3});
  const std::string target = cache_ + rtc::Md5Hex(mp3) + ".wav";
  // 2.0 s at 16000 Hz are 32000 samples; waiting for that count lets the abandoned decode write
  // its whole file.
  ASSERT_TRUE(WaitFor([&] { return sound_test::Soxi("-s", target) == "32000"; }, 20000));
  EXPECT_FALSE(engine_->isCached(mp3.c_str()));

  // Cached: a callback set afterwards hears success, like one that waited.
  ASSERT_TRUE(engine_->cache(mp3.c_str()));
  ASSERT_TRUE(engine_->setCachedCallback(mp3.c_str(), &Events::Cached, &events));
  ASSERT_TRUE(WaitFor([&] { return engine_->isCached(mp3.c_str()); }, 20000));
  ASSERT_TRUE(engine_->setCachedCallback(mp3.c_str(), &Events::Cached, &events));
  // In order: the 0 from forgetting, the 1 for the waiter of the second cache request, and the 1
  // given at once to the late callback.
  EXPECT_EQ(events.All(), (std::vector<std::string>{"cached 0 " + mp3, "cached 1 " + mp3, "cached 1 " + mp3}));

  // A WAV is its own target.
  const std::string wav = Wav("one.wav", 1.0);
  ASSERT_TRUE(engine_->cache(wav.c_str()));
  ASSERT_TRUE(WaitFor([&] { return engine_->isCached(wav.c_str()); }, 20000));
  EXPECT_EQ(engine_->uncacheAll(), 2);
  EXPECT_FALSE(engine_->isCached(wav.c_str()));
  // The decoded copy is deleted, but the WAV is the caller's own file and stays even though it was
  // cached.
  EXPECT_TRUE(cliptest::FileExists(wav));
  EXPECT_FALSE(cliptest::FileExists(target));
}

TEST_F(SoundEngineTest, ClearingTheCacheDeletesOnlyItsOwnFiles) {
  const std::string hex = rtc::Md5Hex("some path");
  const std::string outside = Path("outside.wav");
  cliptest::WriteFile(outside, cliptest::Bytes(10, 1));
  struct Case {
    std::string name;
    // True only for 32 lowercase hex digits followed by exactly .wav; capitals, a G, a name of
    // another form or a further ending keep the file.
    bool deleted;
  } cases[] = {
      {hex + ".wav", true},
      {"a.wav", false},
      {"script_recording_of_today.wav", false},  // long, but not the cache's
      {hex + ".WAV", false},
      {rtc::Md5Hex("x").substr(0, 31) + "G.wav", false},
      {"ABCDEF0123456789ABCDEF0123456789.wav", false},
      {hex + ".wav.txt", false},
  };
  for (const auto& c : cases) cliptest::WriteFile(cache_ + c.name, cliptest::Bytes(10, 1));
  const std::string folder = cache_ + rtc::Md5Hex("folder") + ".wav";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A folder whose name fits the pattern is neither removed nor searched for matching files.
  cliptest::WriteFile(folder + "/" + hex + ".wav", cliptest::Bytes(10, 1));
  const std::string link = cache_ + rtc::Md5Hex("link") + ".wav";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);

  engine_->ClearCache();
  for (const auto& c : cases) EXPECT_EQ(cliptest::FileExists(cache_ + c.name), !c.deleted) << c.name;
  EXPECT_TRUE(cliptest::FileExists(folder + "/" + hex + ".wav"));
  EXPECT_TRUE(cliptest::FileExists(outside));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and answer for the target.
  EXPECT_EQ(lstat(link.c_str(), &st), 0);

  // Both separators end a folder; it is created when missing.
  for (const std::string& given : {dir_ + "/new\\", dir_ + "/new", dir_ + "/new/"}) {
    engine_->setCacheDir(given.c_str());
    // A backslash, no separator and a slash all come out as one closing slash.
    EXPECT_EQ(engine_->cacheDir(), dir_ + "/new/") << given;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/new")) << given;
  }
}

TEST_F(SoundEngineTest, FileDurationPicksTheReaderByItsExactExtension) {
  const std::string wav = Wav("one.wav", 1.0);
  const std::string mp3 = Mp3("two.mp3", 2.0);
  // The same bytes under other names: only ".wav" exactly opens the WAV reader.
  for (const auto& [from, to] : {std::pair{mp3, "mp3.WAV"}, std::pair{mp3, "mp3.wav"}, std::pair{wav, "wav.WAV"}})
    ASSERT_EQ(cliptest::Run("cp '" + from + "' '" + Path(to) + "'"), 0);
  tovel_test::LogTap log;
  EXPECT_FLOAT_EQ(engine_->getFileDuration(wav.c_str()), 1.0f);
  EXPECT_NEAR(engine_->getFileDuration(mp3.c_str()), 2.0f, 0.06f);
  EXPECT_NEAR(engine_->getFileDuration(Path("mp3.WAV").c_str()), 2.0f, 0.06f);
  // MP3 bytes named .wav go to the WAV reader, which refuses them, and a file that won't open has
  // duration 0.
  EXPECT_EQ(engine_->getFileDuration(Path("mp3.wav").c_str()), 0.0f);
  EXPECT_TRUE(log.Has("unable to open file: " + Path("mp3.wav")));
  EXPECT_NE(engine_->getFileDuration(Path("wav.WAV").c_str()), 1.0f);
  EXPECT_EQ(engine_->getFileDuration(nullptr), 0.0f);
  EXPECT_EQ(engine_->getFileDuration(Path("missing.mp3").c_str()), 0.0f);
}

TEST_F(SoundEngineTest, PushedPcmAndMp3ReachTheSpeaker) {
  const std::string mp3 = Path("pushed.mp3");
  ASSERT_TRUE(sound_test::MakeTone(mp3, 440, 1.0, 16000, 1));
  const cliptest::Bytes bytes = cliptest::ReadFile(mp3);
  const int id = engine_->playMem(1.0f, 16000, 1);
  ASSERT_GE(id, 0);
  // Pieces of 417 bytes are cut without regard to where frames begin, so the player has to join
  // the parts itself.
  for (size_t at = 0; at < bytes.size(); at += 417)
    engine_->writePlayMem(id, bytes.data() + at, static_cast<int>(std::min<size_t>(417, bytes.size() - at)), true);
  // A memory player goes on with silence when its data is used up, so the end is found by 200 ms
  // of quiet and not by the player leaving.
  const auto span = PlayedSpan(200);
  const auto sound = Speaker();
  EXPECT_NEAR(static_cast<double>(span.end - span.begin) / kRate, 1.0, 0.1);
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(sound.data() + span.begin + kRate / 10, kRate / 2, kRate), 440,
              10);
  EXPECT_TRUE(engine_->getPlayer(id) != nullptr);  // a memory player never ends by itself
}

TEST_F(SoundEngineTest, ConcurrentCallersRunClean) {
  const std::string wav = Wav("short.wav", 0.2);
  const std::string mp3 = Mp3("short.mp3", 0.3);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Shared by all threads, so one thread can push to or stop a player another has just made; it
  // may be -1 or an id already gone.
  std::atomic<int> last_id{-1};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      int16_t pcm[160] = {};
      for (int i = 0; i < 25; ++i) {
        // Adding t makes the threads do different things in the same round.
        switch ((i + t) % 5) {
          case 0:
            last_id = engine_->play2d((i % 2 ? wav : mp3).c_str(), i % 3 == 0, 1.0f);
            break;
          case 1:
            engine_->stop(last_id);
            break;
          case 2:
            last_id = engine_->playMem(1.0f, 16000, 1);
            engine_->writePlayMem(last_id, pcm, sizeof(pcm), false);
            break;
          case 3:
            engine_->writePlayMem(last_id, pcm, sizeof(pcm), i % 2 == 0);
            engine_->setSpeed(last_id, 1.5f);
            break;
          case 4:
            // Case 4 needs (i + t) % 5 to be 4, so these two conditions can hold only for t = 0:
            // stopAll at 4, 14 and 24, uncacheAll at 9 and 19.
            if (i % 10 == 4) engine_->stopAll();
            if (i % 10 == 9) engine_->uncacheAll();
            break;
        }
      }
    });
  }
  // The threads spin until this is set, so they begin together once all four exist.
  go = true;
  for (auto& t : threads) t.join();
  engine_->stopAll();
  DrainWorker();
  // Still serving.
  Events events;
  const int id = engine_->play2d(wav.c_str(), false, 1.0f);
  ASSERT_GE(id, 0);
  engine_->setFinishCallback(id, &Events::Finish, &events);
  EXPECT_TRUE(WaitFor([&] { return events.Count() == 1; }, 20000));
}

TEST(SoundEngineExitTest, LeavingWhileSoundsPlayStopsThemFirst) {
  // This style runs the child as a fresh process; after a bare fork the engine's threads from
  // earlier tests would be missing in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = cliptest::MakeTempDir("sound-exit");
  const std::string wav = dir + "/loop.wav";
  ASSERT_EQ(cliptest::Run("sox -r 16000 -n -r 16000 -c 1 -b 16 '" + wav + "' synth 0.3 sine 440"), 0);
  // The child leaves by std::exit with both sounds still active, so the shutdown at exit has to
  // stop them. A crash or hang there prevents status 0, and status 3 says that the loop never got
  // going or playMem failed.
  EXPECT_EXIT(
      {
        RTCAudioEngine::setCacheDir((dir + "/cache").c_str());
        RTCAudioEngine* engine = RTCAudioEngine::getInstance();
        const int id = engine->play2d(wav.c_str(), true, 1.0f);
        const int mem = engine->playMem(1.0f, 16000, 1);
        const bool playing = WaitFor([&] { return engine->getCurrentTime(id) > 0.1f; }, 20000);
        std::exit(playing && mem >= 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  cliptest::FinishDir(dir);
}

}  // namespace
