/*
 * Brings up WebRTC's threads, audio module and peer-connection factory on first need, and applies
 * the user's device choices to them. Selections by name resolve to an index, switch the module on
 * the worker thread and are written to the settings only once they succeed. The constructor only
 * loads the saved names; the microphone and speaker are opened by them when the factory is made.
 * The signalling thread is therefore chosen before the factory, and Shutdown takes everything down
 * in dependency order, after which the getters can build it again.
 */
#include "tovel_rtc/devices/janus_device_api.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "webrtc/base/logging.h"
#include "webrtc/voice_engine/include/voe_audio_processing.h"

namespace tovel_rtc {

namespace {

// Settings kept in memory when the program installed no store.
class MemorySettings : public DeviceSettings {
 public:
  // A miss stores the default as well as returning it, so a later read of the same key with
  // another default still gets the first one.
  std::string GetString(const char* group, const char* key, const std::string& def) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(Key(group, key));
    if (it == values_.end()) {
      values_[Key(group, key)] = def;
      return def;
    }
    return it->second;
  }
  void SetString(const char* group, const char* key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[Key(group, key)] = value;
  }
  // Integers travel as text: a default of 0 is stored as "0" and read back through atoi, which
  // gives 0 for text that does not start with a number. The lock is taken inside GetString; taking
  // it here too would deadlock, since std::mutex is not recursive.
  int GetInt(const char* group, const char* key, int def) override {
    return atoi(GetString(group, key, std::to_string(def)).c_str());
  }
  void SetInt(const char* group, const char* key, int value) override { SetString(group, key, std::to_string(value)); }

