/*
 * Wraps a WebRTC audio device module so that its sound can be observed, scaled or muted on the
 * way, and a failed side is restarted. The transport sits between the wrapped module and the
 * registered callback: recorded blocks go to the observers and then the callback, and playout
 * blocks are filled by the callback before the observers see them. Device errors raise flags that
 * the periodic Process call acts on, using the device identity remembered when the device was set.
 * The rest is helpers that take a module or raw samples: device look-up by text, volume scaling,
 * and a locked ring buffer for 16-bit samples.
 */
#include "tovel_rtc/devices/janus_audio_device_module.h"

#include <algorithm>
#include <cstring>

#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"

// --- JanusAudioTransport ---------------------------------------------------

bool JanusAudioTransport::AddObserver(JanusAudioObserver* observer) {
  // The same lock is held while blocks are delivered, so the list cannot change under a delivery
  // on another thread.
  rtc::CritScope lock(&lock_);
  // Refusing duplicates means an observer gets each block once and a single RemoveObserver takes
  // it out completely. The pointer is borrowed and is not deleted here.
  if (!observer || std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) return false;
  observers_.push_back(observer);
  // This copy of the list size lets the audio paths skip the lock when nobody observes, so it has
  // to follow each change of the list.
  observer_count_ = observers_.size();
  return true;
}

// Waits for a delivery in progress on another thread, because that holds the same lock. Once this
// returns, the observer gets no further blocks and its owner may destroy it. An observer must not
// call this from inside its own callback, since erasing would invalidate the iterator of the
// running loop.
bool JanusAudioTransport::RemoveObserver(JanusAudioObserver* observer) {
  rtc::CritScope lock(&lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end()) return false;
  observers_.erase(it);
  observer_count_ = observers_.size();
  return true;
}

// Applies the gain first, so the observers and the registered callback receive the same scaled
// samples. The caller's buffer is left untouched. The scratch buffer is used without a lock, so
// calls must not overlap.
int32_t JanusAudioTransport::RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples,
                                                     const size_t nBytesPerSample, const size_t nChannels,
                                                     const uint32_t samplesPerSec, const uint32_t totalDelayMS,
                                                     const int32_t clockDrift, const uint32_t currentMicLevel,
                                                     const bool keyPressed, uint32_t& newMicLevel) {
  const int16_t* samples = static_cast<const int16_t*>(audioSamples);
  // Read once, so that a change of the scale during the call cannot split a block between two
  // gains. At exactly 1.0 the copy is skipped and the original samples are passed on.
  const float scale = microphone_scale_;
  if (scale != 1.0f && samples && nSamples > 0) {
    const size_t n = nSamples * nChannels;
    // The scratch buffer grows but does not shrink, so once it has held the largest block no more
    // memory is allocated on this path.
    if (scaled_.size() < n) scaled_.resize(n);
    // Truncated toward zero; products beyond 16 bits saturate rather than
    // wrap into loud noise.
    for (size_t i = 0; i < n; ++i) {
      // With a scale of 2.0 a sample of 20000 becomes 40000 and is held at 32767; with 0.5 a
      // sample of -3 becomes -1.5 and is stored as -1.
      const float v = scale * samples[i];
      scaled_[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    samples = scaled_.data();
  }
  if (observer_count_ > 0) {
    // The lock is held through the observers' calls, so a slow observer delays the recording path
    // as well as AddObserver and RemoveObserver.
    rtc::CritScope lock(&lock_);
    for (JanusAudioObserver* o : observers_) o->OnRecordedData(samples, nSamples, nChannels, samplesPerSec);
  }
  // Copied to a local so that the null test and the call below use the same pointer even if
  // SetCallback runs in between.
  webrtc::AudioTransport* callback = callback_;
  if (!callback) return 0;
  return callback->RecordedDataIsAvailable(samples, nSamples, nBytesPerSample, nChannels, samplesPerSec, totalDelayMS,
                                           clockDrift, currentMicLevel, keyPressed, newMicLevel);
}

// Lets the registered callback fill the buffer, then applies the mute, then shows the result to
// the observers. When the callback fails, its code is returned at once and neither of the later
// steps runs.
int32_t JanusAudioTransport::NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample,
                                              const size_t nChannels, const uint32_t samplesPerSec,
                                              void* audioSamples, size_t& nSamplesOut, int64_t* elapsed_time_ms,
                                              int64_t* ntp_time_ms) {
  webrtc::AudioTransport* callback = callback_;
  if (!callback) {
    // With no callback the device still gets a full block of silence and a success code, so
    // playout can keep running. The observers are not called for such a block, and the two time
    // outputs are left as they were.
    memset(audioSamples, 0, nSamples * nBytesPerSample);
    nSamplesOut = nSamples;
    return 0;
  }
  int32_t result = callback->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples,
                                              nSamplesOut, elapsed_time_ms, ntp_time_ms);
  if (result != 0) return result;
  // Muting comes after the callback, so the source is still drained at its normal pace while
  // muted. It comes before the observers, so they too receive silence.
  if (mute_playout_) memset(audioSamples, 0, nSamples * nBytesPerSample);
  if (observer_count_ > 0) {
    rtc::CritScope lock(&lock_);
    for (JanusAudioObserver* o : observers_)
      o->OnPlayoutData(static_cast<const int16_t*>(audioSamples), nSamples, nChannels, samplesPerSec);
  }
  return 0;
}

