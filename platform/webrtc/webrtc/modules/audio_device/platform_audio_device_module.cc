// The machine's audio device module: the sound server's microphones and
// speakers (ALSA's when no server answers) first, then the stand-in devices. Each side (recording, playout)
// runs on whichever of the two its chosen device belongs to.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/media/devices/standin_registry.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "webrtc/modules/audio_device/alsa/alsa_audio_client.h"
#include "webrtc/modules/audio_device/pulse/pulse_audio_client.h"
#include "webrtc/modules/audio_device/standin/standin_audio_device_module.h"

namespace webrtc {

namespace {

bool StandinOnly() {
  // getenv gives null for an unset variable, hence the test before strcmp. The match is exact, so
  // "Standin" does not count.
  const char* v = getenv("TOVEL_DEVICES");
  return v && strcmp(v, "standin") == 0;
}

// Cuts text that does not fit and still ends it with a zero: a 128-byte buffer holds at most 127
// characters. A null destination is skipped, so a caller may ask for the name or the guid alone.
void CopyText(char* dst, size_t size, const std::string& src) {
  if (dst && size > 0) snprintf(dst, size, "%s", src.c_str());
}

class PlatformAudioDeviceModule : public AudioDeviceModule {
 public:
  PlatformAudioDeviceModule() : standin_(CreateStandinAudioDeviceModule()), standin_only_(StandinOnly()) {
    if (standin_only_) {
      LOG(LS_INFO) << "audio devices: stand-ins only (TOVEL_DEVICES)";
    } else {
      machine_ = PulseAudioClient::Connect();
      layer_ = kLinuxPulseAudio;
      // No sound server: the machine's ALSA devices themselves.
      if (!machine_) {
        machine_ = AlsaAudioClient::Open();
        layer_ = kLinuxAlsaAudio;
      }
      // The connection was tried just now, so the first look for a changed sound server waits a
      // full period.
      next_server_check_ = std::chrono::steady_clock::now() + kServerCheckPeriod;
    }
    if (machine_) {
      // The server's default devices, when it has any.
      const auto sources = machine_->Sources();
      const auto sinks = machine_->Sinks();
      if (!sources.empty()) rec_ = {true, sources[0].guid, false, layer_};
      if (!sinks.empty()) play_ = {true, sinks[0].guid, false, layer_};
    }
  }
  ~PlatformAudioDeviceModule() override {
    if (machine_) {
      // Both streams are stopped before the client is released, as they call into a transport this
      // module does not own.
      machine_->StopRecording();
      machine_->StopPlayout();
      machine_.reset();
    }
  }

  int64_t TimeUntilNextProcess() override { return 10; }
  // Tells the device lists' listeners of the server's arrivals and departures
  // here, off the server's thread.
  void Process() override {
    standin_->Process();
    FollowSoundServer();
    const auto machine = Machine();
    if (machine) machine->Poll();
    const bool changed = machine && machine->TakeChanged();
    // Both flags have been read and cleared by the end of this test, so a switch and a list change
    // in the same round give one notification, not two.
    if (switched_.exchange(false) || changed) standin::internal::NotifyDeviceListChange();
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (!layer) return -1;
    *layer = layer_;
    return 0;
  }
  ErrorCode LastError() const override { return kAdmErrNone; }
  int32_t RegisterEventObserver(AudioDeviceObserver* cb) override {
    {
      std::lock_guard<std::mutex> lock(machine_mutex_);
      // Remembered as well as passed on, because FollowSoundServer has to give it to the next
      // client. Storing and passing under one lock means a switch happens wholly before or wholly
      // after, and neither client misses the observer.
      observer_ = cb;
      if (machine_) machine_->SetObserver(cb);
    }
    return standin_->RegisterEventObserver(cb);
  }
  int32_t RegisterAudioCallback(AudioTransport* cb) override {
    {
      std::lock_guard<std::mutex> lock(machine_mutex_);
      transport_ = cb;
      if (machine_) machine_->SetTransport(cb);
    }
    return standin_->RegisterAudioCallback(cb);
  }
  int32_t Init() override { return standin_->Init(); }
  int32_t Terminate() override {
    StopRecording();
    StopPlayout();
    return standin_->Terminate();
  }
  bool Initialized() const override { return standin_->Initialized(); }

