// The machine's audio device module against a real sound server started per test (a
// PulseAudio daemon with null sinks as speakers and its tone source as microphone): its devices listed before the stand-ins, 10 ms frames recorded and
// played at the voice engine's rate, volume and mute set on the server's device, and the
// device object's recovery after the microphone or speaker is unplugged and plugged back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_test_util.h"
#include "support/log_tap.h"
#include "support/sound_server.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/media/devices/standin_registry.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

namespace {

using device_test::ToneHz;
using device_test::WaitFor;
namespace standin = webrtc::standin;

// The microphone: the server's own 1 kHz tone source, as a person whistling into it.
constexpr const char* kMicModule =
    "module-sine-source source_name=vmic frequency=1000 rate=48000 source_properties=device.description=Test-Microphone";

// Keeps what the device records and plays a sine tone into the speaker.
class ToneTransport : public webrtc::AudioTransport {
 public:
  explicit ToneTransport(int play_hz) : play_hz_(play_hz) {}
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
    for (size_t i = 0; i < n; ++i) {
      const int16_t v = static_cast<int16_t>(8000 * std::sin(phase_));
      phase_ += 2 * M_PI * play_hz_ / rate;
      for (size_t c = 0; c < channels; ++c) s[i * channels + c] = v;
    }
    if (phase_ > 2 * M_PI * 1000) phase_ = std::fmod(phase_, 2 * M_PI);
    n_out = n;
    pulled_ += n;
    return 0;
  }
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.clear();
  }
  int odd_frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return odd_frames_;
  }
  std::atomic<size_t> pulled_{0};

 private:
  const int play_hz_;
  double phase_ = 0;
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  int odd_frames_ = 0;
};

// The tone's frequency over the last second of `samples` once the module recorded that much.
std::vector<int16_t> LastSecond(ToneTransport& t) {
  std::vector<int16_t> got;
  EXPECT_TRUE(WaitFor(
      [&] {
        got = t.Recorded();
        return got.size() >= 48000 && ToneHz(std::vector<int16_t>(got.end() - 48000, got.end())) > 0;
      },
      20000))
      << "recorded " << got.size();
  if (got.size() > 48000) got.erase(got.begin(), got.end() - 48000);
  return got;
}