// --- JanusAudioDeviceModule ------------------------------------------------

JanusAudioDeviceModule::JanusAudioDeviceModule(int32_t id)
    : JanusAudioDeviceModule(id, webrtc::AudioDeviceModule::Create(id, kPlatformDefaultAudio)) {}

// The id is not used here. The transport must exist before Wire, which hands it to the wrapped
// module. A null module is accepted: the object is still built, and its device calls then answer
// with their failure values.
JanusAudioDeviceModule::JanusAudioDeviceModule(int32_t, const rtc::scoped_refptr<webrtc::AudioDeviceModule>& wrapped)
    : adm_(wrapped) {
  transport_ = new JanusAudioTransport();
  Wire();
}

// The wrapped module knows only the transport and this object. Callbacks and event observers
// registered by users are kept behind these two, so they can be changed without touching the
// wrapped module's registration.
void JanusAudioDeviceModule::Wire() {
  if (!adm_) {
    LOG(LS_ERROR) << "JanusAudioDeviceModule: no platform audio device module";
    return;
  }
  adm_->RegisterAudioCallback(transport_);
  adm_->RegisterEventObserver(this);
}

// The wrapped module is reference counted and may outlive this object, so both registrations are
// withdrawn before the reference is dropped. The transport is deleted last, after the module has
// been told to stop using it.
JanusAudioDeviceModule::~JanusAudioDeviceModule() {
  if (adm_) {
    adm_->RegisterAudioCallback(nullptr);
    adm_->RegisterEventObserver(nullptr);
    adm_ = nullptr;
  }
  delete transport_;
}

// Returns a copy taken under the lock, since a device can be set while Recover reads the name. The
// text is the GUID, or the name for a device without one, and is empty until a device has been set
// by index.
std::string JanusAudioDeviceModule::recording_device() const {
  rtc::CritScope lock(&names_lock_);
  return recording_device_;
}

std::string JanusAudioDeviceModule::playout_device() const {
  rtc::CritScope lock(&names_lock_);
  return playout_device_;
}

// Silences the samples in NeedMorePlayData; the mute of the device itself, which SetSpeakerMute
// controls, is not changed.
bool JanusAudioDeviceModule::set_mute_output(bool on) {
  if (!transport_) return false;
  LOG(LS_INFO) << "set_mute_output " << transport_->mute_playout() << "->" << on;
  transport_->set_mute_playout(on);
  return true;
}

bool JanusAudioDeviceModule::set_microphone_scale(float scale) {
  if (transport_) {
    LOG(LS_INFO) << "set_microphone_scale " << transport_->microphone_scale() << "->" << scale;
    transport_->set_microphone_scale(scale);
  }
  return true;
}

// Without a wrapped module there is nothing to schedule, so a fixed 10 ms is answered.
int64_t JanusAudioDeviceModule::TimeUntilNextProcess() { return adm_ ? adm_->TimeUntilNextProcess() : 10; }

// Must be called regularly, because lost devices are restarted from here alone. The wrapped module
// goes first, so an error it reports during its own Process is already flagged when Recover looks.
void JanusAudioDeviceModule::Process() {
  if (!adm_) return;
  adm_->Process();
  Recover(true);
  Recover(false);
}

// Restarts a side that stopped with an error while it was wanted. A device the user chose
// is restarted once it is found again by its own GUID (or name), never another one; a side
// never chosen restarts on the wrapped module's default, which follows the system's. The
// first attempt waits a moment; failed ones back off and are logged once per error.
void JanusAudioDeviceModule::Recover(bool recording) {
  // Each side has its own state, so a missing microphone does not hold up the restart of the
  // speakers.
  RestartState& state = recording ? record_restart_ : play_restart_;
  const bool wanted = recording ? recording_.load() : playing_.load();
  std::atomic<bool>& error = recording ? recording_error_ : playout_error_;
  // Once the side is stopped or healthy the state is wiped, so the next failure begins with a
  // fresh settling wait, the shortest retry delay and its own log lines.
  if (!wanted || !error) {
    state = RestartState();
    return;
  }
  const int64_t now = rtc::TimeMillis();
  // Zero means that no attempt is planned yet, so this is the first pass after the error.
  if (state.next_attempt_ms == 0) {
    // The server is still taking the device away (and the lists are not yet updated): a
    // stream opened now could land on the departing device and never hear of its end.
    state.next_attempt_ms = now + kSettleMs;
    return;
  }
  if (now < state.next_attempt_ms) return;
  const std::string device = recording ? recording_device() : playout_device();
  int index = -1;
  if (!device.empty()) {
    // Looked up anew at each attempt, because indexes shift as devices come and go while the GUID
    // or name stays. A miss leaves the planned time as it is, so the search repeats on the next
    // Process pass without any back-off.
    index = FindDeviceExactly(adm_.get(), device.c_str(), !recording);
    if (index == -1) return;  // not plugged back yet
  }
  if (!state.reported) LOG(LS_INFO) << (recording ? "process record error" : "process play error");
  bool restarted;
  // The wrapped module is called directly. This class's own StopRecording would clear the flag
  // that says recording is wanted, and recovery would end there. The stop comes first because
  // WebRTC refuses to change the device while the side is initialized.
  if (recording) {
    adm_->StopRecording();
    // An index of -1 at this point means no device was ever remembered, so the wrapped module
    // keeps its own selection.
    if (index != -1) adm_->SetRecordingDevice(static_cast<uint16_t>(index));
    restarted = adm_->InitRecording() == 0 && adm_->StartRecording() == 0;
  } else {
    adm_->StopPlayout();
    if (index != -1) adm_->SetPlayoutDevice(static_cast<uint16_t>(index));
    restarted = adm_->InitPlayout() == 0 && adm_->StartPlayout() == 0;
  }
  if (restarted) {
    LOG(LS_INFO) << (recording ? "ResetRecordDevice " : "ResetPlayDevice ") << (device.empty() ? "(default)" : device);
    // Cleared only after a successful start; until then the flag is what brings Recover back on
    // later passes.
    error = false;
    state = RestartState();
    return;
  }
  if (!state.reported)
    LOG(LS_WARNING) << "cannot restart the " << (recording ? "microphone " : "speakers ")
                    << (device.empty() ? "(default)" : device) << " yet; trying again less often";
  state.reported = true;
  // The first failure waits kFirstRetryMs and each further one twice the previous delay, up to
  // kLastRetryMs. The delay is counted from the start of this attempt, not from its end.
  state.delay_ms = std::min(state.delay_ms > 0 ? state.delay_ms * 2 : kFirstRetryMs, kLastRetryMs);
  state.next_attempt_ms = now + state.delay_ms;
}