  int16_t PlayoutDevices() override { return static_cast<int16_t>(RealSinks().size() + StandinCount(false)); }
  int16_t RecordingDevices() override { return static_cast<int16_t>(RealSources().size() + StandinCount(true)); }
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override {
    return DeviceName(false, index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override {
    return DeviceName(true, index, name, guid);
  }

  int32_t SetPlayoutDevice(uint16_t index) override { return SelectDevice(false, index); }
  int32_t SetPlayoutDevice(WindowsDeviceType type) override { return SelectDefault(false, type); }
  int32_t SetRecordingDevice(uint16_t index) override { return SelectDevice(true, index); }
  int32_t SetRecordingDevice(WindowsDeviceType type) override { return SelectDefault(true, type); }

  int32_t PlayoutIsAvailable(bool* available) override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->PlayoutIsAvailable(available);
    if (!available) return -1;
    *available = Listed(false, c.guid);
    return 0;
  }
  int32_t InitPlayout() override {
    // Has to come before Chosen, which returns a copy: a default that moves afterwards would not
    // reach c.
    FollowDefault(false);
    const Choice c = Chosen(false);
    if (!c.real) return standin_->InitPlayout();
    // Refuses a side that already plays, and a device that has been unplugged since it was
    // selected.
    if (Machine()->playing() || !Listed(false, c.guid)) return -1;
    play_init_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return Chosen(false).real ? play_init_.load() : standin_->PlayoutIsInitialized(); }
  int32_t RecordingIsAvailable(bool* available) override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->RecordingIsAvailable(available);
    if (!available) return -1;
    *available = Listed(true, c.guid);
    return 0;
  }
  int32_t InitRecording() override {
    FollowDefault(true);
    const Choice c = Chosen(true);
    if (!c.real) return standin_->InitRecording();
    if (Machine()->recording() || !Listed(true, c.guid)) return -1;
    rec_init_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override {
    return Chosen(true).real ? rec_init_.load() : standin_->RecordingIsInitialized();
  }

  int32_t StartPlayout() override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->StartPlayout();
    // Start needs a successful InitPlayout since the last stop or device selection, as both of
    // those clear the flag.
    if (!play_init_) return -1;
    // The other side pairs with it (echo cancelling) only on a device of the same system.
    const Choice mic = Chosen(true);
    const bool pair = mic.real && Listed(true, mic.guid);
    // Held from fetching the client until it has started. FollowSoundServer takes the same mutex
    // and looks at playing() again under it, so it cannot replace the client between these two
    // steps.
    std::lock_guard<std::mutex> lock(switch_mutex_);
    return Machine()->StartPlayout(c.guid, pair ? mic.guid : "") ? 0 : -1;
  }
  int32_t StopPlayout() override {
    // Stops the side on both systems without asking which one is chosen, so a stream ends whatever
    // Chosen returns by now.
    if (const auto machine = Machine()) machine->StopPlayout();
    play_init_ = false;
    return standin_->StopPlayout();
  }
  bool Playing() const override {
    const auto machine = Machine();
    // Either system counts as playing. Busy relies on this to refuse a change of device while the
    // side runs.
    return (machine && machine->playing()) || standin_->Playing();
  }
  int32_t StartRecording() override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->StartRecording();
    if (!rec_init_) return -1;
    // Mirrors StartPlayout: the chosen speakers are named to the client only when they are real
    // and still listed, otherwise the empty string says there is no partner.
    const Choice speaker = Chosen(false);
    const bool pair = speaker.real && Listed(false, speaker.guid);
    std::lock_guard<std::mutex> lock(switch_mutex_);
    return Machine()->StartRecording(c.guid, pair ? speaker.guid : "") ? 0 : -1;
  }
  int32_t StopRecording() override {
    if (const auto machine = Machine()) machine->StopRecording();
    rec_init_ = false;
    return standin_->StopRecording();
  }
  bool Recording() const override {
    const auto machine = Machine();
    return (machine && machine->recording()) || standin_->Recording();
  }

