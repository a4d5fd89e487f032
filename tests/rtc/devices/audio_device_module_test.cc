// The program's audio device module over the stand-in sound devices.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "device_test_util.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

namespace {

using device_test::WaitFor;

// Stands where the voice engine sits: takes recorded frames, gives a 1 kHz
// tone to play.
class ToneTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, const size_t n, const size_t, const size_t, const uint32_t,
                                  const uint32_t, const int32_t, const uint32_t, const bool, uint32_t&) override {
    std::lock_guard<std::mutex> lock(mutex);
    const int16_t* s = static_cast<const int16_t*>(samples);
    recorded.insert(recorded.end(), s, s + n);
    return 0;
  }
  // Continues the sine from the stored phase so that blocks join without a jump; at 48000 one
  // period is 48 samples. Loading once and storing once is enough because only this method writes
  // the phase.
  int32_t NeedMorePlayData(const size_t n, const size_t, const size_t, const uint32_t rate, void* out, size_t& n_out,
                           int64_t*, int64_t*) override {
    int16_t* s = static_cast<int16_t*>(out);
    uint64_t at = phase;
    for (size_t i = 0; i < n; ++i, ++at) s[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 1000 * at / rate));
    phase = at;
    n_out = n;
    return 0;
  }
  std::mutex mutex;
  std::vector<int16_t> recorded;
  std::atomic<uint64_t> phase{0};  // written on the playout thread, read by the test
};

// The size methods lock for themselves so a test can poll them while audio arrives; calling them
// with the mutex already held would deadlock, as std::mutex is not recursive.
class Collector : public JanusAudioObserver {
 public:
  void OnRecordedData(const int16_t* s, size_t n, size_t ch, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.insert(recorded.end(), s, s + n * ch);
  }
  void OnPlayoutData(const int16_t* s, size_t n, size_t ch, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    played.insert(played.end(), s, s + n * ch);
  }
  size_t recorded_size() {
    std::lock_guard<std::mutex> lock(mutex);
    return recorded.size();
  }
  size_t played_size() {
    std::lock_guard<std::mutex> lock(mutex);
    return played.size();
  }
  std::mutex mutex;
  std::vector<int16_t> recorded, played;
};

class AudioDeviceModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::standin::ResetDevices();
    adm_ = new rtc::RefCountedObject<JanusAudioDeviceModule>(99);
    ASSERT_EQ(adm_->Init(), 0);
    adm_->RegisterAudioCallback(&transport_);
  }
  // Both directions stop before the callback is cleared and the module released; the devices are
  // reset last.
  void TearDown() override {
    adm_->StopRecording();
    adm_->StopPlayout();
    adm_->RegisterAudioCallback(nullptr);
    adm_ = nullptr;
    webrtc::standin::ResetDevices();
  }
  void Start() {
    ASSERT_EQ(adm_->InitRecording(), 0);
    ASSERT_EQ(adm_->StartRecording(), 0);
    ASSERT_EQ(adm_->InitPlayout(), 0);
    ASSERT_EQ(adm_->StartPlayout(), 0);
  }
  // Declared before adm_, so it outlives the test's reference to the module that is given its
  // address.
  ToneTransport transport_;
  rtc::scoped_refptr<JanusAudioDeviceModule> adm_;
};

TEST_F(AudioDeviceModuleTest, ObserversSeeRecordedAndPlayedAudio) {
  Collector observer;
  EXPECT_TRUE(adm_->transport()->AddObserver(&observer));
  EXPECT_FALSE(adm_->transport()->AddObserver(&observer));
  Start();
  ASSERT_TRUE(WaitFor([&] { return observer.recorded_size() >= 48000 && observer.played_size() >= 48000; }, 5000));
  // Removed while audio still runs, since this local ends before TearDown stops the devices. The
  // lock then covers the reads of data(), as an append could move the storage.
  EXPECT_TRUE(adm_->transport()->RemoveObserver(&observer));
  EXPECT_FALSE(adm_->transport()->RemoveObserver(&observer));
  std::lock_guard<std::mutex> lock(observer.mutex);
  // The microphone's 440 Hz tone, the engine's 1 kHz tone.
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(observer.recorded.data(), 48000, 48000), 440, 5);
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(observer.played.data(), 48000, 48000), 1000, 10);
  // What the observers saw is what the speaker played.
  auto speaker = webrtc::standin::SpeakerRecording("{standin-spk-0}");
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(speaker.data(), speaker.size(), 48000), 1000, 10);
}

