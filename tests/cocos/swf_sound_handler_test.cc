// The SWF player's sound handler over the real sound engine: event sounds as
// numbered files that ffprobe reads as their names say, streamed sound fed
// block by block, both heard on the stand-in speaker as the fixture's tone;
// the use-RTC-audio switch, and the sounds of a movie played by a node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "AudioEngine.h"
#include "CCLuaStack.h"
#include "base/CCDirector.h"
#include "base/CCRef.h"
#include "base/CCScheduler.h"
#include "clipsave/test_util.h"
#include "platform/CCFileUtils.h"
#include "rtc/devices/device_test_util.h"
#include "rtc/sound/sound_test_util.h"
#include "gameswf/swf_writer.h"
#include "tovel_cocos/lua_base.h"
#include "tovel_cocos/swf_node.h"
#include "tovel_cocos/openal_sound_handler.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "webrtc/media/devices/standin_devices.h"

namespace {

using gameswf::openal_sound_handler;
using gameswf::sound_handler;

// Holds the error messages of the running test only: on_log appends to it and SetUp empties it, so
// a test may compare the whole list.
std::vector<std::string> g_errors;
void on_log(bool error, const char* text) {
  if (error) g_errors.push_back(text);
}

// Makes mono 16-bit samples of a sine with peak 12000, well above the level of 2000 that a later
// test counts as loud. The length is cut to whole samples: 1.5 seconds at 22050 gives 33075.
std::vector<int16_t> tone(int hz, int rate, double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate));
  return s;
}

// The tone's frequency from its zero crossings inside the loud part.
double frequency(const std::vector<int16_t>& s) {
  sound_test::Span span = sound_test::Loud(s);
  // A loud part of 1000 samples or fewer gives 0, which fails a check for 440 and keeps an empty
  // span out of the division below.
  if (span.end <= span.begin + 1000) return 0;
  int crossings = 0;
  for (size_t i = span.begin + 1; i < span.end; i++)
    if ((s[i - 1] < 0) != (s[i] < 0)) crossings++;
  // Each cycle crosses zero twice, so 880 crossings in one second give 440. The time is counted at
  // the speaker's sample rate, not at the rate the tone was made with.
  return crossings / 2.0 / ((span.end - span.begin) / static_cast<double>(webrtc::standin::kSampleRate));
}

std::string probe(const std::string& path) {
  std::string out;
  // csv=p=0 leaves out the section name, so the output is just the values, such as
  // "pcm_s16le,22050,1".
  cliptest::Run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" + path + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class SwfSoundHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = cliptest::MakeTempDir("swf-sound");
    // The event sound files are expected in the temp folder under this path, so each test finds
    // them in its own directory.
    cocos2d::FileUtils::getInstance()->setWritablePath(dir_ + "/");
    tovel_rtc::RTCAudioEngine::setCacheDir((dir_ + "/cache/").c_str());
    speaker_ = webrtc::standin::Speakers().at(0).guid;
    webrtc::standin::SetSpeakerRecordingLimit(30);
    // A tone recorded by an earlier test would otherwise count as heard in this one.
    webrtc::standin::ClearSpeakerRecording(speaker_);
    g_errors.clear();
    gameswf::register_log_callback(on_log);
  }
  void TearDown() override {
    // Playback is stopped and the cache dropped before FinishDir gets the folder that holds their
    // files.
    handler_.stop_all_sounds();
    tovel_rtc::RTCAudioEngine::getInstance()->stopAll();
    tovel_rtc::RTCAudioEngine::getInstance()->uncacheAll();
    gameswf::register_log_callback(nullptr);
    cliptest::FinishDir(dir_);
  }
  std::vector<int16_t> Speaker() { return webrtc::standin::SpeakerRecording(speaker_); }
  // Waits until the speaker carried a tone for at least `seconds`.
  double HeardFrequency(double seconds) {
    // The last recording polled is the one measured. The outcome of the wait is not checked here:
    // if too little was heard in time, the frequency comes from whatever there is, and is 0 when
    // the loud part is too short.
    std::vector<int16_t> s;
    device_test::WaitFor(
        [&] {
          s = Speaker();
          sound_test::Span span = sound_test::Loud(s);
          return span.end > span.begin + static_cast<size_t>(seconds * webrtc::standin::kSampleRate);
        },
        20000);
    return frequency(s);
  }

  openal_sound_handler handler_;
  std::string dir_, speaker_;
};