// Runs a module's Process every 10 ms, as the voice engine's process thread does.
class ProcessThread {
 public:
  explicit ProcessThread(webrtc::AudioDeviceModule* adm) : thread_([this, adm] {
    while (!stop_) {
      adm->Process();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~ProcessThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int CountLines(const std::string& all, const std::string& part) {
  int n = 0;
  for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
  return n;
}

class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TOVEL_DEVICES");
    standin::ResetDevices();
    ASSERT_TRUE(server_.Start("spk")) << server_.LogTail();
    server_.ApplyEnvironment();
    ASSERT_GE(server_.Load("module-null-sink sink_name=spare sink_properties=device.description=Test-Spare"), 0);
    mic_module_ = server_.Load(kMicModule);
    ASSERT_GE(mic_module_, 0) << server_.LogTail();
    ASSERT_EQ(server_.Run("pactl set-default-sink spk && pactl set-default-source vmic"), 0);
  }
  void TearDown() override {
    server_.Stop();
    unsetenv("PULSE_SERVER");
    standin::ResetDevices();
  }

  static std::vector<std::pair<std::string, std::string>> Names(webrtc::AudioDeviceModule* adm, bool recording) {
    return device_test::DeviceNames(adm, recording);
  }

  tovel_test::SoundServer server_;
  int mic_module_ = -1;
};

TEST_F(SoundServerTest, ServerDevicesComeFirstAndCarryTheToneBothWays) {
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_TRUE(adm);
  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxPulseAudio);

  // Microphones: the server's source (its name as GUID, no sink monitors), then the stand-ins.
  const auto mics = Names(adm.get(), true);
  ASSERT_EQ(mics.size(), 1 + standin::Microphones().size());
  EXPECT_EQ(mics[0], std::make_pair(std::string("Test-Microphone"), std::string("vmic")));
  EXPECT_EQ(mics[1].second, standin::Microphones()[0].guid);
  // Speakers: the server's default sink first, then its other sink, then the stand-ins.
  const auto speakers = Names(adm.get(), false);
  ASSERT_EQ(speakers.size(), 2 + standin::Speakers().size());
  EXPECT_EQ(speakers[0].second, "spk");
  EXPECT_EQ(speakers[1], std::make_pair(std::string("Test-Spare"), std::string("spare")));
  EXPECT_EQ(speakers[2].second, standin::Speakers()[0].guid);

  ToneTransport transport(440);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetRecordingDevice(0), 0);
  ASSERT_EQ(adm->SetPlayoutDevice(0), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(adm->Recording());
  EXPECT_TRUE(adm->Playing());

  // The source's tone comes out of the microphone, in 10 ms frames at 48 kHz.
  const auto heard = LastSecond(transport);
  EXPECT_NEAR(ToneHz(heard), 1000, 30);
  EXPECT_EQ(transport.odd_frames(), 0);
  // What the module plays reaches the server's speakers: their monitor carries 440 Hz.
  const auto played = server_.Record("spk.monitor", 1.5);
  ASSERT_GT(played.size(), 24000u) << server_.LogTail();
  EXPECT_NEAR(ToneHz(std::vector<int16_t>(played.begin() + 12000, played.end())), 440, 20);

  // Volume and mute are the server's own device settings.
  ASSERT_EQ(adm->InitSpeaker(), 0);
  ASSERT_EQ(adm->InitMicrophone(), 0);
  uint32_t max = 0;
  ASSERT_EQ(adm->MaxSpeakerVolume(&max), 0);
  EXPECT_EQ(max, 65536u);
  ASSERT_EQ(adm->SetSpeakerVolume(max / 2), 0);
  EXPECT_NE(server_.Output("pactl get-sink-volume spk").find("50%"), std::string::npos)
      << server_.Output("pactl get-sink-volume spk");
  uint32_t volume = 0;
  ASSERT_EQ(adm->SpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, max / 2);
  ASSERT_EQ(adm->SetMicrophoneMute(true), 0);
  EXPECT_NE(server_.Output("pactl get-source-mute vmic").find("yes"), std::string::npos);
  bool muted = false;
  ASSERT_EQ(adm->MicrophoneMute(&muted), 0);
  EXPECT_TRUE(muted);
  transport.Clear();
  ASSERT_TRUE(WaitFor([&] { return transport.Recorded().size() >= 24000; }, 10000));
  const auto silent = transport.Recorded();
  EXPECT_LT(standin::RmsLevel(silent.data() + 12000, silent.size() - 12000), 50);
  ASSERT_EQ(adm->SetMicrophoneMute(false), 0);

  // A stand-in chosen by its index after the server's devices records its own tone.
  ASSERT_EQ(adm->StopRecording(), 0);
  EXPECT_FALSE(adm->Recording());
  ASSERT_EQ(adm->SetRecordingDevice(2), 0);  // "Standin Headset Mic", 880 Hz
  transport.Clear();
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  EXPECT_NEAR(ToneHz(LastSecond(transport)), standin::Microphones()[1].tone_hz, 30);

  adm->StopRecording();
  adm->StopPlayout();
  adm->RegisterAudioCallback(nullptr);
}

// Unplugging the microphone or the speakers (their modules unloaded) reports an error; once
// the same device is back (loaded again), the program's module finds it by its GUID and
// records and plays again. The device lists' listeners hear of both changes.
TEST_F(SoundServerTest, UnpluggedDevicesAreFoundAgainWhenPluggedBack) {
  rtc::scoped_refptr<JanusAudioDeviceModule> adm(new rtc::RefCountedObject<JanusAudioDeviceModule>(1));
  std::atomic<int> changes{0};
  const int listener = standin::internal::AddListChangeListener([&] { changes++; });
  ToneTransport transport(440);
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetRecordingDevice(0), 0);
  ASSERT_EQ(adm->SetPlayoutDevice(0), 0);
  EXPECT_EQ(adm->recording_device(), "vmic");
  EXPECT_EQ(adm->playout_device(), "spk");
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_NEAR(ToneHz(LastSecond(transport)), 1000, 30);

