// The process-wide device object: threads, factory, device lists, choice by
// name prefix and volumes, over the stand-in devices.
#include <gtest/gtest.h>

#include <thread>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "support/map_device_settings.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/media/devices/standin_devices.h"

using tovel_rtc::IdName;
using tovel_rtc::JanusDevice;

namespace {

using MapSettings = tovel_test::MapDeviceSettings;

// Runs before main, so the settings are in place before a test first asks for the device object.
// The map is never deleted, and it is not reset between tests: a value saved in one is still there
// in the next.
MapSettings* g_settings = [] {
  auto* s = new MapSettings;
  // A saved microphone text that only a prefix of matches.
  s->values["Device/MicDev"] = "Standin Headset Mic (USB Audio)";
  tovel_rtc::JanusDevice::SetSettings(s);
  return s;
}();

class DeviceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { webrtc::standin::ResetDevices(); }
  // The device object is shared by the whole process, so each test shuts it down for the next.
  // Shutdown has to bear being called twice, since one test has already called it by the time this
  // runs.
  void TearDown() override {
    JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
  }
};

TEST_F(DeviceObjectTest, FactoryIsMadeOnceOnTheSignallingThreadAndAppliesTheSavedMicrophone) {
  JanusDevice* device = JanusDevice::GetInstance();
  EXPECT_STREQ(device->GetRecordDevice(), "Standin Headset Mic (USB Audio)");
  ASSERT_TRUE(device->Init(0));
  rtc::Thread* signaling = device->GetSignalingThread();
  ASSERT_TRUE(signaling);
  EXPECT_NE(signaling, rtc::Thread::Current());
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> from_here = device->GetPeerConnectionFactory();
  ASSERT_TRUE(from_here);
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> from_other;
  std::thread other([&] { from_other = device->GetPeerConnectionFactory(); });
  // Joined before the comparison, so from_other is written by then; asking from a second thread
  // must give the same factory.
  other.join();
  EXPECT_EQ(from_here.get(), from_other.get());
  EXPECT_TRUE(device->GetVoiceEngine());
  EXPECT_TRUE(device->InitDevices());
  // The saved text selected the headset (index 1) by its name prefix.
  EXPECT_EQ(device->GetAudioDeviceModule()->recording_device(), "{standin-mic-1}");
  EXPECT_EQ(device->GetWorkerThread()->name().rfind("TLWork", 0), 0u);
}

TEST_F(DeviceObjectTest, InitWrapsTheCallingThreadOrTakesTheCurrentOne) {
  JanusDevice* device = JanusDevice::GetInstance();
  // The current rtc::Thread is kept per thread, so each case gets a new std::thread, which starts
  // with none. The joins keep the two cases from using the shared device object at once.
  std::thread main_like([&] {
    ASSERT_TRUE(device->Init(0));
    rtc::Thread* own = device->GetSignalingThread();
    EXPECT_FALSE(own->IsCurrent());
    ASSERT_TRUE(device->Init(1));  // deletes "TLSignal", wraps this thread
    // The thread that own points to went away in the second Init, so own must not be used from
    // here on.
    EXPECT_TRUE(device->GetSignalingThread()->IsCurrent());
    EXPECT_EQ(rtc::Thread::Current(), device->GetSignalingThread());
    device->Shutdown();
    EXPECT_EQ(rtc::Thread::Current(), nullptr);
  });
  main_like.join();
  std::thread with_own([&] {
    rtc::AutoThread own;
    ASSERT_TRUE(device->Init(2));
    EXPECT_EQ(device->GetSignalingThread(), &own);
    device->Shutdown();  // not owned: left alone
    EXPECT_EQ(rtc::Thread::Current(), &own);
  });
  with_own.join();
}