TEST_F(AudioDeviceModuleTest, MicrophoneScaleAndPlayoutMute) {
  Collector observer;
  adm_->transport()->AddObserver(&observer);
  // Set before Start so that the first block is covered too: one unscaled block would reach 8000
  // and break the limit of 4000.
  adm_->set_microphone_scale(0.5f);
  EXPECT_TRUE(adm_->set_mute_output(true));
  Start();
  ASSERT_TRUE(WaitFor([&] { return observer.recorded_size() >= 9600 && observer.played_size() >= 9600; }, 5000));
  adm_->transport()->RemoveObserver(&observer);
  std::lock_guard<std::mutex> lock(observer.mutex);
  // Halved (the tone peaks at 8000), and the engine gets the halved samples.
  int peak = 0;
  for (int16_t s : observer.recorded) peak = std::max(peak, std::abs(static_cast<int>(s)));
  // 8000 * 0.5 gives the ceiling; the floor shows that the tone is present and was scaled once, as
  // twice would give 2000.
  EXPECT_LE(peak, 4000);
  EXPECT_GT(peak, 3500);
  {
    std::lock_guard<std::mutex> tl(transport_.mutex);
    ASSERT_FALSE(transport_.recorded.empty());
    // The engine's side goes on recording after the observer is removed, so the lengths may differ
    // and only the common start is compared.
    for (size_t i = 0; i < std::min(transport_.recorded.size(), observer.recorded.size()); ++i)
      ASSERT_EQ(transport_.recorded[i], observer.recorded[i]);
  }
  // Silence reaches the speaker and the observers while the engine still played.
  EXPECT_EQ(webrtc::standin::RmsLevel(observer.played.data(), observer.played.size()), 0);
  EXPECT_GT(transport_.phase.load(), 0u);
}

TEST(AudioTransportScale, TruncatesTowardZero) {
  JanusAudioTransport transport;
  Collector observer;
  transport.AddObserver(&observer);
  transport.set_microphone_scale(0.5f);
  // -3 * 0.5 is -1.5 and gives -1, where rounding down would give -2; 32767 * 0.5 is 16383.5 and
  // gives 16383. -32768 halves exactly.
  const int16_t in[] = {-3, 3, 7, -32768, 32767};
  uint32_t level = 0;
  transport.RecordedDataIsAvailable(in, 5, 2, 1, 48000, 0, 0, 0, false, level);
  ASSERT_EQ(observer.recorded.size(), 5u);
  EXPECT_EQ(observer.recorded[0], -1);
  EXPECT_EQ(observer.recorded[1], 1);
  EXPECT_EQ(observer.recorded[2], 3);
  EXPECT_EQ(observer.recorded[3], -16384);
  EXPECT_EQ(observer.recorded[4], 16383);
  transport.RemoveObserver(&observer);
}

TEST_F(AudioDeviceModuleTest, DeviceChoiceIsRememberedByGuidAndTheDefaultLeavesIt) {
  ASSERT_EQ(adm_->SetRecordingDevice(static_cast<uint16_t>(1)), 0);
  EXPECT_EQ(adm_->recording_device(), "{standin-mic-1}");
  // Succeeds, yet the remembered GUID stays, so a restart still looks for that microphone.
  EXPECT_EQ(adm_->SetRecordingDevice(webrtc::AudioDeviceModule::kDefaultCommunicationDevice), 0);
  EXPECT_EQ(adm_->recording_device(), "{standin-mic-1}");
  ASSERT_EQ(adm_->SetPlayoutDevice(static_cast<uint16_t>(1)), 0);
  EXPECT_EQ(adm_->playout_device(), "{standin-spk-1}");
  EXPECT_EQ(adm_->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultCommunicationDevice), 0);
  EXPECT_EQ(adm_->playout_device(), "{standin-spk-1}");
  EXPECT_NE(adm_->SetRecordingDevice(static_cast<uint16_t>(7)), 0);
  bool available = false;
  EXPECT_EQ(adm_->RecordingIsAvailable(&available), 0);
  EXPECT_TRUE(available);
}