int32_t JanusAudioDeviceModule::RegisterEventObserver(webrtc::AudioDeviceObserver* eventCallback) {
  event_observer_ = eventCallback;
  return 0;
}

// The callback goes to the transport, not to the wrapped module, which keeps the transport as its
// callback. Passing null is allowed and makes playout silent.
int32_t JanusAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
  if (transport_) transport_->SetCallback(audioCallback);
  return 0;
}

// Only raises a flag; the restart itself is left to Process, so no device is stopped or opened
// from inside the wrapped module's notification. An error on a side that is not wanted raises no
// flag, but it is still passed on to the registered observer.
void JanusAudioDeviceModule::OnErrorIsReported(const webrtc::AudioDeviceObserver::ErrorCode error) {
  if (error == kRecordingError) {
    LOG(LS_WARNING) << "JanusAudioDeviceModule::OnErrorIsReported: 0, " << recording_;
    if (recording_) recording_error_ = true;
  } else if (error == kPlayoutError) {
    LOG(LS_WARNING) << "JanusAudioDeviceModule::OnErrorIsReported: 1, " << playing_;
    if (playing_) playout_error_ = true;
  }
  if (webrtc::AudioDeviceObserver* o = event_observer_) o->OnErrorIsReported(error);
}

void JanusAudioDeviceModule::OnWarningIsReported(const webrtc::AudioDeviceObserver::WarningCode warning) {
  LOG(LS_WARNING) << "JanusAudioDeviceModule::OnWarningIsReported: " << warning;
  if (webrtc::AudioDeviceObserver* o = event_observer_) o->OnWarningIsReported(warning);
}

int32_t JanusAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
  if (!adm_) return -1;
  // The device is switched first, and nothing is remembered when that fails, so the stored
  // identity does not name a device that was refused.
  int32_t result = adm_->SetPlayoutDevice(index);
  if (result != 0) return result;
  char name[webrtc::kAdmMaxDeviceNameSize] = {0};
  char guid[webrtc::kAdmMaxGuidSize] = {0};
  if (adm_->PlayoutDeviceName(index, name, guid) == 0) {
    rtc::CritScope lock(&names_lock_);
    // The identity is stored rather than the index, since Recover must find the same device after
    // the list has changed. A device with an empty GUID and the name "Headset" is remembered as
    // "Headset".
    playout_device_ = guid[0] ? guid : name;
  }
  return 0;
}

// The requested type is not looked at: whichever one is passed, the wrapped module is asked for
// its default device.
int32_t JanusAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType) {
  return adm_ ? adm_->SetPlayoutDevice(kDefaultDevice) : -1;
}

int32_t JanusAudioDeviceModule::SetRecordingDevice(uint16_t index) {
  if (!adm_) return -1;
  int32_t result = adm_->SetRecordingDevice(index);
  if (result != 0) return result;
  char name[webrtc::kAdmMaxDeviceNameSize] = {0};
  char guid[webrtc::kAdmMaxGuidSize] = {0};
  if (adm_->RecordingDeviceName(index, name, guid) == 0) {
    rtc::CritScope lock(&names_lock_);
    // Same rule as for playout: the GUID if there is one, otherwise the name, for Recover to
    // search by.
    recording_device_ = guid[0] ? guid : name;
  }
  return 0;
}

int32_t JanusAudioDeviceModule::SetRecordingDevice(WindowsDeviceType) {
  return adm_ ? adm_->SetRecordingDevice(kDefaultDevice) : -1;
}

int32_t JanusAudioDeviceModule::InitPlayout() {
  if (!adm_) return -1;
  // Repeated calls succeed without a second initialization.
  if (adm_->PlayoutIsInitialized()) return 0;
  return adm_->InitPlayout();
}