TEST_F(DeviceObjectTest, DeviceListsAndLimits) {
  JanusDevice* device = JanusDevice::GetInstance();
  EXPECT_EQ(device->GetAudioInputDevices(nullptr, 0), 2);
  EXPECT_EQ(device->GetAudioOutputDevices(nullptr, 0), 2);
  EXPECT_EQ(device->GetVideoCaptureDevices(nullptr, 0), 2);
  IdName list[3];
  EXPECT_EQ(device->GetAudioInputDevices(list, 1), 1);
  EXPECT_STREQ(list[0].id, "{standin-mic-0}");
  EXPECT_STREQ(list[0].name, "Standin Microphone");
  // With a list given, a limit of 0 means no limit, unlike the 1 above: both cameras are written,
  // so the array needs room for them.
  EXPECT_EQ(device->GetVideoCaptureDevices(list, 0), 2);
  EXPECT_STREQ(list[1].name, "Standin Camera B");
  EXPECT_STREQ(list[1].id, "standin-camera-b");

  // A device without GUID is listed by its name; long names are cut to 63.
  const std::string long_name(80, 'x');
  // With an empty GUID the name serves as the id and is cut in the same way, so two such names
  // that agree in their first 63 characters would get equal ids.
  webrtc::standin::SetMicrophones({{long_name, "", 300, 8000, ""}, {"Plain Mic", "", 300, 8000, ""}});
  EXPECT_EQ(device->GetAudioInputDevices(list, 3), 2);
  EXPECT_EQ(std::string(list[0].name), long_name.substr(0, 63));
  EXPECT_EQ(std::string(list[0].id), long_name.substr(0, 63));
  EXPECT_STREQ(list[1].id, "Plain Mic");
}

TEST_F(DeviceObjectTest, ChoiceByNamePrefixSurvivesTheListChanging) {
  JanusDevice* device = JanusDevice::GetInstance();
  ASSERT_TRUE(device->SetPlayDeviceByName("Standin Headphones (Bluetooth)"));
  EXPECT_STREQ(device->GetPlayDevice(), "Standin Headphones (Bluetooth)");
  // The text is saved as it was given, not as the name of the device it matched.
  EXPECT_EQ(g_settings->values["Device/SpeakDev"], "Standin Headphones (Bluetooth)");
  EXPECT_EQ(device->GetAudioDeviceModule()->playout_device(), "{standin-spk-1}");

  // Unknown text: nothing changes.
  EXPECT_FALSE(device->SetPlayDeviceByName("Nobody's Speakers"));
  EXPECT_STREQ(device->GetPlayDevice(), "Standin Headphones (Bluetooth)");

  // The list changes order and gains a device: the same text finds the same
  // device at its new index.
  auto speakers = webrtc::standin::Speakers();
  webrtc::standin::SetSpeakers({{"HDMI Output", "{hdmi}"}, speakers[1], speakers[0]});
  ASSERT_TRUE(device->SetPlayDeviceByName(device->GetPlayDevice()));
  EXPECT_EQ(device->GetAudioDeviceModule()->playout_device(), "{standin-spk-1}");
  ASSERT_TRUE(device->SetRecordDeviceByName("{standin-mic-0}"));
  EXPECT_EQ(device->GetAudioDeviceModule()->recording_device(), "{standin-mic-0}");
  EXPECT_FALSE(device->SetRecordDevice(-1));
  // Three speakers are listed now, so 17 is out of range.
  EXPECT_FALSE(device->SetPlayDevice(17));

  EXPECT_TRUE(device->SetDefaultVideoDevice("Standin Camera B"));
  EXPECT_STREQ(device->GetVideoDevice(), "Standin Camera B");
  EXPECT_TRUE(device->SetDefaultVideoDevice(nullptr));
  EXPECT_STREQ(device->GetVideoDevice(), "Standin Camera B");
}

TEST_F(DeviceObjectTest, VolumesOnTheByteScale) {
  JanusDevice* device = JanusDevice::GetInstance();
  // No Init comes first, so the volume calls must work on a device object that is not set up. The
  // settings keep the 0 to 255 value as decimal text, not the device's own level.
  EXPECT_TRUE(device->SetSpeakerVolume(128));
  EXPECT_EQ(device->GetSpeakerVolume(), 128);
  EXPECT_EQ(g_settings->values["Audio/VolOut"], "128");
  EXPECT_TRUE(device->SetMicrophoneVolume(255));
  EXPECT_EQ(device->GetMicrophoneVolume(), 255);
  EXPECT_EQ(g_settings->values["Audio/VolIn"], "255");
  EXPECT_FALSE(device->SetMicrophoneBoost(true));  // the stand-in has no boost
  // Turning off a boost that does not exist succeeds, as nothing has to change.
  EXPECT_TRUE(device->SetMicrophoneBoost(false));
}

}  // namespace
