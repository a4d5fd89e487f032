// A sound player read the way the voice engine reads it (10 ms blocks, Rewind
// after a short block), over WAV files that sox made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sound_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/sound/rtc_player.h"
#include "webrtc/media/devices/standin_devices.h"

using namespace tovel_rtc;

namespace {

// The player hands out audio in bytes: 320 for a full block of 160 samples, with zeros filling
// what is missing, and less than that once the source has run out. After such a short Read the
// caller asks Rewind, which gives 0 when a looping player went back to the start and -1 when the
// sound is over. Calls collects what the start and finish callbacks report through their user
// pointer, so tests can count them. The tones have an exact sample count, which makes end and
// position predictable.
struct Calls {
  std::vector<std::pair<int, std::string>> seen;
  static void Note(int id, const char* path, void* user) {
    static_cast<Calls*>(user)->seen.emplace_back(id, path ? path : "");
  }
};

class RTCPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("rtc-player"); }
  void TearDown() override { cliptest::FinishDir(dir_); }

  // A 440 Hz tone of `frames` samples at 16 kHz.
  std::string Tone(const std::string& name, int frames) {
    const std::string path = dir_ + "/" + name;
    // The s after the count makes sox measure the length in samples, not seconds. EXPECT is used
    // because gtest's ASSERT can't stand in a function that returns a value.
    EXPECT_EQ(cliptest::Run("sox -r 16000 -n -r 16000 -c 1 -b 16 '" + path + "' synth " + std::to_string(frames) +
                            "s sine 440 vol 0.5"),
              0);
    return path;
  }

  // Reads 10 ms blocks until a Read comes back short; the samples it gave.
  static std::vector<int16_t> PlayOut(RTCPlayer& player, int* short_reads = nullptr) {
    std::vector<int16_t> all;
    int16_t block[160];
    // The bound of 100000 blocks, 1000 s of sound, ends the loop if a player never comes up short.
    for (int i = 0; i < 100000; ++i) {
      const int got = player.Read(block, sizeof(block));
      if (got < static_cast<int>(sizeof(block))) {
        if (short_reads) ++*short_reads;
        break;
      }
      all.insert(all.end(), block, block + 160);
    }
    return all;
  }

  std::string dir_;
};

TEST_F(RTCPlayerTest, LastBlockIsPaddedThenTheEndIsReported) {
  RTCPlayer player(nullptr, 7, false, 1.0f);
  ASSERT_TRUE(player.Open(Tone("a.wav", 1000)));
  int16_t block[160];
  // Six blocks use 960 of the 1000 samples, so the seventh holds 40 real ones.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(player.Read(block, sizeof(block)), 320);
  // The fill pattern makes sure the zeros seen later were written by Read.
  memset(block, 0x55, sizeof(block));
  ASSERT_EQ(player.Read(block, sizeof(block)), 320);
  EXPECT_NE(block[39], 0);
  for (int i = 40; i < 160; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(player.Read(block, sizeof(block)), 0);
  // Padding doesn't count as played: 1000 samples give 0.0625 s, where seven full blocks would
  // give 0.07 s.
  EXPECT_FLOAT_EQ(player.position(), 1000.0f / 16000.0f);
}

TEST_F(RTCPlayerTest, PausedPlayerGivesSilenceAndASeekResumesIt) {
  RTCPlayer player(nullptr, 7, false, 1.0f);
  ASSERT_TRUE(player.Open(Tone("a.wav", 16000)));
  int16_t block[160];
  player.Read(block, sizeof(block));
  const float at = player.position();
  player.set_paused(true);
  for (int i = 0; i < 5; ++i) {
    memset(block, 0x55, sizeof(block));
    ASSERT_EQ(player.Read(block, sizeof(block)), 320);
    for (int16_t s : block) ASSERT_EQ(s, 0);
  }
  EXPECT_FLOAT_EQ(player.position(), at);
  EXPECT_FLOAT_EQ(player.SeekTo(0.5f), 0.5f);
  EXPECT_FALSE(player.paused());
  player.Read(block, sizeof(block));
  EXPECT_FLOAT_EQ(player.position(), 0.51f);
  // Beyond the end: the time asked for, and the source has nothing more.
  EXPECT_FLOAT_EQ(player.SeekTo(5.0f), 5.0f);
  EXPECT_EQ(player.Read(block, sizeof(block)), 0);
  // The player clamps a negative time and returns 0, while the WAV reader's own seek returns the
  // negative time it was given.
  EXPECT_FLOAT_EQ(player.SeekTo(-1.0f), 0.0f);
}

TEST_F(RTCPlayerTest, EndOfSourceLoopsOrFinishesOnce) {
  const std::string path = Tone("a.wav", 1000);
  {
    RTCPlayer player(nullptr, 3, true, 1.0f);
    Calls calls;
    player.SetFinishCallback(&Calls::Note, &calls);
    ASSERT_TRUE(player.Open(path));
    const auto first = PlayOut(player);
    EXPECT_EQ(player.Rewind(), 0);
    EXPECT_FLOAT_EQ(player.position(), 0.0f);
    const auto again = PlayOut(player);
    EXPECT_EQ(first, again);
    EXPECT_TRUE(calls.seen.empty());
  }
  {
    RTCPlayer player(nullptr, 4, false, 1.0f);
    Calls calls;
    player.SetFinishCallback(&Calls::Note, &calls);
    ASSERT_TRUE(player.Open(path));
    PlayOut(player);
    EXPECT_EQ(player.Rewind(), -1);
    // Asking again at the end still gives -1, but the finish callback must not run a second time.
    EXPECT_EQ(player.Rewind(), -1);
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0], std::make_pair(4, path));
  }
}

