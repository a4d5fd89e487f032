// Playing a caller's stream through the voice engine into the stand-in
// speaker: block sizes per rate, the rewind rule, channel volume.
#include <gtest/gtest.h>

#include <vector>

#include "record_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/media/devices/standin_devices.h"

using record_test::L16;
using record_test::ToneStream;
using record_test::WaitFor;
using tovel_rtc::JanusDevice;

namespace {

const char kSpeaker[] = "{standin-spk-0}";
constexpr int kSpeakerRate = webrtc::standin::kSampleRate;

class PlayStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::standin::ResetDevices();
    device_ = JanusDevice::GetInstance();
    ASSERT_TRUE(device_->InitDevices());
  }
  void TearDown() override {
    device_->Shutdown();
    webrtc::standin::ResetDevices();
  }

  // The next `seconds` of what the speaker plays (after the current moment).
  std::vector<int16_t> Listen(double seconds) {
    webrtc::standin::ClearSpeakerRecording(kSpeaker);
    const size_t want = static_cast<size_t>(seconds * kSpeakerRate);
    std::vector<int16_t> got;
    EXPECT_TRUE(WaitFor(
        [&] {
          got = webrtc::standin::SpeakerRecording(kSpeaker);
          return got.size() >= want;
        },
        10000));
    // The min keeps resize from growing the vector: after a timeout the result stays short instead
    // of being padded with zeros, which would pull the measured level down.
    got.resize(std::min(got.size(), want));
    return got;
  }

  JanusDevice* device_ = nullptr;
};

TEST_F(PlayStreamTest, ToneReachesTheSpeakerAtItsFrequencyForEveryPlayedRate) {
  // 11025 Hz is the awkward rate: 10 ms of it is 110.25 samples, not a whole block.
  for (int rate : {8000, 11025, 16000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    ToneStream tone(rate, 700, 8000);
    // Channel -1 asks for a new channel, which StopPlayingStream then also deletes.
    const int channel = device_->StartPlayingStream(&tone, L16(rate), -1);
    ASSERT_GE(channel, 0);
    Listen(0.1);  // past the start
    const std::vector<int16_t> heard = Listen(0.4);
    EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(heard.data(), heard.size(), kSpeakerRate), 700, 14);
    // A sine's RMS is its peak over the square root of two: 8000 gives about 5657, so 5257 to 6057
    // passes.
    EXPECT_NEAR(webrtc::standin::RmsLevel(heard.data(), heard.size()), 8000 / std::sqrt(2.0), 400);
    EXPECT_TRUE(device_->StopPlayingStream(channel));
    const int reads = tone.reads;
    // At one 10 ms block per read, 50 ms would show about five more reads if the stream were still
    // in use.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tone.reads, reads);  // not read again once stopped
    EXPECT_FALSE(device_->DeletePlayChannel(channel));  // already gone
  }
}

TEST_F(PlayStreamTest, RefusedStartLeavesNoChannelBehind) {
  tovel_test::LogTap log;
  ToneStream tone(12000, 700, 8000);
  // This channel is held open to learn the next id: the refused start is expected to have used
  // before + 1.
  const int before = device_->CreatePlayChannel();
  ASSERT_GE(before, 0);
  EXPECT_EQ(device_->StartPlayingStream(&tone, L16(12000), -1), -1);
  EXPECT_TRUE(log.Has("StartPlayingStream:  return -1"));
  EXPECT_FALSE(device_->DeletePlayChannel(before + 1));  // made for the stream, then deleted
  EXPECT_EQ(device_->StartPlayingStream(&tone, L16(16000), 987654), -1);  // no such channel
  EXPECT_TRUE(device_->DeletePlayChannel(before));
  EXPECT_EQ(tone.reads, 0);
}

