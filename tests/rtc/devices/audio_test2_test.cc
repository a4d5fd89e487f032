// The microphone and speaker test through the voice engine (AudioTestMode 0):
// a stand-in microphone's tone goes through one engine channel's packets and
// comes out of the chosen stand-in speaker; the meters follow the sound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "webrtc/voice_engine/include/voe_base.h"
#include "webrtc/voice_engine/include/voe_codec.h"
#include "webrtc/voice_engine/include/voe_network.h"

namespace {

using device_test::ToneHz;
using device_test::LastPlayed;
using device_test::WaitFor;
namespace standin = webrtc::standin;

int ReadMode(const char*, const char* key, int def) { return std::string(key) == "AudioTestMode" ? 0 : def; }

class AudioTest2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tovel_rtc::SetAudioTestConfigReader(ReadMode);
    tovel_test::LogTap log;
    test_ = tovel_rtc::CreateAudioTest();
    created_as_engine_test_ = log.Has("use AudioTest2 for voice engine");
  }
  void SetUp() override {
    standin::ResetDevices();
    ASSERT_NE(test_, nullptr);
  }
  void TearDown() override {
    test_->StopLoopback();
    test_->SetMicrophoneVolume(255);
    standin::ResetDevices();
  }


  static tovel_rtc::IAudioTest* test_;
  static bool created_as_engine_test_;
};

tovel_rtc::IAudioTest* AudioTest2Test::test_ = nullptr;
bool AudioTest2Test::created_as_engine_test_ = false;

// The engine's test works on the program's shared audio device module.
TEST_F(AudioTest2Test, ModeZeroLoopsThroughTheVoiceEngineOnTheSharedModule) {
  EXPECT_TRUE(created_as_engine_test_);
  EXPECT_EQ(tovel_rtc::CreateAudioTest(), test_);
  EXPECT_EQ(test_->GetAudioDeviceModule(),
            static_cast<webrtc::AudioDeviceModule*>(tovel_rtc::JanusDevice::GetInstance()->GetAudioDeviceModule()));
  EXPECT_TRUE(test_->StopLoopback()) << "stopping what never started";
}

// Each microphone's tone comes out of the speaker chosen by index or by name,
// and both meters rise.
TEST_F(AudioTest2Test, MicrophoneIsHeardOnTheChosenSpeaker) {
  const auto mics = standin::Microphones();
  const auto speakers = standin::Speakers();
  struct Case {
    const char* rec_name;  // null: by index
    const char* play_name;
    int rec;
    int play;
  } cases[] = {
      {nullptr, nullptr, 0, 1},
      {nullptr, nullptr, 1, 0},
      {"standin headset mic", "Standin Headphones", 1, 1},
      {mics[0].guid.c_str(), speakers[0].guid.c_str(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rec) + "->" + std::to_string(c.play) + (c.rec_name ? " by name" : ""));
    const std::string speaker = speakers[static_cast<size_t>(c.play)].guid;
    standin::ClearSpeakerRecording(speaker);
    const bool started =
        c.rec_name ? test_->StartLoopback(c.rec_name, c.play_name, false) : test_->StartLoopback(c.rec, c.play, false);
    ASSERT_TRUE(started);
    const std::vector<int16_t> played = LastPlayed(speaker, 1.0);
    EXPECT_NEAR(ToneHz(played), mics[static_cast<size_t>(c.rec)].tone_hz, 30);
    EXPECT_GT(standin::RmsLevel(played.data(), played.size()), 1000);
    EXPECT_TRUE(WaitFor([&] { return test_->GetMicLevel() >= 5 && test_->GetSpeakerLevel() >= 5; }, 10000))
        << test_->GetMicLevel() << " " << test_->GetSpeakerLevel();
    EXPECT_TRUE(test_->StopLoopback());
    EXPECT_EQ(test_->GetSpeakerLevel(), 0) << "no channel, no output level";
  }
}

TEST_F(AudioTest2Test, MetersFallToZeroInSilence) {
  ASSERT_TRUE(test_->StartLoopback(0, 0, false));
  ASSERT_TRUE(WaitFor([&] { return test_->GetMicLevel() >= 5 && test_->GetSpeakerLevel() >= 5; }, 10000));
  // Volume 0 silences the stand-in microphone of the shared module.
  ASSERT_TRUE(test_->SetMicrophoneVolume(0));
  EXPECT_EQ(test_->GetMicrophoneVolume(), 0);
  EXPECT_TRUE(WaitFor([&] { return test_->GetMicLevel() == 0 && test_->GetSpeakerLevel() == 0; }, 10000))
      << test_->GetMicLevel() << " " << test_->GetSpeakerLevel();
}

