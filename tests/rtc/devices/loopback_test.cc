// The microphone and speaker test over the stand-in devices: what a stand-in
// microphone records comes out of the chosen stand-in speaker, and the
// meters follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

namespace {

using device_test::ToneHz;
using device_test::LastPlayed;
using device_test::WaitFor;
namespace standin = webrtc::standin;

// Answers 1 for AudioTestMode whatever the first argument is, and the caller's own default for
// other keys.
int ReadMode(const char*, const char* key, int def) { return std::string(key) == "AudioTestMode" ? 1 : def; }

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ResetDevices();
    tovel_rtc::SetAudioTestConfigReader(ReadMode);
    test_ = tovel_rtc::CreateAudioTest();
    ASSERT_NE(test_, nullptr);
  }
  void TearDown() override {
    // Stopped first, as some tests end with the loop still running; the reset then brings back
    // devices a test took away, such as the emptied speaker list.
    test_->StopLoopback();
    standin::ResetDevices();
  }


  // Not deleted by the fixture: CreateAudioTest gives the same object on each call, so the tests
  // share it.
  tovel_rtc::IAudioTest* test_ = nullptr;
};

TEST_F(LoopbackTest, OneObjectWithItsOwnModule) {
  EXPECT_EQ(tovel_rtc::CreateAudioTest(), test_);
  webrtc::AudioDeviceModule* module = test_->GetAudioDeviceModule();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module, static_cast<webrtc::AudioDeviceModule*>(tovel_rtc::JanusDevice::GetInstance()->GetAudioDeviceModule()));
  EXPECT_EQ(module->RecordingDevices(), 2);
}

// Each microphone's tone comes out of the speaker chosen by index or by name.
TEST_F(LoopbackTest, MicrophoneIsHeardOnTheChosenSpeaker) {
  // The table below keeps a pointer into mics[0].guid, so this copy must stay alive and unchanged
  // while the cases run.
  const auto mics = standin::Microphones();
  const auto speakers = standin::Speakers();
  struct Case {
    const char* rec_name;  // null: by index
    const char* play_name;
    // Filled in for named cases too: the index the names should lead to, from which the expected
    // tone and the speaker to listen to are taken.
    int rec;
    int play;
  } cases[] = {
      {nullptr, nullptr, 0, 1},
      {nullptr, nullptr, 1, 0},
      {"Standin Headset Mic", "Standin Headphones", 1, 1},
      {mics[0].guid.c_str(), "Standin Speakers", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rec) + "->" + std::to_string(c.play) + (c.rec_name ? " by name" : ""));
    const std::string speaker = speakers[static_cast<size_t>(c.play)].guid;
    // Speakers are used by more than one case: the first leaves microphone 0's tone on speaker 1,
    // where the third must hear microphone 1's. Clearing keeps old sound out of the measured
    // second.
    standin::ClearSpeakerRecording(speaker);
    const bool started =
        c.rec_name ? test_->StartLoopback(c.rec_name, c.play_name, false) : test_->StartLoopback(c.rec, c.play, false);
    ASSERT_TRUE(started);
    EXPECT_TRUE(test_->GetAudioDeviceModule()->Recording());
    EXPECT_TRUE(test_->GetAudioDeviceModule()->Playing());
    const std::vector<int16_t> played = LastPlayed(speaker, 1.0);
    EXPECT_NEAR(ToneHz(played), mics[static_cast<size_t>(c.rec)].tone_hz, 30);
    // Taken over the whole second, gaps included, whereas ToneHz leaves out stretches with a quiet
    // frame.
    EXPECT_GT(standin::RmsLevel(played.data(), played.size()), 1000);
    EXPECT_TRUE(WaitFor([&] { return test_->GetMicLevel() >= 5 && test_->GetSpeakerLevel() >= 5; }, 10000))
        << test_->GetMicLevel() << " " << test_->GetSpeakerLevel();
    EXPECT_TRUE(test_->StopLoopback());
    EXPECT_FALSE(test_->GetAudioDeviceModule()->Recording());
    EXPECT_FALSE(test_->GetAudioDeviceModule()->Playing());
  }
}