TEST_F(PlayStreamTest, ShortReadsRestartOrEndByTheStreamsRewind) {
  // 25 ms of tone, read in 10 ms blocks: every third read is short.
  ToneStream looping(16000, 500, 8000, 400, true);
  const int a = device_->StartPlayingStream(&looping, L16(16000), -1);
  ASSERT_GE(a, 0);
  Listen(0.1);
  // The level is checked per 480-sample window, because a short gap would vanish in the average
  // over the whole 0.4 s.
  const std::vector<int16_t> heard = Listen(0.4);
  // Half a second of a 25 ms tone needs about 20 restarts, so more than 5 leaves a wide margin.
  EXPECT_GT(looping.rewinds, 5);
  // Restarting fills the block: the tone never drops out.
  for (size_t at = 0; at + 480 <= heard.size(); at += 480)
    EXPECT_GT(webrtc::standin::RmsLevel(&heard[at], 480), 2000) << at;
  device_->StopPlayingStream(a);

  ToneStream once(16000, 500, 8000, 400, false);
  const int b = device_->StartPlayingStream(&once, L16(16000), -1);
  ASSERT_GE(b, 0);
  // The counter also rises when the rewind is refused, so it marks the moment the stream ends.
  ASSERT_TRUE(WaitFor([&] { return once.rewinds > 0; }, 5000));
  const int reads = once.reads;
  // What the stream gave before it ended may still be on its way to the speaker.
  Listen(0.1);
  const std::vector<int16_t> after = Listen(0.2);
  EXPECT_EQ(once.reads, reads);  // the stream ended: not read again
  EXPECT_EQ(once.rewinds, 1);
  EXPECT_LT(webrtc::standin::RmsLevel(after.data(), after.size()), 10);
  device_->StopPlayingStream(b);
}

TEST_F(PlayStreamTest, ChannelVolumeScalesTheLevelAndRefusedValuesAreReported) {
  ToneStream tone(16000, 600, 10000);
  const int channel = device_->StartPlayingStream(&tone, L16(16000), -1);
  ASSERT_GE(channel, 0);
  Listen(0.1);
  std::vector<int16_t> heard = Listen(0.3);
  const double full = webrtc::standin::RmsLevel(heard.data(), heard.size());
  EXPECT_GT(full, 6000);
  EXPECT_TRUE(device_->SetPlayingVolume(0.5f, channel));
  EXPECT_FLOAT_EQ(device_->GetPlayingVolume(channel), 0.5f);
  // Discards sound already under way at the old volume, which would raise the ratio below.
  Listen(0.05);
  heard = Listen(0.3);
  EXPECT_NEAR(webrtc::standin::RmsLevel(heard.data(), heard.size()) / full, 0.5, 0.05);

  struct Case {
    float volume;
    int channel;
    bool accepted;
  } cases[] = {{11.0f, channel, false}, {-0.1f, channel, false}, {NAN, channel, false},
               {1.0f, -1, false},       {1.0f, 987654, false},   {10.0f, channel, true},
               {0.0f, channel, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.volume) + " on " + std::to_string(c.channel));
    // Read anew each round, as accepted cases change it: the refused ones must leave 0.5.
    const float before = device_->GetPlayingVolume(channel);
    EXPECT_EQ(device_->SetPlayingVolume(c.volume, c.channel), c.accepted);
    EXPECT_FLOAT_EQ(device_->GetPlayingVolume(channel), c.accepted ? c.volume : before);
  }
  // The real channel is at 0 by now, so 1.0 can only be the answer for an unknown channel.
  EXPECT_FLOAT_EQ(device_->GetPlayingVolume(-1), 1.0f);
  EXPECT_FLOAT_EQ(device_->GetPlayingVolume(987654), 1.0f);
  device_->StopPlayingStream(channel);
}

// Repeating a request still returns true and leaves the state as it was; only the log line tells
// it from a real switch.
TEST_F(PlayStreamTest, ReverseAudioSwitchesAPlayoutChannelOnceEachWay) {
  tovel_test::LogTap log;
  EXPECT_FALSE(device_->IsReverseAudio());
  EXPECT_TRUE(device_->ReverseAudio(true));
  EXPECT_TRUE(device_->IsReverseAudio());
  EXPECT_TRUE(device_->ReverseAudio(true));
  EXPECT_TRUE(log.Has("already on"));
  EXPECT_TRUE(device_->ReverseAudio(false));
  EXPECT_FALSE(device_->IsReverseAudio());
  EXPECT_TRUE(device_->ReverseAudio(false));
  EXPECT_TRUE(log.Has("already off"));
}

}  // namespace