 private:
  // Joins both parts with a slash, so "Audio" and "VolIn" give "Audio/VolIn". A null part counts
  // as empty, because building a std::string from null is undefined.
  static std::string Key(const char* group, const char* key) {
    return std::string(group ? group : "") + "/" + (key ? key : "");
  }
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

DeviceSettings* g_settings = nullptr;

// Looks at the pointer on each call, so a store installed later takes over from then on; values
// already put in the memory store are not carried across.
DeviceSettings* Settings() {
  static MemorySettings memory;
  return g_settings ? g_settings : &memory;
}

// Cuts the text to 63 bytes and always ends it with a zero. An audio id cut here can still select
// its device, because the name lookup accepts a 63-character beginning of an id.
void CopyField(char (&dst)[64], const std::string& src) { snprintf(dst, sizeof(dst), "%.63s", src.c_str()); }

}  // namespace

void JanusDevice::SetSettings(DeviceSettings* settings) { g_settings = settings; }

JanusDevice* JanusDevice::GetInstance() {
  static JanusDevice instance;
  return &instance;
}

JanusDevice::JanusDevice() {
  camera_name_ = Settings()->GetString("Device", "Camera", "");
  microphone_name_ = Settings()->GetString("Device", "MicDev", "");
  speaker_name_ = Settings()->GetString("Device", "SpeakDev", "");
  LOG(LS_INFO) << "load camera " << camera_name_ << ", rec device " << microphone_name_ << ", play device "
               << speaker_name_;
}

// Shutdown leaves the device manager alone, so it is released here.
JanusDevice::~JanusDevice() {
  Shutdown();
  worker_thread_.reset();
  device_manager_.reset();
  preview_capturer.reset();
}

// Drops the previous signalling thread, deleting it only if it was created here, before choosing
// the new one. The factory is built on the thread chosen here, so call this before
// GetPeerConnectionFactory.
bool JanusDevice::Init(int mode) {
  if (signaling_thread_ && owns_signaling_thread_) {
    LOG(LS_INFO) << "delete owner thread " << signaling_thread_;
    delete signaling_thread_;
    owns_signaling_thread_ = false;
  }
  signaling_thread_ = nullptr;
  if (mode == 1) {
    // The calling (main) thread: its messages run when its frame loop pumps.
    auto* thread = new rtc::Win32Thread();
    // Without this, rtc::Thread::Current() and IsCurrent() would not recognise the wrapper as the
    // calling thread, and GetPeerConnectionFactory would try to hop to it and wait.
    rtc::ThreadManager::Instance()->SetCurrentThread(thread);
    signaling_thread_ = thread;
    owns_signaling_thread_ = true;
  } else if (mode == 2) {
    // Borrowed, so it is never deleted here. On a thread that WebRTC does not know, Current() is
    // null, and the getters then fall back to Init(0).
    signaling_thread_ = rtc::Thread::Current();
    owns_signaling_thread_ = false;
  } else {
    auto* thread = new rtc::Thread();
    thread->SetName("TLSignal", nullptr);
    thread->Start();
    signaling_thread_ = thread;
    owns_signaling_thread_ = true;
  }
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::Init: " << mode << " got thread " << signaling_thread_
               << ",owner=" << (owns_signaling_thread_ ? 1 : 0);
  return true;
}

rtc::Thread* JanusDevice::GetSignalingThread() {
  if (!signaling_thread_) Init(0);
  return signaling_thread_;
}

rtc::Thread* JanusDevice::GetWorkerThread() {
  if (!worker_thread_) {
    worker_thread_.reset(new rtc::Thread());
    worker_thread_->SetName("TLWork", nullptr);
    worker_thread_->Start();
  }
  return worker_thread_.get();
}

// Runs on the worker thread only, which is what makes the unlocked check enough: a module made
// ahead and one asked for directly cannot both be created.
rtc::scoped_refptr<JanusAudioDeviceModule> JanusDevice::WorkerAudioDeviceModule() {
  if (!worker_adm_) {
    worker_adm_ = new rtc::RefCountedObject<JanusAudioDeviceModule>(99);
    worker_adm_->Init();
  }
  return worker_adm_;
}

// The returned reference is dropped; the module lives on in worker_adm_ until GetAudioDeviceModule
// picks it up.
void JanusDevice::AdmMaker::OnMessage(rtc::Message*) { device->WorkerAudioDeviceModule(); }

void JanusDevice::PrepareAudioDeviceModuleAhead() {
  adm_maker_.device = this;
  GetWorkerThread()->Post(&adm_maker_);
}

// The first call blocks on the worker thread while the module is opened; later calls return the
// cached pointer without a thread hop. The reference stays with this object, so the raw pointer is
// good only until Shutdown.
JanusAudioDeviceModule* JanusDevice::GetAudioDeviceModule() {
  if (adm_) return adm_.get();
  // Waits for a module being made ahead, or makes it.
  adm_ = GetWorkerThread()->Invoke<rtc::scoped_refptr<JanusAudioDeviceModule>>(
      [this] { return WorkerAudioDeviceModule(); });
  return adm_.get();
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> JanusDevice::GetPeerConnectionFactory() {
  if (!signaling_thread_) Init(0);
  if (!signaling_thread_) return nullptr;
  if (factory_) return factory_;
  // From another thread the whole method runs again on the signalling thread, where the factory is
  // created. The second pass checks factory_ anew, so a factory made in the meantime is reused.
  if (!signaling_thread_->IsCurrent()) {
    return signaling_thread_->Invoke<rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>>(
        [this] { return GetPeerConnectionFactory(); });
  }
  factory_ = webrtc::CreatePeerConnectionFactory(GetWorkerThread(), signaling_thread_, GetAudioDeviceModule(), nullptr,
                                                 nullptr);
  if (!factory_) return nullptr;
  voice_engine_ = factory_->GetVoiceEngine();
  // GetInterface adds a reference that Release must give back. Gain control is switched off before
  // the saved volume is applied below, as it can move the microphone level by itself;
  // kAgcUnchanged leaves its mode as it was.
  if (webrtc::VoEAudioProcessing* apm = webrtc::VoEAudioProcessing::GetInterface(voice_engine_)) {
    apm->SetAgcStatus(false, webrtc::kAgcUnchanged);
    apm->Release();
  }
  // The temporary copy keeps the argument apart from microphone_name_, which the callee assigns.
  // If the saved device is unplugged, the selection fails and the saved name stays for the next
  // start.
  if (!microphone_name_.empty()) SetRecordDeviceByName(std::string(microphone_name_).c_str());
  if (!speaker_name_.empty()) SetPlayDeviceByName(std::string(speaker_name_).c_str());
  // Zero stands for "nothing saved", so a stored level of 0 leaves the device's own level
  // untouched.
  const int vol_in = Settings()->GetInt("Audio", "VolIn", 0);
  if (vol_in != 0) SetMicrophoneVolume(static_cast<unsigned>(vol_in));
  LOG(LS_INFO) << "pcfactory " << factory_.get() << " got VoiceEngine " << voice_engine_;
  return factory_;
}

bool JanusDevice::InitDevices() { return GetPeerConnectionFactory() != nullptr; }

// The member is set only after Init succeeds, so a failed attempt leaves nothing behind and the
// next call tries again.
bool JanusDevice::checkDevMgr() {
  if (device_manager_) return true;
  std::unique_ptr<cricket::DeviceManagerInterface> dm(cricket::DeviceManagerFactory::Create());
  if (!dm || !dm->Init()) {
    LOG(LS_ERROR) << "tovel_rtc::JanusDevice::checkDevMgr: Can't create device manager";
    return false;
  }
  device_manager_ = std::move(dm);
  return true;
}

// The order matters: recordings and the preview go first, then the factory that uses the audio
// module, then the module, and the threads last because the earlier steps still need them.
void JanusDevice::Shutdown() {
  ReleaseRecordings();
  preview_capturer.reset();
  reversed_audio_channel = -1;  // its channel goes with the voice engine
  factory_ = nullptr;
  voice_engine_ = nullptr;
  if (worker_thread_) {
    // Removes a module request still waiting in the queue; run after the release below, it would
    // open the sound devices again.
    worker_thread_->Clear(&adm_maker_);
    // Both references are dropped on the thread that created the module, and the call waits until
    // that is done.
    worker_thread_->Invoke<void>([this] {
      adm_ = nullptr;
      worker_adm_ = nullptr;
    });
  }
  adm_ = nullptr;
  if (signaling_thread_) {
    if (owns_signaling_thread_) delete signaling_thread_;
    signaling_thread_ = nullptr;
    owns_signaling_thread_ = false;
  }
  if (worker_thread_) {
    worker_thread_->Stop();
    worker_thread_.reset();
  }
}

// Runs on the worker thread and uses adm_ unchecked; SetPlayDevice makes sure it is filled before
// coming here.
bool JanusDevice::SelectPlayDeviceOnWorker(int index) {
  JanusAudioDeviceModule* adm = adm_.get();
  LOG(LS_INFO) << "SetPlayDevice " << adm << "," << index;
  if (index < 0) return false;
  char name[webrtc::kAdmMaxDeviceNameSize] = {0};
  char guid[webrtc::kAdmMaxGuidSize] = {0};
  // Doubles as a check that the index exists, made before anything is stopped, so a bad index
  // leaves the current playout running.
  if (adm->PlayoutDeviceName(static_cast<uint16_t>(index), name, guid) != 0) return false;
  LOG(LS_INFO) << "use play device " << name << "," << guid;
  // The WebRTC module refuses a device change while playout is initialised, hence the stop first.
  // Stopping also drops the initialisation, so InitPlayout must come before StartPlayout.
  if (adm->Playing()) {
    adm->StopPlayout();
    adm->SetPlayoutDevice(static_cast<uint16_t>(index));
    adm->InitPlayout();
    adm->StartPlayout();
  } else {
    adm->SetPlayoutDevice(static_cast<uint16_t>(index));
  }
  return true;
}

// The recording twin of SelectPlayDeviceOnWorker, with the same precondition on adm_ and the same
// check of the index before a running recording is interrupted.
bool JanusDevice::SelectRecordDeviceOnWorker(int index) {
  JanusAudioDeviceModule* adm = adm_.get();
  LOG(LS_INFO) << "SetRecordDevice " << adm << "," << index;
  if (index < 0) return false;
  char name[webrtc::kAdmMaxDeviceNameSize] = {0};
  char guid[webrtc::kAdmMaxGuidSize] = {0};
  if (adm->RecordingDeviceName(static_cast<uint16_t>(index), name, guid) != 0) return false;
  LOG(LS_INFO) << "use record device " << name;
  if (adm->Recording()) {
    adm->StopRecording();
    adm->SetRecordingDevice(static_cast<uint16_t>(index));
    adm->InitRecording();
    adm->StartRecording();
  } else {
    adm->SetRecordingDevice(static_cast<uint16_t>(index));
  }
  return true;
}

bool JanusDevice::SetPlayDevice(int index) {
  if (!GetAudioDeviceModule()) {
    LOG(LS_WARNING) << "without adm";
    return false;
  }
  return GetWorkerThread()->Invoke<bool>([this, index] { return SelectPlayDeviceOnWorker(index); });
}

bool JanusDevice::SetRecordDevice(int index) {
  if (!GetAudioDeviceModule()) {
    LOG(LS_WARNING) << "tovel_rtc::JanusDevice::SetRecordDevice: without adm";
    return false;
  }
  return GetWorkerThread()->Invoke<bool>([this, index] { return SelectRecordDeviceOnWorker(index); });
}

// Stores the text as the caller gave it, not the index, which can shift when devices are plugged
// in or removed. A failed lookup or switch leaves both the setting and speaker_name_ unchanged.
bool JanusDevice::SetPlayDeviceByName(const char* text) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return false;
  const int index = FindPlayoutDevice(adm, text);
  if (index < 0 || !SetPlayDevice(index)) return false;
  Settings()->SetString("Device", "SpeakDev", text);
  speaker_name_ = text;
  return true;
}

bool JanusDevice::SetRecordDeviceByName(const char* text) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return false;
  const int index = FindRecordingDevice(adm, text);
  if (index < 0 || !SetRecordDevice(index)) return false;
  Settings()->SetString("Device", "MicDev", text);
  microphone_name_ = text;
  return true;
}

