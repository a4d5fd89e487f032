// The engine's sound engine against its stand-in output: WAV and MP3 files
// play as the tone they hold, loop, pause and stop; files that cannot be
// played give no id.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "AudioEngine.h"
#include "cocos2d.h"
#include "test_dirs.h"

using namespace cocos2d;
using cocos2d::experimental::AudioEngine;

namespace {

// A 16-bit PCM WAV file of a sine tone.
std::string ToneWav(const cocos_test::TempDir& dir, const std::string& name, int rate, int channels, double seconds,
                    double hz) {
  // For example, 0.5 s at 22050 Hz gives 11025 frames.
  int frames = static_cast<int>(rate * seconds);
  std::string data;
  for (int i = 0; i < frames; ++i) {
    // The peak of 12000 lies well above the 2000 that Tone counts as loud, and every channel gets
    // the same sample, so measuring the left one is enough.
    auto s = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
    for (int c = 0; c < channels; ++c) data.append(reinterpret_cast<const char*>(&s), 2);
  }
  // Copies the machine's own byte order, which matches the little-endian WAV format only on a
  // little-endian machine.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size is the data plus the 36 header bytes that follow the size field. For 48000 Hz
  // stereo the byte rate is 48000 x 2 x 2 = 192000 and a frame takes 4 bytes.
  std::string wav = "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) +
                    u32(rate * channels * 2) + u16(channels * 2) + u16(16) + "data" + u32(data.size()) + data;
  return dir.Write(name, wav);
}

// Loud samples of the left channel, and their frequency by zero crossings.
void Tone(const std::vector<int16_t>& stereo, size_t* loud, double* hz) {
  std::vector<int16_t> left;
  for (size_t i = 0; i < stereo.size(); i += 2) left.push_back(stereo[i]);
  // Starting with first at the end and last at 0 makes silence come out as loud 0 and frequency 0,
  // without a division by zero.
  size_t first = left.size(), last = 0;
  for (size_t i = 0; i < left.size(); ++i)
    if (std::abs(left[i]) > 2000) {
      first = std::min(first, i);
      last = i;
    }
  *loud = first < last ? last - first : 0;
  int crossings = 0;
  // A sine changes sign twice per cycle: 440 Hz over 0.5 s gives about 440 crossings, and 440 / 2
  // / 0.5 is 440 again.
  for (size_t i = first + 1; i <= last && i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  *hz = *loud ? crossings / 2.0 / (*loud / static_cast<double>(AudioEngine::kOutputRate)) : 0;
}

class AudioEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { AudioEngine::clearStandInOutput(); }
  void TearDown() override {
    // The engine ends before the output is cleared, so a sound still playing cannot add samples
    // for the next test.
    AudioEngine::end();
    AudioEngine::clearStandInOutput();
  }
  // Runs the main-thread queue until cond holds (generous time-out).
  template <class F>
  bool PumpUntil(F cond, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // Finish callbacks arrive through this queue, so it runs before cond is checked; sleeping
      // alone would never let them through.
      Director::getInstance()->getScheduler()->update(0);
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  cocos_test::TempDir dir_;
};

TEST_F(AudioEngineTest, FilesPlayAsTheToneTheyHoldThenReportTheirEnd) {
  std::vector<std::string> files = {ToneWav(dir_, "mono22k.wav", 22050, 1, 0.5, 440),
                                    ToneWav(dir_, "stereo48k.wav", 48000, 2, 0.5, 440)};
  // The MP3 case is optional: without ffmpeg, or when its encoding fails, the test goes on with
  // the WAV files.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
    std::string mp3 = dir_.path() + "/tone.mp3";
    if (std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 "
                     "-c:a libmp3lame -b:a 128k " + mp3).c_str()) == 0)
      files.push_back(mp3);
  }
  for (const std::string& file : files) {
    // The output collects across sounds. Without clearing, Tone would measure from the first
    // file's start to this one's end.
    AudioEngine::clearStandInOutput();
    int id = AudioEngine::play2d(file, false, 1.0f);
    ASSERT_NE(id, AudioEngine::INVALID_AUDIO_ID) << file;
    EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::PLAYING);
    EXPECT_NEAR(AudioEngine::getDuration(id), 0.5, 0.06) << file;
    bool finished = false;
    std::string finishedPath;
    AudioEngine::setFinishCallback(id, [&](int doneId, const std::string& path) {
      finished = doneId == id;
      finishedPath = path;
    });
    ASSERT_TRUE(PumpUntil([&] { return finished; })) << file;
    EXPECT_EQ(finishedPath, file);
    EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::ERROR);  // gone once finished
    size_t loud = 0;
    double hz = 0;
    Tone(AudioEngine::getStandInOutput(), &loud, &hz);
    // The length is counted at the output rate, whatever the file's own rate. A file played
    // without conversion at twice its rate would measure 0.25 s and 880 Hz, so these two checks
    // also cover the resampling.
    EXPECT_NEAR(loud / static_cast<double>(AudioEngine::kOutputRate), 0.5, 0.06) << file;
    EXPECT_NEAR(hz, 440, 10) << file;
  }
}