// A microphone that goes away reports an error; when it comes back (under a
// new index) the module restarts recording on it by its GUID.
TEST_F(AudioDeviceModuleTest, RecordingRecoversWhenTheDeviceComesBack) {
  ASSERT_EQ(adm_->SetRecordingDevice(static_cast<uint16_t>(1)), 0);
  Start();
  auto recorded = [&] {
    std::lock_guard<std::mutex> lock(transport_.mutex);
    return transport_.recorded.size();
  };
  ASSERT_TRUE(WaitFor([&] { return recorded() > 4800; }, 3000));
  auto mics = webrtc::standin::Microphones();
  const auto headset = mics[1];
  webrtc::standin::SetMicrophones({mics[0]});
  // The wrapped module's Recording() tells whether the device really runs. The outer module's
  // Recording() tells what the caller asked for and stays true through the loss.
  ASSERT_TRUE(WaitFor([&] { return !adm_->wrapped()->Recording(); }, 3000));
  // Not there: stays in error, nothing restarts (past the moment a restart first waits).
  EXPECT_FALSE(WaitFor(
      [&] {
        // The test drives Process itself, as restarts come from there. This wait is expected to
        // run to its full limit.
        adm_->Process();
        return adm_->wrapped()->Recording();
      },
      500));
  EXPECT_TRUE(adm_->Recording());

  // The headset was chosen at index 1 and returns at index 0; a restart by the old index would
  // open the other microphone.
  webrtc::standin::SetMicrophones({headset, mics[0]});  // back, now first
  EXPECT_TRUE(WaitFor(
      [&] {
        adm_->Process();
        return adm_->wrapped()->Recording();
      },
      3000));
  {
    // Drops what was recorded before the loss; otherwise old samples could satisfy the wait for
    // 9600 and be measured instead. The inner scope frees the mutex before recorded() locks it.
    std::lock_guard<std::mutex> lock(transport_.mutex);
    transport_.recorded.clear();
  }
  ASSERT_TRUE(WaitFor([&] { return recorded() >= 9600; }, 3000));
  std::lock_guard<std::mutex> lock(transport_.mutex);
  // The headset's own 880 Hz tone: the same device, not another one.
  EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(transport_.recorded.data(), 9600, 48000), 880, 10);
}

TEST_F(AudioDeviceModuleTest, AnErrorWhileNotRecordingCausesNoRestart) {
  // Start is not called here. An error report alone is no wish to record, so Process has nothing
  // to restart.
  adm_->OnErrorIsReported(webrtc::AudioDeviceObserver::kRecordingError);
  adm_->Process();
  EXPECT_FALSE(adm_->wrapped()->Recording());
  EXPECT_FALSE(adm_->Recording());
}

TEST_F(AudioDeviceModuleTest, VolumesMapOntoTheDeviceRange) {
  // The range can be read once both are initialised; the uninitialised module below gives -1.
  ASSERT_EQ(adm_->InitSpeaker(), 0);
  ASSERT_EQ(adm_->InitMicrophone(), 0);
  VolumeHelper helper(adm_.get(), 255);
  // One step of the 0 to 255 scale is 65535 / 255 = 257 on the device, so 128 becomes 32896.
  // Dividing by 257 gives the input back exactly.
  struct Case {
    unsigned in;
    uint32_t device;
  } cases[] = {{255, 65535}, {128, 32896}, {0, 0}, {1, 257}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(helper.SetSpeakerVolume(c.in), 0);
    uint32_t v = 0;
    adm_->SpeakerVolume(&v);
    EXPECT_EQ(v, c.device);
    EXPECT_EQ(helper.GetSpeakerVolume(), static_cast<int>(c.in));
    EXPECT_EQ(helper.SetMicrophoneVolume(c.in), 0);
    adm_->MicrophoneVolume(&v);
    EXPECT_EQ(v, c.device);
  }
  // A module that reports an empty range cannot tell.
  rtc::scoped_refptr<JanusAudioDeviceModule> fresh(new rtc::RefCountedObject<JanusAudioDeviceModule>(1));
  VolumeHelper uninit(fresh.get(), 255);
  EXPECT_EQ(uninit.SetSpeakerVolume(10), -1);
  EXPECT_EQ(uninit.GetMicrophoneVolume(), -1);
  EXPECT_EQ(VolumeHelper(nullptr, 255).GetSpeakerVolume(), -1);
}