TEST_F(SwfSoundHandler, EventSoundsAreNumberedFilesOfTheirFormat) {
  auto pcm = tone(440, 22050, 1.0);
  // The sound's length is passed twice, in bytes and in samples: 44100 and 22050 for this
  // one-second tone. The MP3 below passes 0 samples.
  int wav = handler_.create_sound(pcm.data(), static_cast<int>(pcm.size() * 2), static_cast<int>(pcm.size()),
                                  sound_handler::FORMAT_NATIVE16, 22050, false);
  std::string mp3_path = dir_ + "/tone.mp3";
  ASSERT_TRUE(sound_test::MakeTone(mp3_path, 440, 0.5, 44100, 2));
  cliptest::Bytes mp3 = cliptest::ReadFile(mp3_path);
  int mp3_sound = handler_.create_sound(mp3.data(), static_cast<int>(mp3.size()), 0, sound_handler::FORMAT_MP3, 44100,
                                        true);
  handler_.play_sound(nullptr, wav, 0);
  handler_.play_sound(nullptr, mp3_sound, 0);
  std::string wav_file = handler_.temp_path(wav), mp3_file = handler_.temp_path(mp3_sound);
  // atoi stops at the underscore, so "7_swf.wav" gives 7. The first number is read rather than
  // assumed; the test only requires that the next sound takes the following one.
  int n = std::atoi(wav_file.substr(wav_file.rfind('/') + 1).c_str());
  EXPECT_EQ(wav_file, dir_ + "/temp/" + std::to_string(n) + "_swf.wav");
  EXPECT_EQ(mp3_file, dir_ + "/temp/" + std::to_string(n + 1) + "_swf.mp3");
  EXPECT_EQ(probe(wav_file), "pcm_s16le,22050,1");
  EXPECT_EQ(probe(mp3_file), "mp3,44100,2");
  EXPECT_GE(handler_.play_id(wav), 0);
  // Both sounds are 440 Hz tones, so the mix still crosses zero at that frequency although they
  // overlap.
  EXPECT_NEAR(HeardFrequency(0.5), 440, 20);
  // Stopping does more than silence the sound: its play id goes back to -1 and its file is
  // removed.
  handler_.stop_sound(wav);
  EXPECT_EQ(handler_.play_id(wav), -1);
  EXPECT_FALSE(cocos2d::FileUtils::getInstance()->isFileExist(wav_file));
}

TEST_F(SwfSoundHandler, StreamedSoundIsFedBlockByBlock) {
  const int rate = 22050, per_frame = rate / 10;  // a 10-frames-a-second timeline
  auto pcm = tone(440, rate, 1.5);
  // A streamed sound starts with no data; its samples come through append_sound.
  int stream = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, rate, false);
  // 33075 samples in blocks of 2205 make exactly 15 frames, with nothing left over.
  int frames = static_cast<int>(pcm.size() / per_frame);
  // The offset counts samples while the size counts bytes, so each block is 2205 samples further
  // on and 4410 bytes long.
  for (int f = 0; f < frames; f++) handler_.append_sound(stream, pcm.data() + f * per_frame, per_frame * 2, f);
  for (int f = 0; f < frames; f++) handler_.advance_stream(stream, f);
  EXPECT_GE(handler_.play_id(stream), 0);
  EXPECT_NEAR(HeardFrequency(1.0), 440, 20);
}

TEST_F(SwfSoundHandler, HandlesNeverRepeatAndVolumesTruncate) {
  int a = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, 22050, false);
  int b = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, 22050, false);
  int c = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, 22050, false);
  // Deleting the middle handle leaves a gap that the next create_sound must not fill: an old copy
  // of b must never reach the new sound.
  handler_.delete_sound(b);
  int d = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, 22050, false);
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);
  EXPECT_NE(d, c);
  // Some volumes come back one lower than they were set, such as 53 as 52 and 59 as 58, while 55
  // and 100 come back unchanged.
  for (auto [set, want] : {std::pair{55, 55}, {53, 52}, {59, 58}, {100, 100}}) {
    handler_.set_volume(a, set);
    EXPECT_EQ(handler_.get_volume(a), want) << set;
  }
  handler_.set_volume(c, 30);
  EXPECT_EQ(handler_.get_volume(c), 30);  // c lives on beside the new sound
  EXPECT_EQ(handler_.get_volume(b), 0);   // deleted
}