// Only records the choice, without checking that such a camera exists. Null keeps the present
// camera and still counts as success.
bool JanusDevice::SetDefaultVideoDevice(const char* name) {
  LOG(LS_INFO) << "SetDefaultVideoDevice " << (name ? name : "(null)");
  if (!name) return true;
  camera_name_ = name;
  Settings()->SetString("Device", "Camera", name);
  return true;
}

namespace {
// Entry i describes device index i. The buffers are zeroed for each device, so a failed name query
// gives an empty entry instead of shifting the later ones, and a negative count from the module
// gives an empty list.
std::vector<DeviceEntry> AudioDevices(JanusAudioDeviceModule* adm, bool input) {
  if (!adm) {
    LOG(LS_ERROR) << "Can't create audio module";
    return {};
  }
  if (!adm->Initialized()) adm->Init();
  const int n = input ? adm->RecordingDevices() : adm->PlayoutDevices();
  std::vector<DeviceEntry> list;
  for (int i = 0; i < n; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {0};
    char guid[webrtc::kAdmMaxGuidSize] = {0};
    if (input)
      adm->RecordingDeviceName(static_cast<uint16_t>(i), name, guid);
    else
      adm->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid);
    // A device without a GUID uses its name as id, which the lookup by name also accepts.
    list.push_back({guid[0] ? guid : name, name});
  }
  return list;
}

