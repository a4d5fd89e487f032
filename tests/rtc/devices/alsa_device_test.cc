// The machine's audio device module where no sound server answers: ALSA's PCM devices,
// here plugin devices of a private ALSA configuration (a "file" device whose capture reads
// a tone sox wrote, and one whose playout is written to a file), listed before the
// stand-ins, recorded and played in 10 ms frames at 48 kHz through ALSA's own code, and
// found again by their names after they leave the configuration and come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "device_test_util.h"
#include "support/sound_server.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/media/devices/standin_registry.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

namespace {

using device_test::ToneHz;
using device_test::WaitFor;
namespace standin = webrtc::standin;

class ToneTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, const size_t n, const size_t bytes_per_sample,
                                  const size_t channels, const uint32_t rate, const uint32_t, const int32_t,
                                  const uint32_t, const bool, uint32_t&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n != 480 || bytes_per_sample != 2 || channels != 1 || rate != 48000) odd_frames_++;
    const int16_t* s = static_cast<const int16_t*>(samples);
    recorded_.insert(recorded_.end(), s, s + n * channels);
    return 0;
  }
  int32_t NeedMorePlayData(const size_t n, const size_t, const size_t channels, const uint32_t rate, void* out,
                           size_t& n_out, int64_t*, int64_t*) override {
    int16_t* s = static_cast<int16_t*>(out);
    if (n != 480 || channels != 1 || rate != 48000) odd_frames_++;
    for (size_t i = 0; i < n; ++i) {
      const int16_t v = static_cast<int16_t>(8000 * std::sin(phase_));
      phase_ = std::fmod(phase_ + 2 * M_PI * 440 / rate, 2 * M_PI);
      for (size_t c = 0; c < channels; ++c) s[i * channels + c] = v;
    }
    n_out = n;
    return 0;
  }
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  std::atomic<int> odd_frames_{0};

 private:
  double phase_ = 0;
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
};

class Observer : public webrtc::AudioDeviceObserver {
 public:
  void OnErrorIsReported(const ErrorCode error) override {
    (error == kRecordingError ? recording_errors : playout_errors)++;
  }
  void OnWarningIsReported(const WarningCode) override {}
  std::atomic<int> recording_errors{0}, playout_errors{0};
};

std::vector<int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

class AlsaDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovel-alsa-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // The microphone's sound: ten seconds of 1 kHz from sox, raw 48 kHz mono 16-bit.
    ASSERT_EQ(system(("sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw " + dir_ + "/mic.raw synth 10 sine 1000 vol 0.5")
                         .c_str()),
              0);
    WriteConfig(true);
    setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    // No sound server answers here.
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/no-server").c_str(), 1);
    unsetenv("TOVEL_DEVICES");
    standin::ResetDevices();
  }
  void TearDown() override {
    unsetenv("TOVEL_DEVICES");
    standin::ResetDevices();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The two plugin devices; without `with_mic` the microphone has gone.
  void WriteConfig(bool with_mic) {
    // The system's own configuration first, as on any machine (its "null" and sound-server
    // routes must stay out of the lists).
    std::string conf = "</usr/share/alsa/alsa.conf>\n";
    if (with_mic)
      conf += "pcm.testmic {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n infile \"" + dir_ +
              "/mic.raw\"\n format \"raw\"\n hint { show on description \"Test Microphone\" }\n}\n";
    conf += "pcm.testspk {\n type file\n slave.pcm { type null }\n file \"" + dir_ +
            "/spk.raw\"\n format \"raw\"\n hint { show on description \"Test Speaker\" }\n}\n";
    // A speaker whose output cannot be written: the device fails while it plays.
    conf += "pcm.testfull {\n type file\n slave.pcm { type null }\n file \"/dev/full\"\n format \"raw\"\n"
            " hint { show on description \"Full Speaker\" }\n}\n";
    conf += extra_conf_;
    const std::string path = dir_ + "/asound.conf";
    std::ofstream(path + ".new") << conf;
    // ALSA reloads its configuration when the file's time changes: make sure it does.
    static int bump = 0;
    struct timespec times[2] = {{1000000 + ++bump, 0}, {1000000 + bump, 0}};
    utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0);
    rename((path + ".new").c_str(), path.c_str());
  }

  static std::vector<std::pair<std::string, std::string>> Names(webrtc::AudioDeviceModule* adm, bool recording) {
    return device_test::DeviceNames(adm, recording);
  }

  std::string dir_;
  std::string extra_conf_;
};