TEST_F(LoopbackTest, MetersFallBackAfterTheMicrophoneGoesSilent) {
  auto mics = standin::Microphones();
  ASSERT_TRUE(test_->StartLoopback(0, 0, false));
  // The meter has to be seen up first, or the zero awaited below would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return test_->GetMicLevel() >= 5; }, 10000));
  // Volume 0 silences the stand-in microphone.
  ASSERT_TRUE(test_->SetMicrophoneVolume(0));
  EXPECT_TRUE(WaitFor([&] { return test_->GetMicLevel() == 0 && test_->GetSpeakerLevel() == 0; }, 10000))
      << test_->GetMicLevel() << " " << test_->GetSpeakerLevel();
  ASSERT_TRUE(test_->SetMicrophoneVolume(255));
}

TEST_F(LoopbackTest, VolumesOnTheByteScale) {
  // Each value must read back exactly, so a conversion to the device's own scale may not lose a
  // step; 0 and 255 are the ends.
  for (unsigned v : {0u, 1u, 128u, 200u, 255u}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(test_->SetSpeakerVolume(v));
    EXPECT_EQ(test_->GetSpeakerVolume(), static_cast<int>(v));
    EXPECT_TRUE(test_->SetMicrophoneVolume(v));
    EXPECT_EQ(test_->GetMicrophoneVolume(), static_cast<int>(v));
  }
  EXPECT_FALSE(test_->SetSpeakerVolume(256));  // beyond the device's range
}

// Nothing loops without a playout device, and the caller is told so.
TEST_F(LoopbackTest, NoPlayoutDeviceStartsNothingAndAnswersFalse) {
  tovel_test::LogTap log;
  standin::SetSpeakers({});
  EXPECT_FALSE(test_->StartLoopback(0, 0, false));
  EXPECT_TRUE(log.Has("ERROR: Playout is not available for the selected device!"));
  // The microphone is still there, but recording must not run on alone.
  EXPECT_FALSE(test_->GetAudioDeviceModule()->Recording());
}

TEST_F(LoopbackTest, NamesThatMatchNothingKeepTheModulesDevices) {
  const auto speakers = standin::Speakers();
  // This run leaves microphone 0 and speaker 1 chosen. Speaker 1 rather than 0 makes a fall back
  // to the first device show: nothing would then be played where the test listens.
  ASSERT_TRUE(test_->StartLoopback(0, 1, false));
  ASSERT_TRUE(test_->StopLoopback());
  standin::ClearSpeakerRecording(speakers[1].guid);
  ASSERT_TRUE(test_->StartLoopback("No such microphone", "No such speaker", false));
  const std::vector<int16_t> played = LastPlayed(speakers[1].guid, 0.5);
  // Microphone 0's tone, kept from the first run.
  EXPECT_NEAR(ToneHz(played), 440, 30);
}

// A class keeps the audio devices: without force the test only sets them up.
TEST_F(LoopbackTest, DuringAClassOnlyForceStartsTheDevices) {
  auto room = std::make_unique<tovel_rtc::RoomService>("me", 1234, true, "", 1);
  // True here does not mean that sound is looping; the checks on the module show that recording is
  // set up but no device runs.
  ASSERT_TRUE(test_->StartLoopback(0, 0, false));
  EXPECT_TRUE(test_->GetAudioDeviceModule()->RecordingIsInitialized());
  EXPECT_FALSE(test_->GetAudioDeviceModule()->Recording());
  EXPECT_FALSE(test_->GetAudioDeviceModule()->Playing());
  ASSERT_TRUE(test_->StopLoopback());
  ASSERT_TRUE(test_->StartLoopback(0, 0, true));
  EXPECT_TRUE(test_->GetAudioDeviceModule()->Recording());
  EXPECT_TRUE(test_->GetAudioDeviceModule()->Playing());
  ASSERT_TRUE(test_->StopLoopback());
  // With the room gone the class is over, and the same unforced call starts the devices again.
  room.reset();
  ASSERT_TRUE(test_->StartLoopback(0, 0, false));
  EXPECT_TRUE(test_->GetAudioDeviceModule()->Recording());
}

}  // namespace