TEST_F(SwfSoundHandler, UnsupportedOperationsAreLogged) {
  EXPECT_EQ(handler_.load_sound("http://127.0.0.1/x.mp3"), -1);
  handler_.attach_aux_streamer(nullptr, nullptr);
  handler_.detach_aux_streamer(nullptr);
  // Starts from a non-null pointer and a non-zero size so that the checks can see both being
  // reset. The pointer is only compared, never read through.
  int16_t* out = reinterpret_cast<int16_t*>(1);
  int size = 5;
  handler_.convert_samples(&out, &size, nullptr, 0, 0, 0, false);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0);
  // The whole list is compared, so order, exact spelling and the absence of other errors all
  // count. convert_samples is logged as "cvy".
  EXPECT_EQ(g_errors, (std::vector<std::string>{"unspported function load_sound", "unspported function attach_aux_streamer",
                                                "unspported function detach_aux_streamer", "unspported function cvy"}));
}

// With the use-RTC-audio switch off (set by scripts), event sounds play on the
// engine's AudioEngine and stop there; a streamed sound stays on the sound engine.
TEST_F(SwfSoundHandler, SwitchOffSendsEventSoundsToTheEngineAudio) {
  using cocos2d::experimental::AudioEngine;
  cocos2d::LuaStack* stack = cocos2d::LuaStack::create();
  // Keeps the stack alive on its own reference until Restore releases it.
  stack->retain();
  tovel_cocos::luaopen_base(stack->getLuaState());
  // Sets the switch through a script and returns whether the C++ side now reads the same value.
  auto set_switch = [&](bool on) {
    stack->executeString(on ? "base.c.use_rtc_audio(true)" : "base.c.use_rtc_audio(false)");
    return tovel_cocos::UseRtcAudio() == on;
  };
  // Runs on every way out, including a failed ASSERT, because the switch is not part of the
  // fixture and would stay off for later tests. The script must run before the stack is released.
  struct Restore {
    cocos2d::LuaStack* stack;
    ~Restore() {
      stack->executeString("base.c.use_rtc_audio(true)");
      stack->release();
      cocos2d::PoolManager::getInstance()->clear();  // create() autoreleased it
    }
  } restore{stack};
  ASSERT_TRUE(set_switch(false));
  AudioEngine::clearStandInOutput();
  auto pcm = tone(440, 22050, 1.0);
  int event = handler_.create_sound(pcm.data(), static_cast<int>(pcm.size() * 2), static_cast<int>(pcm.size()),
                                    sound_handler::FORMAT_NATIVE16, 22050, false);
  handler_.play_sound(nullptr, event, 0);
  int id = handler_.play_id(event);
  ASSERT_NE(id, AudioEngine::INVALID_AUDIO_ID);
  EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::PLAYING);
  // Heard on the engine's output as the tone.
  std::vector<int16_t> left;
  device_test::WaitFor(
      [&] {
        // No main loop runs in this test, so the scheduler is driven by hand on each poll.
        cocos2d::Director::getInstance()->getScheduler()->update(0);
        std::vector<int16_t> out = AudioEngine::getStandInOutput();
        left.clear();
        // The output interleaves two channels; every second sample, from the first, is the left
        // one.
        for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
        size_t loud = 0;
        for (int16_t v : left) loud += std::abs(v) > 2000;
        // Waits for a third of a second's worth of loud samples. Samples near the zero crossings
        // are not counted, so this takes slightly more than a third of a second of tone.
        return loud > static_cast<size_t>(AudioEngine::kOutputRate) / 3;
      },
      20000);
  // -1 means no loud sample was found. The counting loop checks for it, since starting from index
  // 0 would read before the vector.
  int crossings = 0, first = -1, last = -1;
  for (size_t i = 1; i < left.size(); ++i) {
    if (std::abs(left[i]) > 2000) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
  }
  for (int i = first + 1; first >= 0 && i <= last; ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  // Must come before the division by last - first below.
  ASSERT_GT(last, first);
  EXPECT_NEAR(crossings / 2.0 / ((last - first) / static_cast<double>(AudioEngine::kOutputRate)), 440, 20);
  // A streamed sound still goes to the speaker path.
  const int rate = 22050, per_frame = rate / 10;
  int stream = handler_.create_sound(nullptr, 0, 0, sound_handler::FORMAT_NATIVE16, rate, false);
  for (int f = 0; f < 10; f++) handler_.append_sound(stream, pcm.data() + f * per_frame, per_frame * 2, f);
  for (int f = 0; f < 10; f++) handler_.advance_stream(stream, f);
  EXPECT_NEAR(HeardFrequency(0.5), 440, 20);
  // Stops reach the engine that plays the sound, even after the switch moved.
  ASSERT_TRUE(set_switch(true));
  // The switch is on again by now, so the stop has to follow the engine the sound was started on,
  // not the current setting.
  handler_.stop_sound(event);
  // AudioEngine reports ERROR for an id it no longer knows, which here shows that the sound is
  // gone.
  EXPECT_EQ(AudioEngine::getState(id), AudioEngine::AudioState::ERROR);
  EXPECT_EQ(handler_.play_id(event), -1);
}