TEST_F(AlsaDeviceTest, AlsaDevicesComeFirstAndCarryTheToneBothWays) {
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_TRUE(adm);
  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxAlsaAudio);

  // ALSA's device names are the GUIDs; ALSA's own "null" and sound-server routes are left out.
  const auto mics = Names(adm.get(), true);
  ASSERT_EQ(mics.size(), 3 + standin::Microphones().size());
  EXPECT_EQ(mics[0], std::make_pair(std::string("Test Microphone"), std::string("testmic")));
  EXPECT_EQ(mics[3].second, standin::Microphones()[0].guid);
  const auto speakers = Names(adm.get(), false);
  ASSERT_EQ(speakers.size(), 3 + standin::Speakers().size());
  EXPECT_EQ(speakers[1], std::make_pair(std::string("Test Speaker"), std::string("testspk")));
  EXPECT_EQ(speakers[3].second, standin::Speakers()[0].guid);

  ToneTransport transport;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetRecordingDevice(0), 0);
  ASSERT_EQ(adm->SetPlayoutDevice(1), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(adm->Recording());
  EXPECT_TRUE(adm->Playing());

  // sox's tone comes out of the microphone in 10 ms frames at 48 kHz.
  std::vector<int16_t> heard;
  ASSERT_TRUE(WaitFor(
      [&] {
        heard = transport.Recorded();
        return heard.size() >= 48000;
      },
      20000))
      << heard.size();
  EXPECT_NEAR(ToneHz(std::vector<int16_t>(heard.begin() + 4800, heard.begin() + 48000)), 1000, 30);
  // What the module plays is what the speaker device wrote.
  std::vector<int16_t> played;
  ASSERT_TRUE(WaitFor(
      [&] {
        played = ReadSamples(dir_ + "/spk.raw");
        return played.size() >= 48000;
      },
      20000))
      << played.size();
  EXPECT_NEAR(ToneHz(std::vector<int16_t>(played.begin(), played.begin() + 48000)), 440, 20);
  EXPECT_EQ(transport.odd_frames_, 0);

  // A device of no card has no mixer: volume and mute say so instead of pretending.
  ASSERT_EQ(adm->InitSpeaker(), 0);
  bool available = true;
  ASSERT_EQ(adm->SpeakerVolumeIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(adm->SetSpeakerVolume(100), -1);
  ASSERT_EQ(adm->MicrophoneMuteIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(adm->SetMicrophoneMute(true), -1);

  adm->StopRecording();
  adm->StopPlayout();
  EXPECT_FALSE(adm->Recording());
  EXPECT_FALSE(adm->Playing());
  adm->RegisterAudioCallback(nullptr);
}

TEST_F(AlsaDeviceTest, StandinsOnlyWhenAsked) {
  setenv("TOVEL_DEVICES", "standin", 1);
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kDummyAudio);
  const auto mics = Names(adm.get(), true);
  ASSERT_EQ(mics.size(), standin::Microphones().size());
  EXPECT_EQ(mics[0].second, standin::Microphones()[0].guid);
}

// A device that leaves ALSA's list is no longer listed nor opened; the listeners hear of
// it, and once it is back it is found again by the same name.
TEST_F(AlsaDeviceTest, DeviceThatLeavesIsFoundAgainByItsName) {
  std::atomic<int> changes{0};
  const int listener = standin::internal::AddListChangeListener([&] { changes++; });
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ToneTransport transport;
  Observer observer;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetRecordingDevice(0), 0);
  ASSERT_EQ(Names(adm.get(), true)[0].second, "testmic");

  WriteConfig(false);
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return adm->RecordingDevices() == static_cast<int16_t>(2 + standin::Microphones().size());
      },
      10000));
  EXPECT_GE(changes.load(), 1);
  EXPECT_EQ(Names(adm.get(), true)[0].second, "testspk");
  bool available = true;
  ASSERT_EQ(adm->RecordingIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(adm->InitRecording(), -1);

  const int before = changes;
  WriteConfig(true);
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return adm->RecordingDevices() == static_cast<int16_t>(3 + standin::Microphones().size());
      },
      10000));
  EXPECT_GT(changes.load(), before);
  ASSERT_EQ(adm->RecordingIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_TRUE(WaitFor([&] { return transport.Recorded().size() >= 9600; }, 10000));
  adm->StopRecording();
  adm->RegisterAudioCallback(nullptr);
  adm->RegisterEventObserver(nullptr);
  standin::internal::RemoveListChangeListener(listener);
}