// What cannot loop is refused: names that match nothing (not taken for the
// first device), indices the engine does not have, no speaker at all.
TEST_F(AudioTest2Test, WhatCannotLoopIsRefused) {
  const auto speakers = standin::Speakers();
  struct Case {
    const char* rec_name;  // null: by index
    const char* play_name;
    int rec;
    int play;
    const char* logged;
  } cases[] = {
      {"No such microphone", "Standin Speakers", 0, 0, "no device named microphone No such microphone"},
      {"Standin Microphone", "No such speaker", 0, 0, "no device named speaker No such speaker"},
      {"Standin", "Standin", 0, 0, "no device named"},  // a prefix is no match
      {nullptr, nullptr, 0, 7, "ERROR: Playout is not available for the selected device!"},
      {nullptr, nullptr, -1, 0, "ERROR: no recording device -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    tovel_test::LogTap log;
    standin::ClearSpeakerRecording(speakers[0].guid);
    const bool started =
        c.rec_name ? test_->StartLoopback(c.rec_name, c.play_name, false) : test_->StartLoopback(c.rec, c.play, false);
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.Has(c.logged));
    EXPECT_TRUE(test_->StopLoopback());
  }
  standin::SetSpeakers({});
  tovel_test::LogTap log;
  EXPECT_FALSE(test_->StartLoopback(0, 0, false));
  EXPECT_TRUE(log.Has("ERROR: Playout is not available for the selected device!"));
}

// A channel's received audio stands at most 15 frames (150 ms): three
// seconds of packets that arrive while nothing plays leave only the newest
// 150 ms to be heard.
TEST_F(AudioTest2Test, ReceivedAudioStandsAtMostFifteenFrames) {
  webrtc::VoiceEngine* voe = tovel_rtc::JanusDevice::GetInstance()->GetVoiceEngine();
  ASSERT_NE(voe, nullptr);
  webrtc::VoEBase* base = webrtc::VoEBase::GetInterface(voe);
  webrtc::VoECodec* codec = webrtc::VoECodec::GetInterface(voe);
  webrtc::VoENetwork* network = webrtc::VoENetwork::GetInterface(voe);
  ASSERT_TRUE(base && codec && network);
  const std::string speaker = standin::Speakers()[0].guid;
  webrtc::AudioDeviceModule* shared = tovel_rtc::JanusDevice::GetInstance()->GetAudioDeviceModule();
  ASSERT_EQ(shared->SetPlayoutDevice(0), 0);
  const int channel = base->CreateChannel();
  ASSERT_NE(channel, -1);
  webrtc::CodecInst isac{104, "ISAC", 32000, 960, 1, -1};
  ASSERT_EQ(codec->SetRecPayloadType(channel, isac), 0);
  ASSERT_EQ(base->StartReceive(channel), 0);
  // 100 packets of 30 ms, a constant loud value each.
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> packet(12 + 960 * 2);
    packet[0] = 0x80;
    packet[1] = 104;
    packet[2] = static_cast<uint8_t>(i >> 8);
    packet[3] = static_cast<uint8_t>(i);
    for (size_t s = 12; s < packet.size(); s += 2) {
      packet[s] = 0x40;  // 16384
      packet[s + 1] = 0;
    }
    ASSERT_EQ(network->ReceivedRTPPacket(channel, packet.data(), packet.size()), 0);
  }
  standin::ClearSpeakerRecording(speaker);
  ASSERT_EQ(base->StartPlayout(channel), 0);
  std::vector<int16_t> played;  // all of it: the loud part comes first
  ASSERT_TRUE(WaitFor(
      [&] {
        played = standin::SpeakerRecording(speaker);
        return played.size() >= static_cast<size_t>(standin::kSampleRate);
      },
      20000));
  size_t loud = 0;
  for (int16_t v : played) loud += v > 8000;
  EXPECT_GT(loud, 48u * 100) << "the newest audio plays";
  EXPECT_LE(loud, 48u * 160) << "more than 15 frames stood";
  base->StopPlayout(channel);
  base->StopReceive(channel);
  EXPECT_EQ(base->DeleteChannel(channel), 0);
}

}  // namespace