TEST_F(AudioEngineTest, LoopsPausesAndStops) {
  // The file lasts 0.1 s, while the wait below asks for 0.3 s of two-channel output, which takes
  // at least three passes.
  std::string file = ToneWav(dir_, "short.wav", 16000, 1, 0.1, 440);
  int id = AudioEngine::play2d(file, true, 0.5f);
  ASSERT_NE(id, AudioEngine::INVALID_AUDIO_ID);
  EXPECT_TRUE(AudioEngine::isLoop(id));
  EXPECT_FLOAT_EQ(AudioEngine::getVolume(id), 0.5f);
  // Playing on well past its length.
  ASSERT_TRUE(PumpUntil([&] { return AudioEngine::getStandInOutput().size() > AudioEngine::kOutputRate * 2 * 0.3; }));
  EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::PLAYING);
  AudioEngine::pause(id);
  EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::PAUSED);
  float at = AudioEngine::getCurrentTime(id);
  // Half the file's length: a sound still running would have moved on, and could not have looped
  // round to the same position.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FLOAT_EQ(AudioEngine::getCurrentTime(id), at);
  AudioEngine::resume(id);
  // 0.05 s lies within the 0.1 s file. 5 s and -1 s are refused, not wrapped or clamped, even
  // though the sound loops.
  EXPECT_TRUE(AudioEngine::setCurrentTime(id, 0.05f));
  EXPECT_FALSE(AudioEngine::setCurrentTime(id, 5.0f));
  EXPECT_FALSE(AudioEngine::setCurrentTime(id, -1.0f));
  AudioEngine::stop(id);
  EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::ERROR);
  // Operations on an id that is not playing do nothing.
  AudioEngine::setVolume(id, 1);
  AudioEngine::pause(12345);
  EXPECT_FLOAT_EQ(AudioEngine::getDuration(12345), AudioEngine::TIME_UNKNOWN);
}

TEST_F(AudioEngineTest, FilesThatCannotPlayGiveNoId) {
  // The size field claims 2147483647 bytes in a file of a few dozen, and the format chunk holds no
  // usable values.
  std::string junk = dir_.Write("junk.wav", "RIFF\xff\xff\xff\x7fWAVEfmt nothing useful");
  std::string empty = dir_.Write("empty.mp3", "");
  std::string noise = dir_.Write("noise.mp3", std::string(4000, '\x55'));
  // A folder with a sound file's name exists on disk, so checking for existence alone would not
  // turn it away.
  std::filesystem::create_directories(dir_.path() + "/folder.wav");
  for (const std::string& file : {junk, empty, noise, dir_.path() + "/folder.wav", dir_.path() + "/missing.wav",
                                  std::string()})
    EXPECT_EQ(AudioEngine::play2d(file), AudioEngine::INVALID_AUDIO_ID) << file;
  // The instance limit holds.
  std::string tone = ToneWav(dir_, "tone.wav", 8000, 1, 1.0, 440);
  ASSERT_TRUE(AudioEngine::setMaxAudioInstance(2));
  // A refused limit leaves the old one in force, as the third play2d below shows. The same file
  // counts once for each playing instance, and the 1 s tone keeps the first two going meanwhile.
  EXPECT_FALSE(AudioEngine::setMaxAudioInstance(0));
  EXPECT_NE(AudioEngine::play2d(tone), AudioEngine::INVALID_AUDIO_ID);
  EXPECT_NE(AudioEngine::play2d(tone), AudioEngine::INVALID_AUDIO_ID);
  EXPECT_EQ(AudioEngine::play2d(tone), AudioEngine::INVALID_AUDIO_ID);
  AudioEngine::stopAll();
  // Stopping frees the places at once, with no need to run the main-thread queue first.
  EXPECT_NE(AudioEngine::play2d(tone), AudioEngine::INVALID_AUDIO_ID);
  // The limit is shared by the whole process, so it is raised again to keep later tests from being
  // held to two sounds.
  AudioEngine::setMaxAudioInstance(24);
}

}  // namespace