// A device that fails while it plays (its output cannot be written) stops and reports a
// playout error, which is what the program's recovery waits for.
TEST_F(AlsaDeviceTest, DeviceThatFailsWhilePlayingReportsAnError) {
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ToneTransport transport;
  Observer observer;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(adm->Init(), 0);
  const auto speakers = Names(adm.get(), false);
  ASSERT_EQ(speakers[2].second, "testfull");
  ASSERT_EQ(adm->SetPlayoutDevice(2), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(WaitFor([&] { return observer.playout_errors > 0; }, 10000));
  EXPECT_FALSE(adm->Playing());
  EXPECT_EQ(observer.recording_errors, 0);
  adm->StopPlayout();
  adm->RegisterAudioCallback(nullptr);
  adm->RegisterEventObserver(nullptr);
}

// A headset whose volume and mute live behind an ALSA control of its own name: ALSA's
// pulse plugins, speaking to a sound server of the test's own that the module itself
// does not use (it still finds none). What the module sets through ALSA's mixer is the
// server's device setting (read back with pactl), and a level the server's side sets is
// what the module reads.
TEST_F(AlsaDeviceTest, MixerOfADeviceIsItsControlOfTheSameName) {
  tovel_test::SoundServer server;
  ASSERT_TRUE(server.Start("spk")) << server.LogTail();
  ASSERT_GE(server.Load("module-sine-source source_name=vmic frequency=1000 rate=48000"), 0) << server.LogTail();
  const std::string at = "server \"" + std::string("unix:") + server.dir() + "/pulse/native\"";
  extra_conf_ = "pcm.headset {\n type asym\n playback.pcm { type pulse " + at + " device \"spk\" }\n"
                " capture.pcm { type pulse " + at + " device \"vmic\" }\n"
                " hint { show on description \"Test Headset\" }\n}\n"
                "ctl.headset {\n type pulse " + at + " sink \"spk\" source \"vmic\"\n}\n";
  WriteConfig(true);

  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  ASSERT_EQ(layer, webrtc::AudioDeviceModule::kLinuxAlsaAudio);
  ASSERT_EQ(adm->Init(), 0);
  const int speaker = FindPlayoutDevice(adm.get(), "headset");
  const int mic = FindRecordingDevice(adm.get(), "headset");
  ASSERT_GE(speaker, 0);
  ASSERT_GE(mic, 0);
  ASSERT_EQ(adm->SetPlayoutDevice(static_cast<uint16_t>(speaker)), 0);
  ASSERT_EQ(adm->SetRecordingDevice(static_cast<uint16_t>(mic)), 0);
  ASSERT_EQ(adm->InitSpeaker(), 0);
  ASSERT_EQ(adm->InitMicrophone(), 0);

  struct Side {
    const char* what;
    bool sink;
    const char* device;
  };
  for (const Side& side : {Side{"speaker", true, "spk"}, Side{"microphone", false, "vmic"}}) {
    SCOPED_TRACE(side.what);
    const std::string kind = side.sink ? "sink" : "source";
    auto set_volume = [&](uint32_t v) { return side.sink ? adm->SetSpeakerVolume(v) : adm->SetMicrophoneVolume(v); };
    auto volume = [&] {
      uint32_t v = 0;
      EXPECT_EQ(side.sink ? adm->SpeakerVolume(&v) : adm->MicrophoneVolume(&v), 0);
      return v;
    };
    auto set_mute = [&](bool on) { return side.sink ? adm->SetSpeakerMute(on) : adm->SetMicrophoneMute(on); };
    auto muted = [&] {
      bool on = false;
      EXPECT_EQ(side.sink ? adm->SpeakerMute(&on) : adm->MicrophoneMute(&on), 0);
      return on;
    };
    auto server_says = [&](const std::string& what) {
      return server.Output("pactl get-" + kind + "-" + what + " " + side.device);
    };

    bool available = false;
    ASSERT_EQ(side.sink ? adm->SpeakerVolumeIsAvailable(&available) : adm->MicrophoneVolumeIsAvailable(&available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(side.sink ? adm->SpeakerMuteIsAvailable(&available) : adm->MicrophoneMuteIsAvailable(&available), 0);
    EXPECT_TRUE(available);
    uint32_t max = 0;
    ASSERT_EQ(side.sink ? adm->MaxSpeakerVolume(&max) : adm->MaxMicrophoneVolume(&max), 0);
    ASSERT_EQ(max, 65536u);

    // Set through ALSA, seen on the server, read back through ALSA.
    const struct {
      uint32_t volume;
      const char* percent;
    } levels[] = {{max / 2, " 50%"}, {max / 4, " 25%"}, {max, " 100%"}, {0, " 0%"}};
    for (const auto& level : levels) {
      SCOPED_TRACE(level.percent);
      ASSERT_EQ(set_volume(level.volume), 0);
      EXPECT_NE(server_says("volume").find(level.percent), std::string::npos) << server_says("volume");
      EXPECT_EQ(volume(), level.volume);
    }
    // Set on the server's side, read through ALSA.
    ASSERT_EQ(server.Run("pactl set-" + kind + "-volume " + side.device + " 75%"), 0);
    EXPECT_EQ(volume(), max * 3 / 4);

    for (bool on : {true, false}) {
      ASSERT_EQ(set_mute(on), 0);
      EXPECT_NE(server_says("mute").find(on ? "yes" : "no"), std::string::npos) << server_says("mute");
      EXPECT_EQ(muted(), on);
    }
    ASSERT_EQ(server.Run("pactl set-" + kind + "-mute " + side.device + " 1"), 0);
    EXPECT_TRUE(muted());
  }
  // The module never went to the server itself: its own sound server is still none.
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxAlsaAudio);
}

}  // namespace