  // The microphone goes away: frames stop, the list loses it, and processing finds nothing.
  ASSERT_TRUE(server_.Unload(mic_module_));
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return adm->RecordingDevices() == static_cast<int>(standin::Microphones().size()) &&
               !adm->wrapped()->Recording();
      },
      10000));
  EXPECT_TRUE(adm->Recording());  // still wanted
  EXPECT_GT(changes.load(), 0);
  const int changes_after_unplug = changes;
  transport.Clear();
  for (int i = 0; i < 20; ++i) adm->Process();
  EXPECT_TRUE(transport.Recorded().empty());

  // Back again: found by its GUID, recording runs on it again (not on a stand-in).
  mic_module_ = server_.Load(kMicModule);
  ASSERT_GE(mic_module_, 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return adm->wrapped()->Recording();
      },
      10000));
  EXPECT_GT(changes.load(), changes_after_unplug);
  EXPECT_NEAR(ToneHz(LastSecond(transport)), 1000, 30);

  // The speakers go away and come back the same way.
  const std::string modules = server_.Output("pactl list short modules");
  const size_t at = modules.find("sink_name=spk");
  ASSERT_NE(at, std::string::npos) << modules;
  const int spk_module = atoi(modules.c_str() + modules.rfind('\n', at) + 1);
  ASSERT_TRUE(server_.Unload(spk_module));
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return !adm->wrapped()->Playing();
      },
      10000));
  EXPECT_TRUE(adm->Playing());
  ASSERT_GE(server_.Load("module-null-sink sink_name=spk"), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        adm->Process();
        return adm->wrapped()->Playing();
      },
      10000));
  const auto played = server_.Record("spk.monitor", 1.5);
  ASSERT_GT(played.size(), 24000u) << server_.Output("pactl list short sink-inputs");
  EXPECT_NEAR(ToneHz(std::vector<int16_t>(played.begin() + 12000, played.end())), 440, 20);

  adm->StopRecording();
  adm->StopPlayout();
  adm->RegisterAudioCallback(nullptr);
  standin::internal::RemoveListChangeListener(listener);
}

// The microphone or the speakers unplugged while both run and plugged back, with the
// server's echo canceller between them or not, the devices chosen by index or never chosen
// (the server's defaults: the module remembers no name). The other device carries on
// (straight on itself when the canceller went with the unplugged one), the failure is logged
// once rather than at every try, and once the device is back both carry their tones again
// (through a new canceller when it is on).
struct UnplugCase {
  bool cancel;
  bool unplug_microphone;
  bool chosen;
};

class SoundServerUnplugTest : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    // The speakers are the only sink, so that the default has nowhere else to go.
    ASSERT_TRUE(server_.Unload(ModuleOf("sink_name=spare")));
  }
  void TearDown() override {
    unsetenv("TOVEL_ECHO_CANCEL");
    SoundServerTest::TearDown();
  }
  int ModuleOf(const std::string& args) {
    const std::string modules = server_.Output("pactl list short modules");
    const size_t at = modules.find(args);
    return at == std::string::npos ? -1 : atoi(modules.c_str() + modules.rfind('\n', at) + 1);
  }
  bool EchoCancelling() {
    return server_.Output("pactl list short modules").find("module-echo-cancel") != std::string::npos;
  }
  void UnplugAndPlugBack(const UnplugCase& c);
};