int32_t JanusAudioDeviceModule::InitRecording() {
  if (!adm_) return -1;
  if (adm_->RecordingIsInitialized()) return 0;
  return adm_->InitRecording();
}

int32_t JanusAudioDeviceModule::StartPlayout() {
  if (!adm_) return -1;
  // A wrapped module that is already playing counts as success, and the flags below are still set,
  // so this object's state catches up with it.
  if (!adm_->Playing()) {
    int32_t result = adm_->StartPlayout();
    if (result != 0) return result;
  }
  // An error left from an earlier run is cleared before the side is marked as wanted. In the
  // opposite order a Process pass in between could see a wanted side with an old error and begin a
  // needless restart.
  playout_error_ = false;
  playing_ = true;
  return 0;
}

int32_t JanusAudioDeviceModule::StopPlayout() {
  // Cleared before the device is stopped, so an error reported during the stop is not taken for a
  // lost device and Recover leaves this side alone.
  playing_ = false;
  return adm_ ? adm_->StopPlayout() : -1;
}

// Tells whether playout is wanted, not whether the device is running: it stays true while a lost
// device waits for its restart.
bool JanusAudioDeviceModule::Playing() const { return playing_; }

int32_t JanusAudioDeviceModule::StartRecording() {
  if (!adm_) return -1;
  if (!adm_->Recording()) {
    int32_t result = adm_->StartRecording();
    if (result != 0) return result;
  }
  // Same order as in StartPlayout: the old error goes first, then the side is marked as wanted.
  recording_error_ = false;
  recording_ = true;
  return 0;
}

int32_t JanusAudioDeviceModule::StopRecording() {
  // As in StopPlayout, the flag falls first so that stopping cannot trigger a recovery.
  recording_ = false;
  return adm_ ? adm_->StopRecording() : -1;
}

bool JanusAudioDeviceModule::Recording() const { return recording_; }

// The volume is in the device's own units; VolumeHelper converts from a fixed scale before it
// calls a module.
int32_t JanusAudioDeviceModule::SetSpeakerVolume(uint32_t volume) {
  LOG(LS_INFO) << "JanusAudioDeviceModule::SetSpeakerVolume: " << volume;
  return adm_ ? adm_->SetSpeakerVolume(volume) : -1;
}

int32_t JanusAudioDeviceModule::SetMicrophoneVolume(uint32_t volume) {
  LOG(LS_INFO) << "JanusAudioDeviceModule::SetMicrophoneVolume: " << volume;
  return adm_ ? adm_->SetMicrophoneVolume(volume) : -1;
}

int32_t JanusAudioDeviceModule::SetSpeakerMute(bool enable) {
  LOG(LS_INFO) << "SetSpeakerMute " << enable;
  return adm_ ? adm_->SetSpeakerMute(enable) : -1;
}

int32_t JanusAudioDeviceModule::SetMicrophoneMute(bool enable) {
  LOG(LS_INFO) << "SetMicrophoneMute " << enable;
  return adm_ ? adm_->SetMicrophoneMute(enable) : -1;
}

int32_t JanusAudioDeviceModule::SetMicrophoneBoost(bool enable) {
  LOG(LS_INFO) << "SetMicrophoneBoost " << enable;
  return adm_ ? adm_->SetMicrophoneBoost(enable) : -1;
}

int32_t JanusAudioDeviceModule::StartRawOutputFileRecording(const char path[webrtc::kAdmMaxFileNameSize]) {
  LOG(LS_INFO) << "StartRawOutputFileRecording " << (path ? path : "");
  return adm_ ? adm_->StartRawOutputFileRecording(path) : -1;
}

int32_t JanusAudioDeviceModule::StopRawOutputFileRecording() {
  LOG(LS_INFO) << "StopRawOutputFileRecording ";
  return adm_ ? adm_->StopRawOutputFileRecording() : -1;
}

int32_t JanusAudioDeviceModule::StartRawInputFileRecording(const char path[webrtc::kAdmMaxFileNameSize]) {
  LOG(LS_INFO) << "StartRawInputFileRecording " << (path ? path : "");
  return adm_ ? adm_->StartRawInputFileRecording(path) : -1;
}

int32_t JanusAudioDeviceModule::StopRawInputFileRecording() {
  LOG(LS_INFO) << "StopRawInputFileRecording ";
  return adm_ ? adm_->StopRawInputFileRecording() : -1;
}

bool JanusAudioDeviceModule::BuiltInAECIsAvailable() const { return adm_ && adm_->BuiltInAECIsAvailable(); }
// Gain control and noise suppression of the device are reported as absent and refused when
// enabled, whatever the wrapped module offers. Echo cancellation alone is passed through.
bool JanusAudioDeviceModule::BuiltInAGCIsAvailable() const { return false; }
bool JanusAudioDeviceModule::BuiltInNSIsAvailable() const { return false; }
int32_t JanusAudioDeviceModule::EnableBuiltInAEC(bool enable) { return adm_ ? adm_->EnableBuiltInAEC(enable) : -1; }
int32_t JanusAudioDeviceModule::EnableBuiltInAGC(bool) { return -1; }
int32_t JanusAudioDeviceModule::EnableBuiltInNS(bool) { return -1; }
bool JanusAudioDeviceModule::BuiltInAECIsEnabled() const { return adm_ && adm_->BuiltInAECIsEnabled(); }
int JanusAudioDeviceModule::GetPlayoutAudioParameters(webrtc::AudioParameters*) const { return -1; }
int JanusAudioDeviceModule::GetRecordAudioParameters(webrtc::AudioParameters*) const { return -1; }