// With a null `out` it returns the full count, so a caller can size its array first. A max of 0 or
// less means no limit: with 5 devices, max 3 fills 3 entries, while max 0 fills all 5 and needs
// room for them.
int ListAudio(JanusAudioDeviceModule* adm, IdName* out, int max, bool input) {
  const std::vector<DeviceEntry> list = AudioDevices(adm, input);
  int n = static_cast<int>(list.size());
  if (!out) return n;
  if (max > 0 && n > max) n = max;
  for (int i = 0; i < n; ++i) {
    CopyField(out[i].id, list[i].id);
    CopyField(out[i].name, list[i].name);
  }
  return n;
}
}  // namespace

int JanusDevice::GetAudioInputDevices(IdName* out, int max) { return ListAudio(GetAudioDeviceModule(), out, max, true); }

int JanusDevice::GetAudioOutputDevices(IdName* out, int max) {
  return ListAudio(GetAudioDeviceModule(), out, max, false);
}

std::vector<DeviceEntry> JanusDevice::AudioInputDeviceList() { return AudioDevices(GetAudioDeviceModule(), true); }

std::vector<DeviceEntry> JanusDevice::AudioOutputDeviceList() {
  return AudioDevices(GetAudioDeviceModule(), false);
}

// Follows the same rules for a null `out` and for max as the audio lists.
int JanusDevice::GetVideoCaptureDevices(IdName* out, int max) {
  std::vector<cricket::Device> devices;
  const int count = JanusVideoCapturer::GetVideoDevices(&devices);
  if (!out) return count;
  const int n = max > 0 && count > max ? max : count;
  for (int i = 0; i < n; ++i) {
    CopyField(out[i].id, devices[i].id);
    CopyField(out[i].name, devices[i].name);
  }
  return n;
}