void SoundServerUnplugTest::UnplugAndPlugBack(const UnplugCase& c) {
  SCOPED_TRACE(std::string(c.cancel ? "canceller on, " : "canceller off, ") +
               (c.chosen ? "chosen, " : "never chosen, ") +
               (c.unplug_microphone ? "microphone unplugged" : "speakers unplugged"));
  if (c.cancel)
    unsetenv("TOVEL_ECHO_CANCEL");
  else
    setenv("TOVEL_ECHO_CANCEL", "0", 1);
  rtc::scoped_refptr<JanusAudioDeviceModule> adm(new rtc::RefCountedObject<JanusAudioDeviceModule>(1));
  ToneTransport transport(440);
  adm->RegisterAudioCallback(&transport);
  ASSERT_EQ(adm->Init(), 0);
  if (c.chosen) {
    ASSERT_EQ(adm->SetRecordingDevice(0), 0);
    ASSERT_EQ(adm->SetPlayoutDevice(0), 0);
  }
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_EQ(adm->recording_device(), c.chosen ? "vmic" : "");
  EXPECT_EQ(adm->playout_device(), c.chosen ? "spk" : "");
  EXPECT_EQ(EchoCancelling(), c.cancel);
  ProcessThread process(adm.get());
  const auto speakers_play = [&] {
    return WaitFor(
        [&] {
          const auto played = server_.Record("spk.monitor", 1.0);
          return played.size() > 24000 &&
                 std::abs(ToneHz(std::vector<int16_t>(played.begin() + 12000, played.end())) - 440) <= 20;
        },
        20000);
  };
  const auto microphone_records = [&] {
    transport.Clear();
    return std::abs(ToneHz(LastSecond(transport)) - 1000) <= 30;
  };
  ASSERT_TRUE(microphone_records());
  ASSERT_TRUE(speakers_play()) << server_.LogTail();

  tovel_test::LogTap log;
  const int unplugged = c.unplug_microphone ? ModuleOf("source_name=vmic") : ModuleOf("module-null-sink\tsink_name=spk");
  ASSERT_GE(unplugged, 0) << server_.Output("pactl list short modules");
  ASSERT_TRUE(server_.Unload(unplugged));
  // The device is gone (and the canceller with it); the other one carries on.
  ASSERT_TRUE(WaitFor(
      [&] {
        return !EchoCancelling() &&
               !(c.unplug_microphone ? adm->wrapped()->Recording() : adm->wrapped()->Playing());
      },
      10000))
      << log.All().substr(0, 4000) << server_.Output("pactl list short modules");
  EXPECT_TRUE(c.unplug_microphone ? speakers_play() : microphone_records())
      << server_.Output("pactl list short sink-inputs") << server_.Output("pactl list short source-outputs");
  EXPECT_TRUE(adm->Recording());  // both still wanted
  EXPECT_TRUE(adm->Playing());
  // Over a second of tries while the device is away: logged once, not at every try.
  const std::string lines = log.All();
  EXPECT_LE(CountLines(lines, "cannot open"), 1) << lines.substr(0, 4000);
  EXPECT_LE(CountLines(lines, "cannot restart"), 1) << lines.substr(0, 4000);
  EXPECT_LE(CountLines(lines, "process record error"), 1) << lines.substr(0, 4000);
  EXPECT_LE(CountLines(lines, "process play error"), 1) << lines.substr(0, 4000);

  // Plugged back: both carry their tones again.
  ASSERT_GE(server_.Load(c.unplug_microphone ? kMicModule : "module-null-sink sink_name=spk"), 0);
  if (!c.unplug_microphone) {
    ASSERT_EQ(server_.Run("pactl set-default-sink spk"), 0);
  }
  EXPECT_TRUE(WaitFor([&] { return adm->wrapped()->Recording() && adm->wrapped()->Playing(); }, 20000));
  EXPECT_TRUE(microphone_records());
  EXPECT_TRUE(speakers_play());
  EXPECT_EQ(EchoCancelling(), c.cancel);
  const std::string reset = std::string(c.unplug_microphone ? "ResetRecordDevice " : "ResetPlayDevice ") +
                            (c.chosen ? (c.unplug_microphone ? "vmic" : "spk") : "(default)");
  EXPECT_EQ(CountLines(log.All(), reset), 1) << log.All().substr(0, 4000);

  adm->StopRecording();
  adm->StopPlayout();
  adm->RegisterAudioCallback(nullptr);
  mic_module_ = ModuleOf("source_name=vmic");
}

TEST_F(SoundServerUnplugTest, DefaultDevicesNeverChosenComeBackAfterAnUnplug) {
  for (const UnplugCase& c : {UnplugCase{true, true, false}, UnplugCase{true, false, false},
                              UnplugCase{false, true, false}, UnplugCase{false, false, false}}) {
    UnplugAndPlugBack(c);
    if (HasFatalFailure()) return;
  }
}

// With chosen devices the one still present used to be restarted on the canceller's dead
// side, failing (and logging) every 10 ms.
TEST_F(SoundServerUnplugTest, ChosenDevicesCarryOnWithoutTheCancellerOfAnUnpluggedOne) {
  for (const UnplugCase& c : {UnplugCase{true, true, true}, UnplugCase{true, false, true}}) {
    UnplugAndPlugBack(c);
    if (HasFatalFailure()) return;
  }
}