  int32_t SetAGC(bool enable) override { return standin_->SetAGC(enable); }
  bool AGC() const override { return standin_->AGC(); }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  int32_t WaveOutVolume(uint16_t*, uint16_t*) const override { return -1; }

  int32_t InitSpeaker() override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->InitSpeaker();
    // Remembers whether the device was listed at this moment. The volume methods below test the
    // flag and return -1 while it is false.
    speaker_init_ = Listed(false, c.guid);
    return speaker_init_ ? 0 : -1;
  }
  bool SpeakerIsInitialized() const override {
    return Chosen(false).real ? speaker_init_.load() : standin_->SpeakerIsInitialized();
  }
  int32_t InitMicrophone() override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->InitMicrophone();
    mic_init_ = Listed(true, c.guid);
    return mic_init_ ? 0 : -1;
  }
  bool MicrophoneIsInitialized() const override {
    return Chosen(true).real ? mic_init_.load() : standin_->MicrophoneIsInitialized();
  }

  // Volumes and mute of a sound-server device are the device's own, as the
  // desktop's mixer shows them.
  int32_t SpeakerVolumeIsAvailable(bool* a) override {
    const Choice c = Chosen(false);
    // The client's first argument means sink, the opposite sense of the recording flag used by
    // Chosen and Listed: speakers are Chosen(false) but HasVolume(true, ...).
    return c.real ? Flag(a, Machine()->HasVolume(true, c.guid)) : standin_->SpeakerVolumeIsAvailable(a);
  }
  int32_t SetSpeakerVolume(uint32_t v) override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->SetSpeakerVolume(v);
    return speaker_init_ && Machine()->SetVolume(true, c.guid, v) ? 0 : -1;
  }
  int32_t SpeakerVolume(uint32_t* v) const override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->SpeakerVolume(v);
    // GetVolume reads volume and mute together; null is passed for the half that is not wanted
    // here.
    return v && speaker_init_ && Machine()->GetVolume(true, c.guid, v, nullptr) ? 0 : -1;
  }
  int32_t MaxSpeakerVolume(uint32_t* v) const override {
    if (!Chosen(false).real) return standin_->MaxSpeakerVolume(v);
    // Before InitSpeaker this still succeeds but gives a maximum of 0, the same as the minimum, so
    // the range is empty.
    return Value(v, speaker_init_ ? Machine()->MaxVolume() : 0);
  }
  int32_t MinSpeakerVolume(uint32_t* v) const override {
    return Chosen(false).real ? Value(v, 0) : standin_->MinSpeakerVolume(v);
  }
  int32_t SpeakerVolumeStepSize(uint16_t* s) const override {
    if (!Chosen(false).real) return standin_->SpeakerVolumeStepSize(s);
    if (!s) return -1;
    *s = 1;
    return 0;
  }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override {
    const Choice c = Chosen(true);
    return c.real ? Flag(a, Machine()->HasVolume(false, c.guid)) : standin_->MicrophoneVolumeIsAvailable(a);
  }
  int32_t SetMicrophoneVolume(uint32_t v) override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->SetMicrophoneVolume(v);
    return mic_init_ && Machine()->SetVolume(false, c.guid, v) ? 0 : -1;
  }
  int32_t MicrophoneVolume(uint32_t* v) const override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->MicrophoneVolume(v);
    return v && mic_init_ && Machine()->GetVolume(false, c.guid, v, nullptr) ? 0 : -1;
  }
  int32_t MaxMicrophoneVolume(uint32_t* v) const override {
    if (!Chosen(true).real) return standin_->MaxMicrophoneVolume(v);
    return Value(v, mic_init_ ? Machine()->MaxVolume() : 0);
  }
  int32_t MinMicrophoneVolume(uint32_t* v) const override {
    return Chosen(true).real ? Value(v, 0) : standin_->MinMicrophoneVolume(v);
  }
  int32_t MicrophoneVolumeStepSize(uint16_t* s) const override {
    if (!Chosen(true).real) return standin_->MicrophoneVolumeStepSize(s);
    if (!s) return -1;
    *s = 1;
    return 0;
  }

  int32_t SpeakerMuteIsAvailable(bool* a) override {
    const Choice c = Chosen(false);
    // A device counts as mutable when it has a volume control, so the same query serves both
    // questions.
    return c.real ? Flag(a, Machine()->HasVolume(true, c.guid)) : standin_->SpeakerMuteIsAvailable(a);
  }
  int32_t SetSpeakerMute(bool on) override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->SetSpeakerMute(on);
    // Unlike the volume, mute does not depend on speaker_init_.
    return Machine()->SetMute(true, c.guid, on) ? 0 : -1;
  }
  int32_t SpeakerMute(bool* on) const override {
    const Choice c = Chosen(false);
    if (!c.real) return standin_->SpeakerMute(on);
    return on && Machine()->GetVolume(true, c.guid, nullptr, on) ? 0 : -1;
  }
  int32_t MicrophoneMuteIsAvailable(bool* a) override {
    const Choice c = Chosen(true);
    return c.real ? Flag(a, Machine()->HasVolume(false, c.guid)) : standin_->MicrophoneMuteIsAvailable(a);
  }
  int32_t SetMicrophoneMute(bool on) override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->SetMicrophoneMute(on);
    return Machine()->SetMute(false, c.guid, on) ? 0 : -1;
  }
  int32_t MicrophoneMute(bool* on) const override {
    const Choice c = Chosen(true);
    if (!c.real) return standin_->MicrophoneMute(on);
    return on && Machine()->GetVolume(false, c.guid, nullptr, on) ? 0 : -1;
  }
  int32_t MicrophoneBoostIsAvailable(bool* a) override {
    return Chosen(true).real ? Flag(a, false) : standin_->MicrophoneBoostIsAvailable(a);
  }
  int32_t SetMicrophoneBoost(bool on) override {
    if (!Chosen(true).real) return standin_->SetMicrophoneBoost(on);
    // A real device has no boost here. Turning it off therefore succeeds, as it is off already,
    // and only turning it on fails.
    return on ? -1 : 0;
  }
  int32_t MicrophoneBoost(bool* on) const override {
    return Chosen(true).real ? Flag(on, false) : standin_->MicrophoneBoost(on);
  }

  // Both kinds of device run mono here.
  int32_t StereoPlayoutIsAvailable(bool* a) const override { return Flag(a, false); }
  // Asking for mono succeeds because that is what runs; only a request for stereo is refused.
  int32_t SetStereoPlayout(bool on) override { return on ? -1 : 0; }
  int32_t StereoPlayout(bool* on) const override { return Flag(on, false); }
  int32_t StereoRecordingIsAvailable(bool* a) const override { return Flag(a, false); }
  int32_t SetStereoRecording(bool on) override { return on ? -1 : 0; }
  int32_t StereoRecording(bool* on) const override { return Flag(on, false); }
  int32_t SetRecordingChannel(const ChannelType c) override { return standin_->SetRecordingChannel(c); }
  int32_t RecordingChannel(ChannelType* c) const override { return standin_->RecordingChannel(c); }

  int32_t SetPlayoutBuffer(const BufferType t, uint16_t ms) override { return standin_->SetPlayoutBuffer(t, ms); }
  int32_t PlayoutBuffer(BufferType* t, uint16_t* ms) const override { return standin_->PlayoutBuffer(t, ms); }
  int32_t PlayoutDelay(uint16_t* ms) const override { return standin_->PlayoutDelay(ms); }
  int32_t RecordingDelay(uint16_t* ms) const override { return standin_->RecordingDelay(ms); }
  int32_t CPULoad(uint16_t* load) const override { return standin_->CPULoad(load); }

  // Raw copies of what is recorded and played are a feature of the stand-ins.
  int32_t StartRawOutputFileRecording(const char path[kAdmMaxFileNameSize]) override {
    return standin_->StartRawOutputFileRecording(path);
  }
  int32_t StopRawOutputFileRecording() override { return standin_->StopRawOutputFileRecording(); }
  int32_t StartRawInputFileRecording(const char path[kAdmMaxFileNameSize]) override {
    return standin_->StartRawInputFileRecording(path);
  }
  int32_t StopRawInputFileRecording() override { return standin_->StopRawInputFileRecording(); }

  // Both run at the voice engine's 48 kHz.
  int32_t SetRecordingSampleRate(const uint32_t rate) override { return standin_->SetRecordingSampleRate(rate); }
  int32_t RecordingSampleRate(uint32_t* rate) const override { return standin_->RecordingSampleRate(rate); }
  int32_t SetPlayoutSampleRate(const uint32_t rate) override { return standin_->SetPlayoutSampleRate(rate); }
  int32_t PlayoutSampleRate(uint32_t* rate) const override { return standin_->PlayoutSampleRate(rate); }

  int32_t ResetAudioDevice() override { return 0; }
  int32_t SetLoudspeakerStatus(bool) override { return -1; }
  int32_t GetLoudspeakerStatus(bool*) const override { return -1; }

  // No built-in processing is announced, and the Enable calls fail to match. For echo cancelling
  // this module only names the partner device to the client when a stream starts.
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }
  bool BuiltInAECIsEnabled() const override { return false; }
  int GetPlayoutAudioParameters(AudioParameters* p) const override { return standin_->GetPlayoutAudioParameters(p); }
  int GetRecordAudioParameters(AudioParameters* p) const override { return standin_->GetRecordAudioParameters(p); }

 private:
  static constexpr std::chrono::seconds kServerCheckPeriod{2};

  // Returns a shared copy, so a caller can use the client without holding the lock, and a switch
  // meanwhile cannot destroy it under that caller.
  std::shared_ptr<MachineAudio> Machine() const {
    std::lock_guard<std::mutex> lock(machine_mutex_);
    return machine_;
  }

  // A sound server that starts after the program brings its devices in place of
  // ALSA's, and one that quits gives ALSA's back; asked every two seconds, and
  // never while a device of the ones in use runs.
  void FollowSoundServer() {
    if (standin_only_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_server_check_) return;
    // Set before the checks that may return early, so that a busy or unchanged system is also
    // asked only once per period.
    next_server_check_ = now + kServerCheckPeriod;
    const auto current = Machine();
    if (!current || current->recording() || current->playing()) return;
    // A sound server that still runs has nothing to be exchanged for. Past this line the module is
    // either on ALSA or has lost its server.
    if (layer_ == kLinuxPulseAudio && !current->Gone()) return;
    std::shared_ptr<MachineAudio> next = PulseAudioClient::Connect(true);
    AudioLayer layer = kLinuxPulseAudio;
    if (!next) {
      // Already on ALSA and still no server: the present client stays.
      if (layer_ == kLinuxAlsaAudio) return;
      next = AlsaAudioClient::Open();
      layer = kLinuxAlsaAudio;
    }
    // Declared outside the block so that the client being replaced outlives both locks and is
    // detached without holding them.
    std::shared_ptr<MachineAudio> old;
    {
      std::lock_guard<std::mutex> start_lock(switch_mutex_);
      // A stream may have started since the first check, while the new client was connecting. With
      // switch_mutex_ held none can start any more, so this answer stands.
      if (current->recording() || current->playing()) return;
      // The order is switch_mutex_ first, then machine_mutex_, the same as in StartPlayout and
      // StartRecording, where Machine() takes the second. Taking them the other way round could
      // deadlock.
      std::lock_guard<std::mutex> lock(machine_mutex_);
      // The new client gets its transport and observer before it is published, so no caller can
      // start it without them.
      next->SetTransport(transport_);
      next->SetObserver(observer_);
      old = std::move(machine_);
      machine_ = std::move(next);
      layer_ = layer;
    }
    LOG(LS_INFO) << (layer == kLinuxPulseAudio ? "audio devices: the sound server's from now on"
                                               : "audio devices: the sound server went, ALSA's from now on");
    // Process reads this flag after FollowSoundServer returns, so listeners hear of the switch in
    // the same round.
    switched_ = true;
    // Other threads may still hold the old client through Machine(), so it is cut off from the
    // callbacks here rather than left to its destructor.
    old->SetTransport(nullptr);
    old->SetObserver(nullptr);
  }

  // A side's device: the server's device name, or the stand-in module's own choice; whether
  // it was chosen by index, and the system it belongs to.
  struct Choice {
    bool real = false;
    std::string guid;
    bool chosen = false;
    AudioLayer layer = kDummyAudio;
  };

  // A side never chosen by index follows the default: once its device has gone, it takes
  // the system's default of that moment. Only within the same system: a sound server that
  // quit is waited for rather than swapped for ALSA's devices.
  void FollowDefault(bool recording) {
    const auto list = recording ? RealSources() : RealSinks();
    // With nothing listed the old guid is kept, and the side picks up again if that device
    // returns.
    if (list.empty()) return;
    std::lock_guard<std::mutex> lock(choice_mutex_);
    Choice& c = recording ? rec_ : play_;
    if (!c.real || c.chosen || c.layer != layer_) return;
    // A device that is still listed is kept even when it is no longer first. If "a" has gone and
    // the list is now "b", "c", the side moves to "b".
    for (const auto& d : list)
      if (d.guid == c.guid) return;
    LOG(LS_INFO) << (recording ? "microphone " : "speakers ") << c.guid << " gone; the default now: " << list[0].guid;
    c.guid = list[0].guid;
  }

  static int32_t Flag(bool* out, bool value) {
    if (!out) return -1;
    *out = value;
    return 0;
  }
  static int32_t Value(uint32_t* out, uint32_t value) {
    if (!out) return -1;
    *out = value;
    return 0;
  }

  std::vector<MachineAudio::Device> RealSources() const {
    const auto machine = Machine();
    return machine ? machine->Sources() : std::vector<MachineAudio::Device>();
  }
  std::vector<MachineAudio::Device> RealSinks() const {
    const auto machine = Machine();
    return machine ? machine->Sinks() : std::vector<MachineAudio::Device>();
  }
  size_t StandinCount(bool recording) const {
    const int16_t n = recording ? standin_->RecordingDevices() : standin_->PlayoutDevices();
    // A negative count means failure and becomes 0. Cast directly to size_t it would turn into a
    // huge number and spoil the sum with the real devices.
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  bool Listed(bool recording, const std::string& guid) const {
    // Reads the list anew at each call, so the answer reflects a device that has come or gone
    // since it was chosen.
    for (const auto& d : recording ? RealSources() : RealSinks())
      if (d.guid == guid) return true;
    return false;
  }
  Choice Chosen(bool recording) const {
    std::lock_guard<std::mutex> lock(choice_mutex_);
    return recording ? rec_ : play_;
  }
  bool Busy(bool recording) const { return recording ? Recording() : Playing(); }

  int32_t DeviceName(bool recording, uint16_t index, char* name, char* guid) {
    const auto real = recording ? RealSources() : RealSinks();
    if (index < real.size()) {
      CopyText(name, kAdmMaxDeviceNameSize, real[index].name);
      CopyText(guid, kAdmMaxGuidSize, real[index].guid);
      return 0;
    }
    const uint16_t at = static_cast<uint16_t>(index - real.size());
    return recording ? standin_->RecordingDeviceName(at, name, guid) : standin_->PlayoutDeviceName(at, name, guid);
  }

  int32_t SelectDevice(bool recording, uint16_t index) {
    // A running side keeps its device; the caller has to stop it first.
    if (Busy(recording)) return -1;
    const auto real = recording ? RealSources() : RealSinks();
    if (index < real.size()) {
      std::lock_guard<std::mutex> lock(choice_mutex_);
      (recording ? rec_ : play_) = {true, real[index].guid, true, layer_};
      (recording ? rec_init_ : play_init_) = false;
      return 0;
    }
    const uint16_t at = static_cast<uint16_t>(index - real.size());
    const int32_t r = recording ? standin_->SetRecordingDevice(at) : standin_->SetPlayoutDevice(at);
    if (r == 0) {
      std::lock_guard<std::mutex> lock(choice_mutex_);
      (recording ? rec_ : play_) = {};
    }
    return r;
  }

  // The server's default device, else the first stand-in.
  int32_t SelectDefault(bool recording, WindowsDeviceType type) {
    if (Busy(recording)) return -1;
    if (!(recording ? RealSources() : RealSinks()).empty()) {
      // Index 0 is the default device, so both values of type lead to the same real device.
      const int32_t r = SelectDevice(recording, 0);
      // Locked only now because SelectDevice takes this same mutex, and a std::mutex cannot be
      // locked twice by one thread.
      std::lock_guard<std::mutex> lock(choice_mutex_);
      // SelectDevice marked the device as picked by index. Clearing the mark lets FollowDefault
      // move the side when this device goes.
      if (r == 0) (recording ? rec_ : play_).chosen = false;
      return r;
    }
    const int32_t r = recording ? standin_->SetRecordingDevice(type) : standin_->SetPlayoutDevice(type);
    if (r == 0) {
      std::lock_guard<std::mutex> lock(choice_mutex_);
      (recording ? rec_ : play_) = {};
    }
    return r;
  }

  rtc::scoped_refptr<AudioDeviceModule> standin_;
  const bool standin_only_;
  // The machine's own devices: the sound server's, else ALSA's (layer_). Replaced on the
  // process thread; switch_mutex_ keeps a device from starting on the one being replaced.
  mutable std::mutex machine_mutex_;
  std::shared_ptr<MachineAudio> machine_;
  // Atomic because ActiveAudioLayer, FollowDefault and SelectDevice read it without
  // machine_mutex_.
  std::atomic<AudioLayer> layer_{kDummyAudio};
  // The callbacks last registered, kept under machine_mutex_ for the next client.
  AudioTransport* transport_ = nullptr;
  AudioDeviceObserver* observer_ = nullptr;
  std::mutex switch_mutex_;
  // Used by the constructor and FollowSoundServer alone, and without a lock, so Process has to
  // stay on one thread.
  std::chrono::steady_clock::time_point next_server_check_;
  std::atomic<bool> switched_{false};
  mutable std::mutex choice_mutex_;
  Choice rec_, play_;
  std::atomic<bool> rec_init_{false}, play_init_{false};
  std::atomic<bool> mic_init_{false}, speaker_init_{false};
};

}  // namespace

// Both arguments are ignored: the environment variable and whichever system answers decide the
// layer. RefCountedObject supplies the reference counting that the interface leaves abstract.
rtc::scoped_refptr<AudioDeviceModule> AudioDeviceModule::Create(const int32_t /*id*/, const AudioLayer /*layer*/) {
  return rtc::scoped_refptr<AudioDeviceModule>(new rtc::RefCountedObject<PlatformAudioDeviceModule>());
}

}  // namespace webrtc