// Takes 0 to 255, which VolumeHelper maps onto the device's own range. The setting keeps the
// caller's number, not the mapped one, and true means only that there was a module to ask.
bool JanusDevice::SetSpeakerVolume(unsigned volume) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return false;
  if (!adm->SpeakerIsInitialized()) adm->InitSpeaker();
  VolumeHelper(adm, 255).SetSpeakerVolume(volume);
  Settings()->SetInt("Audio", "VolOut", static_cast<int>(volume));
  return true;
}

// The VolIn value saved here is the one GetPeerConnectionFactory applies when it next builds the
// factory.
bool JanusDevice::SetMicrophoneVolume(unsigned volume) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return false;
  if (!adm->MicrophoneIsInitialized()) adm->InitMicrophone();
  VolumeHelper(adm, 255).SetMicrophoneVolume(volume);
  Settings()->SetInt("Audio", "VolIn", static_cast<int>(volume));
  return true;
}

// Initialises the speaker if needed before reading. Without a module the answer is 0, the same as
// for a speaker turned fully down.
int JanusDevice::GetSpeakerVolume() {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return 0;
  if (!adm->SpeakerIsInitialized()) adm->InitSpeaker();
  return VolumeHelper(adm, 255).GetSpeakerVolume();
}

int JanusDevice::GetMicrophoneVolume() {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  if (!adm) return 0;
  if (!adm->MicrophoneIsInitialized()) adm->InitMicrophone();
  return VolumeHelper(adm, 255).GetMicrophoneVolume();
}

// The module reports success as 0, so a missing module and a refused request both come back as
// false.
bool JanusDevice::SetLoudSpeakStatus(bool on) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  const bool result = adm && adm->SetLoudspeakerStatus(on) == 0;
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::SetLoudSpeakStatus: " << on << " return " << result;
  return result;
}

bool JanusDevice::SetMicrophoneBoost(bool on) {
  JanusAudioDeviceModule* adm = GetAudioDeviceModule();
  const bool result = adm && adm->SetMicrophoneBoost(on) == 0;
  LOG(LS_INFO) << "tovel_rtc::JanusDevice::SetMicrophoneBoost: " << on << " return " << result;
  return result;
}

// Forwards single-argument frames as kind 0, so both entry points reach the same preview hook.
void JanusDevice::OnFrame(const cricket::VideoFrame& frame) { OnFrame(0, frame); }

void JanusDevice::OnFrame(int, const cricket::VideoFrame& frame) {
  // The video manager takes preview frames from the capture code; here only
  // the hook, when one is set.
  if (preview_hook_) preview_hook_(frame, preview_hook_context_);
}

}  // namespace tovel_rtc