// Everything else goes to the wrapped module unchanged (-1 / false without).
#define PASS(call, fail) return adm_ ? adm_->call : fail

int32_t JanusAudioDeviceModule::ActiveAudioLayer(AudioLayer* layer) const { PASS(ActiveAudioLayer(layer), -1); }
webrtc::AudioDeviceModule::ErrorCode JanusAudioDeviceModule::LastError() const { PASS(LastError(), kAdmErrArgument); }
int32_t JanusAudioDeviceModule::Init() { PASS(Init(), -1); }
int32_t JanusAudioDeviceModule::Terminate() { PASS(Terminate(), -1); }
bool JanusAudioDeviceModule::Initialized() const { PASS(Initialized(), false); }
// Without a module the count is -1, so a loop that counts up from 0 to it, as in ListDevices, does
// not run.
int16_t JanusAudioDeviceModule::PlayoutDevices() { PASS(PlayoutDevices(), -1); }
int16_t JanusAudioDeviceModule::RecordingDevices() { PASS(RecordingDevices(), -1); }
int32_t JanusAudioDeviceModule::PlayoutDeviceName(uint16_t i, char n[webrtc::kAdmMaxDeviceNameSize],
                                                  char g[webrtc::kAdmMaxGuidSize]) {
  PASS(PlayoutDeviceName(i, n, g), -1);
}
int32_t JanusAudioDeviceModule::RecordingDeviceName(uint16_t i, char n[webrtc::kAdmMaxDeviceNameSize],
                                                    char g[webrtc::kAdmMaxGuidSize]) {
  PASS(RecordingDeviceName(i, n, g), -1);
}
int32_t JanusAudioDeviceModule::PlayoutIsAvailable(bool* a) { PASS(PlayoutIsAvailable(a), -1); }
bool JanusAudioDeviceModule::PlayoutIsInitialized() const { PASS(PlayoutIsInitialized(), false); }
int32_t JanusAudioDeviceModule::RecordingIsAvailable(bool* a) { PASS(RecordingIsAvailable(a), -1); }
bool JanusAudioDeviceModule::RecordingIsInitialized() const { PASS(RecordingIsInitialized(), false); }
int32_t JanusAudioDeviceModule::SetAGC(bool e) { PASS(SetAGC(e), -1); }
bool JanusAudioDeviceModule::AGC() const { PASS(AGC(), false); }
int32_t JanusAudioDeviceModule::SetWaveOutVolume(uint16_t l, uint16_t r) { PASS(SetWaveOutVolume(l, r), -1); }
int32_t JanusAudioDeviceModule::WaveOutVolume(uint16_t* l, uint16_t* r) const { PASS(WaveOutVolume(l, r), -1); }
int32_t JanusAudioDeviceModule::InitSpeaker() { PASS(InitSpeaker(), -1); }
bool JanusAudioDeviceModule::SpeakerIsInitialized() const { PASS(SpeakerIsInitialized(), false); }
int32_t JanusAudioDeviceModule::InitMicrophone() { PASS(InitMicrophone(), -1); }
bool JanusAudioDeviceModule::MicrophoneIsInitialized() const { PASS(MicrophoneIsInitialized(), false); }
int32_t JanusAudioDeviceModule::SpeakerVolumeIsAvailable(bool* a) { PASS(SpeakerVolumeIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::SpeakerVolume(uint32_t* v) const { PASS(SpeakerVolume(v), -1); }
int32_t JanusAudioDeviceModule::MaxSpeakerVolume(uint32_t* v) const { PASS(MaxSpeakerVolume(v), -1); }
int32_t JanusAudioDeviceModule::MinSpeakerVolume(uint32_t* v) const { PASS(MinSpeakerVolume(v), -1); }
int32_t JanusAudioDeviceModule::SpeakerVolumeStepSize(uint16_t* s) const { PASS(SpeakerVolumeStepSize(s), -1); }
int32_t JanusAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* a) { PASS(MicrophoneVolumeIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::MicrophoneVolume(uint32_t* v) const { PASS(MicrophoneVolume(v), -1); }
int32_t JanusAudioDeviceModule::MaxMicrophoneVolume(uint32_t* v) const { PASS(MaxMicrophoneVolume(v), -1); }
int32_t JanusAudioDeviceModule::MinMicrophoneVolume(uint32_t* v) const { PASS(MinMicrophoneVolume(v), -1); }
int32_t JanusAudioDeviceModule::MicrophoneVolumeStepSize(uint16_t* s) const {
  PASS(MicrophoneVolumeStepSize(s), -1);
}
int32_t JanusAudioDeviceModule::SpeakerMuteIsAvailable(bool* a) { PASS(SpeakerMuteIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::SpeakerMute(bool* e) const { PASS(SpeakerMute(e), -1); }
int32_t JanusAudioDeviceModule::MicrophoneMuteIsAvailable(bool* a) { PASS(MicrophoneMuteIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::MicrophoneMute(bool* e) const { PASS(MicrophoneMute(e), -1); }
int32_t JanusAudioDeviceModule::MicrophoneBoostIsAvailable(bool* a) { PASS(MicrophoneBoostIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::MicrophoneBoost(bool* e) const { PASS(MicrophoneBoost(e), -1); }
int32_t JanusAudioDeviceModule::StereoPlayoutIsAvailable(bool* a) const { PASS(StereoPlayoutIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::SetStereoPlayout(bool e) { PASS(SetStereoPlayout(e), -1); }
int32_t JanusAudioDeviceModule::StereoPlayout(bool* e) const { PASS(StereoPlayout(e), -1); }
int32_t JanusAudioDeviceModule::StereoRecordingIsAvailable(bool* a) const { PASS(StereoRecordingIsAvailable(a), -1); }
int32_t JanusAudioDeviceModule::SetStereoRecording(bool e) { PASS(SetStereoRecording(e), -1); }
int32_t JanusAudioDeviceModule::StereoRecording(bool* e) const { PASS(StereoRecording(e), -1); }
int32_t JanusAudioDeviceModule::SetRecordingChannel(const ChannelType c) { PASS(SetRecordingChannel(c), -1); }
int32_t JanusAudioDeviceModule::RecordingChannel(ChannelType* c) const { PASS(RecordingChannel(c), -1); }
int32_t JanusAudioDeviceModule::SetPlayoutBuffer(const BufferType t, uint16_t ms) { PASS(SetPlayoutBuffer(t, ms), -1); }
int32_t JanusAudioDeviceModule::PlayoutBuffer(BufferType* t, uint16_t* ms) const { PASS(PlayoutBuffer(t, ms), -1); }
int32_t JanusAudioDeviceModule::PlayoutDelay(uint16_t* ms) const { PASS(PlayoutDelay(ms), -1); }
int32_t JanusAudioDeviceModule::RecordingDelay(uint16_t* ms) const { PASS(RecordingDelay(ms), -1); }
int32_t JanusAudioDeviceModule::CPULoad(uint16_t* l) const { PASS(CPULoad(l), -1); }
int32_t JanusAudioDeviceModule::SetRecordingSampleRate(const uint32_t r) { PASS(SetRecordingSampleRate(r), -1); }
int32_t JanusAudioDeviceModule::RecordingSampleRate(uint32_t* r) const { PASS(RecordingSampleRate(r), -1); }
int32_t JanusAudioDeviceModule::SetPlayoutSampleRate(const uint32_t r) { PASS(SetPlayoutSampleRate(r), -1); }
int32_t JanusAudioDeviceModule::PlayoutSampleRate(uint32_t* r) const { PASS(PlayoutSampleRate(r), -1); }
int32_t JanusAudioDeviceModule::ResetAudioDevice() { PASS(ResetAudioDevice(), -1); }
int32_t JanusAudioDeviceModule::SetLoudspeakerStatus(bool e) { PASS(SetLoudspeakerStatus(e), -1); }
int32_t JanusAudioDeviceModule::GetLoudspeakerStatus(bool* e) const { PASS(GetLoudspeakerStatus(e), -1); }

#undef PASS

// --- Device look-up --------------------------------------------------------

namespace {

// Ids handed out in fixed 64-byte records are cut to this many characters.
constexpr size_t kCutIdLength = 63;

// An entry's position in the list is the device index. Both texts are empty when the device could
// not be read.
struct ListedDevice {
  std::string name, guid;
};

std::vector<ListedDevice> ListDevices(webrtc::AudioDeviceModule* adm, bool playout) {
  std::vector<ListedDevice> list;
  const int count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {0};
    char guid[webrtc::kAdmMaxGuidSize] = {0};
    const int32_t r = playout ? adm->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid)
                              : adm->RecordingDeviceName(static_cast<uint16_t>(i), name, guid);
    // A device that cannot be read still takes an entry; leaving it out would shift the index of
    // every device after it.
    list.push_back(r == 0 ? ListedDevice{name, guid} : ListedDevice{});
  }
  return list;
}

// All GUIDs are tried before any name. If device 0 is named "x" and device 1 has the GUID "x", the
// answer for "x" is 1. Among equal entries the first wins, and empty texts are skipped.
int FindExactly(const std::vector<ListedDevice>& list, const std::string& wanted) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].guid.empty() && list[i].guid == wanted) return static_cast<int>(i);
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].name.empty() && list[i].name == wanted) return static_cast<int>(i);
  return -1;
}

// An empty start matches nothing; otherwise an unreadable device, whose texts are empty, would
// match every saved text.
bool Begins(const std::string& text, const std::string& start) {
  return !start.empty() && text.compare(0, start.size(), start) == 0;
}

// A device's own GUID or name first, so that "hdmi" never takes "hdmi-extra1"'s place; then
// an id cut to 63 characters by a device list; then a saved text that begins with a
// device's GUID or name.
int FindDevice(webrtc::AudioDeviceModule* adm, const char* text, bool playout) {
  if (!adm || !text || !*text) return -1;
  const std::vector<ListedDevice> list = ListDevices(adm, playout);
  const std::string wanted(text);
  const int exact = FindExactly(list, wanted);
  if (exact != -1) return exact;
  // Only a text of exactly 63 characters can be a cut id, so a shorter text is not accepted as the
  // mere beginning of a device's GUID or name.
  if (wanted.size() == kCutIdLength) {
    for (size_t i = 0; i < list.size(); ++i)
      if (Begins(list[i].guid, wanted) || Begins(list[i].name, wanted)) return static_cast<int>(i);
  }
  // Here the direction is reversed: the saved text may be longer than the id. "hdmi-old" finds a
  // device whose GUID is "hdmi" when nothing matched exactly. The first match in list order wins.
  for (size_t i = 0; i < list.size(); ++i)
    if (Begins(wanted, list[i].guid) || Begins(wanted, list[i].name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

int FindPlayoutDevice(webrtc::AudioDeviceModule* adm, const char* text) { return FindDevice(adm, text, true); }
int FindRecordingDevice(webrtc::AudioDeviceModule* adm, const char* text) { return FindDevice(adm, text, false); }

// Has no fallback to beginnings, unlike the two functions above, so Recover cannot land on a
// device with a similar id. Null or empty text gives -1.
int FindDeviceExactly(webrtc::AudioDeviceModule* adm, const char* text, bool playout) {
  if (!adm || !text || !*text) return -1;
  return FindExactly(ListDevices(adm, playout), text);
}

// --- VolumeHelper ----------------------------------------------------------

int VolumeHelper::SetSpeakerVolume(unsigned volume) {
  if (!adm_) return -1;
  uint32_t max = 0, min = 0;
  adm_->MaxSpeakerVolume(&max);
  adm_->MinSpeakerVolume(&min);
  // Both limits start at 0, so a device that supplies no range ends here too. A zero scale would
  // divide by zero below.
  if (max == min || scale_ == 0) {
    LOG(LS_WARNING) << "VolumeHelper::SetSpeakerVolume: maybe not init";
    return -1;
  }
  LOG(LS_INFO) << "VolumeHelper::SetSpeakerVolume: " << volume;
  // Maps 0..scale_ onto the device range, rounding down. With a range of 0..1000 and a scale of
  // 255, a volume of 128 gives 128000 / 255 = 501. The product is formed in 64 bits because a wide
  // device range would overflow 32.
  return adm_->SetSpeakerVolume(min + static_cast<uint32_t>(static_cast<uint64_t>(max - min) * volume / scale_));
}

int VolumeHelper::GetSpeakerVolume() {
  if (!adm_) return -1;
  uint32_t max = 0, min = 0, current = 0;
  adm_->MaxSpeakerVolume(&max);
  adm_->MinSpeakerVolume(&min);
  // An empty range has no meaningful position and would make the division below divide by zero.
  if (max == min) {
    LOG(LS_WARNING) << "VolumeHelper::GetSpeakerVolume: maybe not init";
    return -1;
  }
  adm_->SpeakerVolume(&current);
  // The inverse mapping also rounds down, so a value may come back one lower: 501 in a range of
  // 0..1000 gives 501 * 255 / 1000 = 127, although 128 was set.
  return static_cast<int>(static_cast<uint64_t>(current - min) * scale_ / (max - min));
}

int VolumeHelper::SetMicrophoneVolume(unsigned volume) {
  if (!adm_) return -1;
  uint32_t max = 0, min = 0;
  adm_->MaxMicrophoneVolume(&max);
  adm_->MinMicrophoneVolume(&min);
  if (max == min || scale_ == 0) {
    LOG(LS_WARNING) << "VolumeHelper::SetMicrophoneVolume: maybe not init";
    return -1;
  }
  LOG(LS_INFO) << "VolumeHelper::SetMicrophoneVolume: " << volume;
  // Same mapping as for the speaker, applied to the microphone's range: 0 gives the minimum and
  // scale_ gives the maximum.
  return adm_->SetMicrophoneVolume(min + static_cast<uint32_t>(static_cast<uint64_t>(max - min) * volume / scale_));
}

int VolumeHelper::GetMicrophoneVolume() {
  if (!adm_) return -1;
  uint32_t max = 0, min = 0, current = 0;
  adm_->MaxMicrophoneVolume(&max);
  adm_->MinMicrophoneVolume(&min);
  if (max == min) {
    LOG(LS_WARNING) << "VolumeHelper::GetMicrophoneVolume: maybe not init";
    return -1;
  }
  adm_->MicrophoneVolume(&current);
  // Rounds down like GetSpeakerVolume, so a value just set may read back one lower.
  return static_cast<int>(static_cast<uint64_t>(current - min) * scale_ / (max - min));
}

// --- PcmRingBuffer ---------------------------------------------------------

PcmRingBuffer::PcmRingBuffer(size_t capacity, bool grow, size_t reserve) : grow_(grow), reserve_(reserve) {
  Resize(capacity);
}

PcmRingBuffer::~PcmRingBuffer() { delete[] samples_; }

// Equal indexes mean an empty ring. With a capacity of 8, read at 6 and write at 2, the result is
// 2 + 8 - 6 = 4. The caller must hold the lock.
size_t PcmRingBuffer::HeldLocked() const { return write_ >= read_ ? write_ - read_ : write_ + capacity_ - read_; }

// Keeps the reserve back while more than that is held; at or below the reserve, everything is
// offered. With a reserve of 100, holding 480 offers 380 and holding 80 offers 80. The caller must
// hold the lock.
size_t PcmRingBuffer::AvailableLocked() const {
  const size_t held = HeldLocked();
  return held > reserve_ ? held - reserve_ : held;
}

size_t PcmRingBuffer::held() const {
  rtc::CritScope lock(&lock_);
  return HeldLocked();
}

size_t PcmRingBuffer::capacity() const {
  rtc::CritScope lock(&lock_);
  return capacity_;
}

// Drops the held samples by resetting the indexes; the storage, capacity and reserve stay.
void PcmRingBuffer::Clear() {
  rtc::CritScope lock(&lock_);
  read_ = write_ = 0;
}

void PcmRingBuffer::set_reserve(size_t samples) {
  rtc::CritScope lock(&lock_);
  // Capped at half the capacity at the time of the call, so a large request cannot hold back
  // nearly the whole ring.
  reserve_ = std::min(samples, capacity_ / 2);
}

// Grows the ring and keeps its content in order. A smaller capacity is refused, so the held
// samples always fit. Write calls this with the lock already held, which works because the rtc
// lock can be taken again by its owner.
bool PcmRingBuffer::Resize(size_t new_capacity) {
  rtc::CritScope lock(&lock_);
  if (new_capacity < capacity_) return false;
  // The storage test matters for a capacity of 0: the first call must still allocate, so that the
  // buffer pointer is not null.
  if (new_capacity == capacity_ && samples_) return true;
  // Allocated before the old storage is released, so a failed allocation returns false with the
  // ring unchanged.
  int16_t* fresh = new (std::nothrow) int16_t[new_capacity > 0 ? new_capacity : 1];
  if (!fresh) return false;
  size_t held = 0;
  if (samples_) {
    held = HeldLocked();
    // Unwraps the ring: the oldest sample lands at 0 and the newest at held - 1, which is why the
    // indexes restart at 0 and held.
    for (size_t i = 0; i < held; ++i) fresh[i] = samples_[(read_ + i) % capacity_];
    delete[] samples_;
  }
  samples_ = fresh;
  read_ = 0;
  write_ = held;
  capacity_ = new_capacity;
  return true;
}

// Takes every stride-th sample, so a stride of 2 picks one channel out of interleaved stereo.
// Returns the number stored. What does not fit is cut from the end of the new data; samples
// already held are not overwritten.
size_t PcmRingBuffer::Write(const int16_t* samples, size_t count, size_t stride) {
  if (!samples || stride == 0) return 0;
  rtc::CritScope lock(&lock_);
  if (capacity_ == 0 && !grow_) return 0;
  // One slot always stays free: a full ring must not read as empty.
  size_t free = capacity_ > 0 ? capacity_ - 1 - HeldLocked() : 0;
  if (free < count) {
    LOG(LS_WARNING) << "buffer overwrite";
    if (grow_) {
      // At least doubles, and more if the block needs it, with one extra for the free slot. With a
      // capacity of 8, 5 held and 10 to write, max(16, 16) gives 16, which leaves exactly 15 - 5 =
      // 10 free. If growing fails, only what fits is stored.
      const size_t wanted = std::max(capacity_ * 2, HeldLocked() + count + 1);
      if (Resize(wanted)) free = capacity_ - 1 - HeldLocked();
    }
  }
  const size_t n = std::min(count, free);
  for (size_t i = 0; i < n; ++i) {
    samples_[write_] = samples[i * stride];
    write_ = (write_ + 1) % capacity_;
  }
  return n;
}

// Adds to what is already in the output, so several rings can be mixed into one block; the caller
// must fill it first, for instance with zeros. Positions past the returned count are left as they
// were. A sum of 30000 + 5000 is held at 32767.
size_t PcmRingBuffer::MixRead(int16_t* out, size_t count) {
  if (!out) return 0;
  rtc::CritScope lock(&lock_);
  const size_t available = AvailableLocked();
  if (count > available) {
    // An entirely empty ring is not logged, only one that runs short partway through a block.
    if (available != 0) LOG(LS_WARNING) << "buffer overread " << (count - available);
    count = available;
  }
  for (size_t i = 0; i < count; ++i) {
    // Saturating: a sum past 16 bits would wrap into a loud click.
    out[i] = static_cast<int16_t>(std::clamp(out[i] + samples_[read_], -32768, 32767));
    read_ = (read_ + 1) % capacity_;
  }
  return count;
}

// Overwrites the output instead of mixing, and touches only every stride-th slot, so each channel
// can be filled from its own ring. Returns the number of real samples, without the zeros added as
// padding.
size_t PcmRingBuffer::ReadInterleaved(int16_t* out, size_t count, size_t stride) {
  if (!out || stride == 0) return 0;
  rtc::CritScope lock(&lock_);
  const size_t available = AvailableLocked();
  if (count > available) {
    // The missing tail becomes silence rather than leftover data: with 300 available of 480 asked,
    // positions 300 to 479 of this channel are zeroed and 300 is returned.
    for (size_t i = available; i < count; ++i) out[i * stride] = 0;
    if (available != 0) LOG(LS_WARNING) << "buffer overread " << (count - available);
    count = available;
  }
  for (size_t i = 0; i < count; ++i) {
    out[i * stride] = samples_[read_];
    read_ = (read_ + 1) % capacity_;
  }
  return count;
}