// A device is chosen by its own id before any prefix rule: "hdmi" never stands in for
// "hdmi-extra1"; an id longer than 63 characters (a USB headset's) chooses its device whole
// and cut to 63 characters as the lists of fixed records give it; a saved text that only
// begins with a device's id still finds it.
TEST_F(SoundServerTest, DevicesAreFoundByTheirOwnIdBeforeAnyPrefix) {
  const std::string usb = "alsa_output.usb-Tovel_Test_Headset_0123456789ABCDEFXYZ-00.analog-stereo";
  ASSERT_GT(usb.size(), 63u);
  for (const std::string& sink : {std::string("hdmi"), std::string("hdmi-extra1"), usb})
    ASSERT_GE(server_.Load("module-null-sink sink_name=" + sink), 0) << sink;
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_EQ(adm->Init(), 0);
  const auto speakers = Names(adm.get(), false);
  const auto index_of = [&](const std::string& guid) {
    for (size_t i = 0; i < speakers.size(); ++i)
      if (speakers[i].second == guid) return static_cast<int>(i);
    return -2;
  };
  ASSERT_LT(index_of("hdmi"), index_of("hdmi-extra1"));
  struct Case {
    std::string text;
    std::string want;
  };
  for (const Case& c : {Case{"hdmi-extra1", "hdmi-extra1"}, Case{"hdmi", "hdmi"}, Case{usb, usb},
                        Case{usb.substr(0, 63), usb}, Case{"spare (saved earlier)", "spare"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindPlayoutDevice(adm.get(), c.text.c_str()), index_of(c.want));
  }
  EXPECT_EQ(FindPlayoutDevice(adm.get(), "hdmi-extra"), index_of("hdmi"));  // the saved-text rule
}

// The speakers are heard by a microphone in the same room (a source that records their
// monitor): with the server's echo canceller between the module and that pair, what the
// module plays is mostly gone from what it records; with TOVEL_ECHO_CANCEL=0 there is no
// canceller and the echo comes back whole.
TEST_F(SoundServerTest, EchoOfTheSpeakersIsCancelledUnlessTurnedOff) {
  // The air between them: what the speakers play reaches a second sink, the microphone hears
  // that sink.
  ASSERT_GE(server_.Load("module-null-sink sink_name=air"), 0);
  ASSERT_GE(server_.Load("module-loopback source=spk.monitor sink=air latency_msec=30"), 0);
  ASSERT_GE(server_.Load("module-remap-source source_name=room master=air.monitor"), 0);
  auto echo_level = [&](bool cancel) {
    if (cancel)
      unsetenv("TOVEL_ECHO_CANCEL");
    else
      setenv("TOVEL_ECHO_CANCEL", "0", 1);
    auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
    ToneTransport transport(440);
    adm->RegisterAudioCallback(&transport);
    adm->Init();
    const int room = FindRecordingDevice(adm.get(), "room");
    const int spk = FindPlayoutDevice(adm.get(), "spk");
    EXPECT_GE(room, 0);
    EXPECT_EQ(adm->SetRecordingDevice(static_cast<uint16_t>(room)), 0);
    EXPECT_EQ(adm->SetPlayoutDevice(static_cast<uint16_t>(spk)), 0);
    EXPECT_EQ(adm->InitPlayout(), 0);
    EXPECT_EQ(adm->StartPlayout(), 0);
    EXPECT_EQ(adm->InitRecording(), 0);
    EXPECT_EQ(adm->StartRecording(), 0);
    // The canceller's own devices are not the machine's: they are not listed.
    for (const auto& d : Names(adm.get(), true)) EXPECT_EQ(d.second.find("tovel_ec_"), std::string::npos);
    EXPECT_EQ(server_.Output("pactl list short modules").find("module-echo-cancel") != std::string::npos, cancel);
    // Four seconds for the canceller to settle; the level of the last one.
    EXPECT_TRUE(WaitFor([&] { return transport.Recorded().size() >= 4 * 48000; }, 20000))
        << transport.Recorded().size() << server_.Output("pactl list source-outputs") << server_.Output("pactl list short sources") << server_.LogTail();
    const auto got = transport.Recorded();
    const double level = got.size() >= 48000 ? standin::RmsLevel(got.data() + got.size() - 48000, 48000) : -1;
    adm->StopRecording();
    adm->StopPlayout();
    adm->RegisterAudioCallback(nullptr);
    EXPECT_EQ(server_.Output("pactl list short modules").find("module-echo-cancel"), std::string::npos);
    return level;
  };
  const double plain = echo_level(false);
  const double cancelled = echo_level(true);
  unsetenv("TOVEL_ECHO_CANCEL");
  RecordProperty("echo_level_plain", static_cast<int>(plain));
  RecordProperty("echo_level_cancelled", static_cast<int>(cancelled));
  EXPECT_GT(plain, 2000);
  EXPECT_LT(cancelled, plain / 4) << "echo " << plain << " -> " << cancelled;
}

// A sound server that starts after the module: the machine had only ALSA's devices (one
// plugin speaker of a private ALSA configuration). Its devices come in without a restart,
// through the device-list change the settings dialog listens to, and they carry the
// server's tone; when the server quits ALSA's devices are back, and a server started again
// at the same address is found again.
TEST(SoundServerLaterTest, ServerStartedLaterIsPickedUpAndDroppedWhenItQuits) {
  unsetenv("TOVEL_DEVICES");
  standin::ResetDevices();
  tovel_test::SoundServer server;
  ASSERT_TRUE(server.Prepare());
  server.ApplyEnvironment();
  const std::string alsa_conf = server.dir() + "/asound.conf";
  std::ofstream(alsa_conf) << "pcm.alsaspk {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n"
                              " format \"raw\"\n hint { show on description \"ALSA Speaker\" }\n}\n";
  setenv("ALSA_CONFIG_PATH", alsa_conf.c_str(), 1);

  std::atomic<int> changes{0};
  const int listener = standin::internal::AddListChangeListener([&] { changes++; });
  auto adm = webrtc::AudioDeviceModule::Create(0, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
  ToneTransport transport(440);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->Init(), 0);
  auto layer = [&] {
    webrtc::AudioDeviceModule::AudioLayer l = webrtc::AudioDeviceModule::kDummyAudio;
    adm->ActiveAudioLayer(&l);
    return l;
  };
  auto first_speaker = [&] { return device_test::DeviceNames(adm.get(), false)[0].second; };
  EXPECT_EQ(layer(), webrtc::AudioDeviceModule::kLinuxAlsaAudio);
  EXPECT_EQ(first_speaker(), "alsaspk");

  auto start_server = [&] {
    ASSERT_TRUE(server.Start("spk")) << server.LogTail();
    ASSERT_GE(server.Load(kMicModule), 0) << server.LogTail();
    ASSERT_EQ(server.Run("pactl set-default-source vmic"), 0);
  };
  auto wait_for_layer = [&](webrtc::AudioDeviceModule::AudioLayer want, const std::string& speaker) {
    return WaitFor(
        [&] {
          adm->Process();
          return layer() == want && first_speaker() == speaker;
        },
        15000);
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start_server();
    int before = changes;
    ASSERT_TRUE(wait_for_layer(webrtc::AudioDeviceModule::kLinuxPulseAudio, "spk"));
    EXPECT_GT(changes.load(), before);
    const auto mics = device_test::DeviceNames(adm.get(), true);
    ASSERT_EQ(mics.size(), 1 + standin::Microphones().size());
    EXPECT_EQ(mics[0], std::make_pair(std::string("Test-Microphone"), std::string("vmic")));
    for (const auto& d : device_test::DeviceNames(adm.get(), false)) EXPECT_NE(d.second, "alsaspk");

    // The server's microphone records its tone.
    transport.Clear();
    ASSERT_EQ(adm->SetRecordingDevice(0), 0);
    ASSERT_EQ(adm->InitRecording(), 0);
    ASSERT_EQ(adm->StartRecording(), 0);
    EXPECT_NEAR(ToneHz(LastSecond(transport)), 1000, 30);
    ASSERT_EQ(adm->StopRecording(), 0);

    // The server quits: its devices go, ALSA's are back.
    before = changes;
    server.Halt();
    ASSERT_TRUE(wait_for_layer(webrtc::AudioDeviceModule::kLinuxAlsaAudio, "alsaspk"));
    EXPECT_GT(changes.load(), before);
    EXPECT_EQ(adm->RecordingDevices(), static_cast<int16_t>(1 + standin::Microphones().size()));
  }

  adm->RegisterAudioCallback(nullptr);
  standin::internal::RemoveListChangeListener(listener);
  unsetenv("ALSA_CONFIG_PATH");
  unsetenv("PULSE_SERVER");
  standin::ResetDevices();
}

}  // namespace