TEST_F(RTCPlayerTest, StartCallbackRunsAtEachOpenOrAtOnce) {
  const std::string path = Tone("a.wav", 1000);
  RTCPlayer player(nullptr, 9, false, 1.0f);
  player.set_source_path("/sounds/original.mp3");
  Calls stored, direct;
  // Nothing is open yet, so the callback is only kept and false returned; once a source is open,
  // the same call runs it at once and returns true.
  EXPECT_FALSE(player.SetStartCallback(&Calls::Note, &stored));
  EXPECT_TRUE(stored.seen.empty());
  ASSERT_TRUE(player.Open(path));
  ASSERT_TRUE(player.OpenWavData(std::make_shared<std::vector<uint8_t>>(cliptest::ReadFile(path))));
  ASSERT_EQ(stored.seen.size(), 2u);
  EXPECT_EQ(stored.seen[0].second, path);
  EXPECT_EQ(stored.seen[1].second, "/sounds/original.mp3");  // bytes carry the source's name
  EXPECT_TRUE(player.SetStartCallback(&Calls::Note, &direct));
  ASSERT_EQ(direct.seen.size(), 1u);
  EXPECT_EQ(direct.seen[0], std::make_pair(9, std::string("/sounds/original.mp3")));

  // A failed open keeps the source that was there.
  EXPECT_FALSE(player.Open(dir_ + "/missing.wav"));
  EXPECT_FALSE(player.Open(""));
  EXPECT_EQ(player.current_path(), "/sounds/original.mp3");
  EXPECT_NEAR(player.Duration(), 1000.0f / 16000.0f, 1e-6);
}

TEST_F(RTCPlayerTest, DoubleSpeedHalvesThePlayTimeAndKeepsTheTail) {
  const std::string path = Tone("a.wav", 16000);
  tovel_test::LogTap log;
  RTCPlayer player(nullptr, 5, false, 1.0f);
  ASSERT_TRUE(player.Open(path));
  player.set_speed(2.0f);
  int16_t block[160];
  std::vector<int16_t> out;
  int delivered = 0;
  for (int got; (got = player.Read(block, sizeof(block))) > 0;) {
    delivered += got;
    out.insert(out.end(), block, block + 160);
    if (out.size() > 40000) break;
  }
  // Half of one second, the tempo changer's tail included, give or take a block.
  EXPECT_NEAR(out.size(), 8000, 160);
  // Position follows the source, not the listener: half a second heard is a full second of the
  // file.
  EXPECT_NEAR(player.position(), 1.0f, 0.011f);
  const auto loud = sound_test::Loud(out);
  EXPECT_GT(loud.end, 8000u - 160) << "the tail of the sound is missing";
  // Playing twice as fast by plain resampling would raise the tone to 880 Hz; 440 shows that the
  // tempo changes and the pitch doesn't.
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(out.data() + 1000, 6000, 16000), 440, 10);
  EXPECT_TRUE(log.Has("5 create soundtouch 16000x1"));
  EXPECT_TRUE(log.Has("5 setup soundtouch 2"));
}

TEST_F(RTCPlayerTest, SpeedOfZeroOrBelowPlaysAtNormalSpeed) {
  const std::string path = Tone("a.wav", 8000);
  for (float speed : {0.0f, -2.0f, 1.0f}) {
    RTCPlayer player(nullptr, 5, false, 1.0f);
    ASSERT_TRUE(player.Open(path));
    player.set_speed(speed);
    // 8000 samples are exactly 50 blocks, so the count has no padding in it.
    EXPECT_EQ(PlayOut(player).size(), 8000u) << speed;
  }
}

}  // namespace