// A movie's own sounds, played by a node through the handler the node's
// process-wide hooks install: an event sound started on the first frame and a
// streamed sound of one block a frame both reach the speaker as the tone.
TEST_F(SwfSoundHandler, SoundsOfAMovieOnANodeReachTheSpeaker) {
  namespace sw = swftest;
  const int rate = 22050, per_frame = rate / 10;
  auto pcm = tone(440, rate, 1.0);
  sw::bytes samples(reinterpret_cast<const uint8_t*>(pcm.data()),
                    reinterpret_cast<const uint8_t*>(pcm.data() + pcm.size()));
  std::vector<sw::bytes> event = {sw::define_sound(1, 3, 2, true, false, static_cast<uint32_t>(pcm.size()), samples),
                                  sw::start_sound(1), sw::show_frame(), sw::end_tag()};
  std::vector<sw::bytes> stream = {sw::sound_stream_head(3, 2, true, false, per_frame)};
  for (int f = 0; f < 10; ++f) {
    // Offsets are in bytes here: frame f starts at f * 4410, and the tenth block ends at 44100,
    // the end of the tone.
    stream.push_back(sw::sound_stream_block(sw::bytes(samples.begin() + f * per_frame * 2,
                                                      samples.begin() + (f + 1) * per_frame * 2)));
    stream.push_back(sw::show_frame());
  }
  stream.push_back(sw::end_tag());
  struct {
    const char* what;
    std::vector<sw::bytes> tags;
    // Matches the number of show_frame tags in the movie and also sets how many updates the loop
    // below makes: none for the event movie, 8 for the stream.
    int frames;
  } movies[] = {{"event", event, 1}, {"stream", stream, 10}};
  for (auto& m : movies) {
    SCOPED_TRACE(m.what);
    // Without this, the event movie's tone would satisfy the check for the stream movie.
    webrtc::standin::ClearSpeakerRecording(speaker_);
    std::string path = dir_ + "/" + m.what + ".swf";
    sw::bytes swf = sw::movie(m.tags, 100, 100, m.frames, 10);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // node opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()),
                                                static_cast<std::streamsize>(swf.size()));
    tovel_cocos::CCSWFNode* node = tovel_cocos::CCSWFNode::create(path.c_str(), false, 0);
    ASSERT_NE(node, nullptr);
    node->retain();
    node->runAction();
    // Short of the last frame: a movie that ends stops, and its stream with it.
    for (int f = 0; f < m.frames - 2; ++f) node->update(0.1f);
    EXPECT_NEAR(HeardFrequency(0.5), 440, 20);
    // The node plays through the process-wide handler, not handler_, so the stop in TearDown would
    // not cover these sounds.
    gameswf::get_sound_handler()->stop_all_sounds();
    node->release();
  }
  // Drops the references the pool still holds from create(), so the nodes do not outlive the test.
  cocos2d::PoolManager::getInstance()->clear();
}

}  // namespace