TEST(FindDevice, FirstDeviceWhoseGuidOrNameBeginsTheText) {
  webrtc::standin::ResetDevices();
  rtc::scoped_refptr<JanusAudioDeviceModule> adm(new rtc::RefCountedObject<JanusAudioDeviceModule>(1));
  // The text must begin with a device's whole GUID or name, not the other way round: "Standin
  // Microphone (2- USB)" starts with "Standin Microphone" and gives 0, while "Standin" is shorter
  // than either name and gives -1. Init is not called here, so the lookup has to work without it.
  struct Case {
    const char* text;
    int index;
  } cases[] = {
      {"{standin-mic-1}", 1},
      {"{standin-mic-1} plus more", 1},
      {"Standin Headset Mic", 1},
      {"Standin Microphone (2- USB)", 0},
      {"Standin", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    EXPECT_EQ(FindRecordingDevice(adm.get(), c.text), c.index);
  }
  EXPECT_EQ(FindPlayoutDevice(adm.get(), "Standin Headphones"), 1);
  EXPECT_EQ(FindPlayoutDevice(nullptr, "Standin Headphones"), -1);
}

TEST(PcmRingBuffer, ReadsLeaveTheReserveAndPadWithSilence) {
  // Five samples are held and two are the reserve, so a read of 4 gets 5 - 2 = 3 samples and one
  // zero. The two left do not exceed the reserve, so MixRead takes both and adds them: 10 + 4 and
  // 10 + 5.
  PcmRingBuffer ring(8, false, 2);
  const int16_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(ring.Write(five, 5), 5u);
  int16_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(ring.ReadInterleaved(out, 4), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(ring.held(), 2u);
  // Held at or below the reserve: everything may be read.
  int16_t mix[2] = {10, 10};
  EXPECT_EQ(ring.MixRead(mix, 2), 2u);
  EXPECT_EQ(mix[0], 14);
  EXPECT_EQ(mix[1], 15);
}

TEST(PcmRingBuffer, AFullRingIsNotEmptyAndGrowingKeepsOrder) {
  PcmRingBuffer fixed(8, false, 0);
  std::vector<int16_t> data(10);
  for (int i = 0; i < 10; ++i) data[i] = static_cast<int16_t>(i + 1);
  // Eight slots hold seven samples; one stays free so that a full ring differs from an empty one.
  EXPECT_EQ(fixed.Write(data.data(), 10), 7u);  // the rest is dropped
  EXPECT_EQ(fixed.held(), 7u);

  PcmRingBuffer ring(8, true, 0);
  ring.Write(data.data(), 6);
  int16_t out[8];
  ring.ReadInterleaved(out, 4);  // read position now mid-array
  ring.Write(data.data(), 5);    // wraps around
  // The seven held samples run from slot 4 over the end of the array to slot 2, so growing must
  // join the two pieces in reading order, not copy the array as it lies.
  EXPECT_TRUE(ring.Resize(16));
  EXPECT_EQ(ring.held(), 7u);
  int16_t all[7];
  EXPECT_EQ(ring.ReadInterleaved(all, 7), 7u);
  const int16_t expect[] = {5, 6, 1, 2, 3, 4, 5};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(all[i], expect[i]);
  EXPECT_FALSE(ring.Resize(4));
  // A write beyond the capacity grows the ring.
  ring.Write(data.data(), 10);
  // 16 slots take 15 samples: the first ten fit, the second ten do not, so the ring grows and
  // keeps all 20.
  ring.Write(data.data(), 10);
  EXPECT_EQ(ring.held(), 20u);
  // Stereo input, one channel taken.
  PcmRingBuffer stereo(16, false, 0);
  const int16_t lr[] = {1, -1, 2, -2, 3, -3};
  // Of three two-channel frames the first channel, 1, 2, 3, is stored. Reading with a stride of
  // two puts them at indices 0, 2 and 4, so index 3 is 0.
  EXPECT_EQ(stereo.Write(lr, 3, 2), 3u);
  int16_t interleaved[6] = {0};
  EXPECT_EQ(stereo.ReadInterleaved(interleaved, 3, 2), 3u);
  EXPECT_EQ(interleaved[2], 2);
  EXPECT_EQ(interleaved[3], 0);
}

}  // namespace
