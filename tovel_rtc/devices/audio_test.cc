/*
 * Loops the microphone back to the speaker as a device test, in one of two ways chosen once per
 * process. CreateAudioTest reads the mode and builds a single object: AudioTest queues the frames
 * recorded by a private device module and returns them as playout, while AudioTest2 sends audio
 * through a voice engine channel whose packets are fed back to itself. In the first, two module
 * callbacks meet at a locked queue; in the second, starting and stopping move to the worker
 * thread, and an atomic channel number marks a running loopback. An exit handler stops whichever
 * was built.
 */
#include "tovel_rtc/devices/audio_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/modules/include/module_common_types.h"
#include "webrtc/transport.h"
#include "webrtc/voice_engine/include/voe_audio_processing.h"
#include "webrtc/voice_engine/include/voe_base.h"
#include "webrtc/voice_engine/include/voe_codec.h"
#include "webrtc/voice_engine/include/voe_hardware.h"
#include "webrtc/voice_engine/include/voe_network.h"
#include "webrtc/voice_engine/include/voe_volume_control.h"
#include "webrtc/voice_engine/level_indicator.h"
#include "webrtc/voice_engine/utility.h"

namespace tovel_rtc {

namespace {

// Atomic because SetAudioTestConfigReader stores it without taking the lock that CreateAudioTest
// holds while reading it.
std::atomic<AudioTestConfigReader> g_config_reader{nullptr};

constexpr int kPrivateModuleId = 999;
constexpr size_t kMaxQueuedPackets = 15;  // 150 ms of loopback delay at most

// The two meters: what the module records and what it plays.
class AudioLevelObserver : public JanusAudioObserver {
 public:
  void OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels, uint32_t) override {
    // The meter takes the count of all interleaved values, so 480 samples per channel in stereo
    // are passed as 960.
    in_.ComputeLevel(samples, samples_per_channel * channels);
  }
  void OnPlayoutData(const int16_t* samples, size_t samples_per_channel, size_t channels, uint32_t) override {
    out_.ComputeLevel(samples, samples_per_channel * channels);
  }
  int in() const { return in_.Level(); }
  int out() const { return out_.Level(); }
  void Reset() {
    in_.Clear();
    out_.Clear();
  }

 private:
  webrtc::voe::AudioLevel in_;
  webrtc::voe::AudioLevel out_;
};

// Hands every recorded frame back to the module as playout, converted to
// what the playout asks for. Both callbacks come from the module's threads.
class AudioTransportImpl : public webrtc::AudioTransport {
 public:
  struct Packet {
    std::vector<int16_t> samples;  // interleaved
    size_t samples_per_channel;
    size_t channels;
    uint32_t rate;
  };

  // Switching either way empties the queue, so a new loopback does not begin with frames left from
  // an earlier one. The flag is atomic because both callbacks test it before they take the lock.
  void SetFullDuplex(bool on) {
    full_duplex_ = on;
    std::lock_guard<std::mutex> lock(lock_);
    queue_.clear();
  }

  int32_t RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples, const size_t nBytesPerSample,
                                  const size_t nChannels, const uint32_t samplesPerSec, const uint32_t, const int32_t,
                                  const uint32_t currentMicLevel, const bool, uint32_t& newMicLevel) override {
    // Echoing the current level back asks for no change of the microphone volume.
    newMicLevel = currentMicLevel;
    // Only 16-bit interleaved audio is queued. nBytesPerSample covers one sample of all channels
    // together, so stereo has to report 2 * 2 = 4; a mismatch is ignored and still answered with
    // 0.
    if (!full_duplex_ || !audioSamples || nChannels == 0 || nBytesPerSample != nChannels * sizeof(int16_t))
      return 0;
    std::lock_guard<std::mutex> lock(lock_);
    // Device callbacks carry 10 ms each, so 15 packets make the 150 ms. The new packet is the one
    // dropped; those already queued keep their order.
    if (queue_.size() >= kMaxQueuedPackets) return 0;  // dropped until playout catches up
    const int16_t* s = static_cast<const int16_t*>(audioSamples);
    // The samples are copied because the packet is read later, on the playout side, when the
    // buffer of this callback is no longer ours to use.
    queue_.push_back(Packet{std::vector<int16_t>(s, s + nSamples * nChannels), nSamples, nChannels, samplesPerSec});
    return 0;
  }

  int32_t NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample, const size_t nChannels,
                           const uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override {
    if (elapsed_time_ms) *elapsed_time_ms = -1;
    if (ntp_time_ms) *ntp_time_ms = -1;
    nSamplesOut = nSamples;
    // The byte count spans all channels here too: 480 stereo samples at 4 bytes give 1920. The
    // buffer is filled with silence before anything else, so the early returns below still deliver
    // the full nSamplesOut as valid audio.
    const size_t bytes = nSamples * nBytesPerSample;
    std::memset(audioSamples, 0, bytes);
    if (!full_duplex_ || nChannels == 0 || nChannels > 2) return 0;
    Packet packet;
    {
      // The lock covers only taking the packet out, so the recording callback does not have to
      // wait for the resampling below.
      std::lock_guard<std::mutex> lock(lock_);
      if (queue_.empty()) return 0;
      packet = std::move(queue_.front());
      queue_.pop_front();
    }
    // RemixAndResample reads the wanted rate and channel count from the frame, so both must be set
    // before the call. A 10 ms mono packet of 160 samples at 16000 Hz, asked for as stereo at
    // 48000 Hz, becomes 480 samples per channel.
    webrtc::AudioFrame frame;
    frame.sample_rate_hz_ = static_cast<int>(samplesPerSec);
    frame.num_channels_ = nChannels;
    webrtc::voe::RemixAndResample(packet.samples.data(), packet.samples_per_channel, packet.channels,
                                  static_cast<int>(packet.rate), &resampler_, &frame);
    const size_t have = frame.samples_per_channel_ * frame.num_channels_ * sizeof(int16_t);
    // The smaller size wins: a short result leaves the zeros written above at the end, and a long
    // one is cut to the caller's buffer.
    std::memcpy(audioSamples, frame.data_, have < bytes ? have : bytes);
    return 0;
  }

 private:
  std::atomic<bool> full_duplex_{false};
  std::mutex lock_;
  std::deque<Packet> queue_;
  webrtc::PushResampler<int16_t> resampler_;  // playout thread only
};

// Drives the private module's periodic work (device recovery) as the voice
// engine does for the shared one.
class ModuleProcessThread {
 public:
  explicit ModuleProcessThread(webrtc::AudioDeviceModule* module) : module_(module) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ModuleProcessThread() { Stop(); }
  // Setting stop_ under the mutex keeps the wake-up from falling between Run's test of the flag
  // and its wait. The joinable test allows a second call, as when the destructor follows an
  // explicit Stop.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      int64_t wait = module_->TimeUntilNextProcess();
      // A wait outside 1 to 100 ms is replaced by 10: 0, a negative value and 1000 all become 10,
      // while 40 stays 40. This also bounds how long the module goes without a Process call.
      if (wait < 1 || wait > 100) wait = 10;
      cv_.wait_for(lock, std::chrono::milliseconds(wait));
      if (stop_) break;
      // The mutex is released during Process so that Stop can set the flag meanwhile; the loop
      // condition sees it once the lock is held again.
      lock.unlock();
      module_->Process();
      lock.lock();
    }
  }

  webrtc::AudioDeviceModule* module_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Volumes of a module's devices on the 0..255 scale; the device side is made
// ready first so that the controls work before any loopback ran.
int SpeakerVolumeOf(webrtc::AudioDeviceModule* adm) {
  // No module reads as volume 0; the setters report false in that case.
  if (!adm) return 0;
  if (!adm->SpeakerIsInitialized()) adm->InitSpeaker();
  return VolumeHelper(adm, 255).GetSpeakerVolume();
}
bool SetSpeakerVolumeOf(webrtc::AudioDeviceModule* adm, unsigned volume) {
  if (!adm) return false;
  if (!adm->SpeakerIsInitialized()) adm->InitSpeaker();
  return VolumeHelper(adm, 255).SetSpeakerVolume(volume) == 0;
}
int MicrophoneVolumeOf(webrtc::AudioDeviceModule* adm) {
  if (!adm) return 0;
  if (!adm->MicrophoneIsInitialized()) adm->InitMicrophone();
  return VolumeHelper(adm, 255).GetMicrophoneVolume();
}
bool SetMicrophoneVolumeOf(webrtc::AudioDeviceModule* adm, unsigned volume) {
  if (!adm) return false;
  if (!adm->MicrophoneIsInitialized()) adm->InitMicrophone();
  return VolumeHelper(adm, 255).SetMicrophoneVolume(volume) == 0;
}

// Whether a class holds the audio devices: a current room service that still
// has its room. The room service belongs to the signalling thread.
bool ClassIsRunning() {
  // Invoke blocks until the signalling thread has run the check, while a caller already on that
  // thread runs it directly. A calling thread must not hold anything the signalling thread is
  // waiting for.
  rtc::Thread* signaling = JanusDevice::GetInstance()->GetSignalingThread();
  auto check = [] { return RoomService::Current != nullptr && RoomService::Current->handler() != nullptr; };
  return signaling->IsCurrent() ? check() : signaling->Invoke<bool>(check);
}

// The device-level loopback on a private audio device module.
class AudioTest : public IAudioTest {
 public:
  int Init() {
    LOG(LS_INFO) << "AudioTest::Init";
    if (!module_) {
      // The module is constructed on the worker thread while the caller waits for the result.
      module_ = JanusDevice::GetInstance()->GetWorkerThread()->Invoke<rtc::scoped_refptr<JanusAudioDeviceModule>>(
          [] { return rtc::scoped_refptr<JanusAudioDeviceModule>(
                   new rtc::RefCountedObject<JanusAudioDeviceModule>(kPrivateModuleId)); });
    }
    if (module_) {
      process_ = std::make_unique<ModuleProcessThread>(module_.get());
      module_->Init();
      module_->Initialized();
    }
    adm_ = module_.get();
    // A module that wraps no device counts as a failure. adm_ is then set to null, which the other
    // methods test: volumes read 0, StartLoopback returns false and StopLoopback touches nothing.
    // The observer and transport are not made in that case, so code using them must check adm_ or
    // the pointer first.
    if (!adm_ || !adm_->wrapped()) {
      LOG(LS_WARNING) << "AudioTest::Init" << ": " << "ERROR: Init without audio device!";
      adm_ = nullptr;
      return -1;
    }
    observer_ = std::make_unique<AudioLevelObserver>();
    adm_->transport()->AddObserver(observer_.get());
    transport_ = std::make_unique<AudioTransportImpl>();
    adm_->RegisterAudioCallback(transport_.get());
    return 0;
  }

  // Devices stop and the module's thread ends before the process's statics go.
  void AtExit() {
    // The loopback stops first, while the module's periodic work still runs. The adm_ test skips
    // an object whose Init failed.
    if (adm_) StopLoopback();
    if (process_) process_->Stop();
  }

  int GetMicLevel() override { return observer_ ? observer_->in() : 0; }
  int GetSpeakerLevel() override { return observer_ ? observer_->out() : 0; }

  int GetSpeakerVolume() override { return SpeakerVolumeOf(adm_); }
  bool SetSpeakerVolume(unsigned volume) override { return SetSpeakerVolumeOf(adm_, volume); }
  int GetMicrophoneVolume() override { return MicrophoneVolumeOf(adm_); }
  bool SetMicrophoneVolume(unsigned volume) override { return SetMicrophoneVolumeOf(adm_, volume); }

  bool StartLoopback(const char* recName, const char* playName, bool force) override {
    if (!adm_) return false;
    // Both names are looked up on the private module, and the index overload does the rest.
    return StartLoopback(FindRecordingDevice(adm_, recName), FindPlayoutDevice(adm_, playName), force);
  }

  bool StartLoopback(int recIndex, int playIndex, bool force) override {
    if (!adm_) return false;
    LOG(LS_INFO) << "AudioTest::StartLoopback" << ": " << "with " << recIndex << "," << playIndex;
    // Clears the meters so that levels from an earlier run are not shown for this one.
    observer_->Reset();
    char name[webrtc::kAdmMaxDeviceNameSize] = {0};
    char guid[webrtc::kAdmMaxGuidSize] = {0};
    // An index the module does not have (a name that matched nothing) keeps
    // the module's current device.
    if (recIndex >= 0 && recIndex <= 0xFFFF) {
      // The range check has to come before the casts, which would wrap: -1 would become 65535, and
      // 65536 would become 0, the first device.
      adm_->RecordingDeviceName(static_cast<uint16_t>(recIndex), name, guid);
      LOG(LS_INFO) << "SetRecordingDevice " << recIndex << ": " << name << "," << guid;
      adm_->SetRecordingDevice(static_cast<uint16_t>(recIndex));
    }
    // Both lookups share these buffers; once cleared, a lookup that writes nothing logs blanks
    // instead of the microphone's name.
    name[0] = guid[0] = 0;
    if (playIndex >= 0 && playIndex <= 0xFFFF) {
      adm_->PlayoutDeviceName(static_cast<uint16_t>(playIndex), name, guid);
      LOG(LS_INFO) << "SetPlayoutDevice " << playIndex << ": " << name << "," << guid;
      adm_->SetPlayoutDevice(static_cast<uint16_t>(playIndex));
    }
    bool available = false;
    // Asked after SetPlayoutDevice because the answer concerns the device selected at that moment.
    adm_->PlayoutIsAvailable(&available);
    if (!available) {
      LOG(LS_WARNING) << "AudioTest::StartLoopback" << ": "
                      << "ERROR: Playout is not available for the selected device!";
      return false;  // nothing loops: the caller must not show a running test
    }
    transport_->SetFullDuplex(true);
    // StopLoopback registers null, so the transport made in Init has to be registered again at
    // each start.
    adm_->RegisterAudioCallback(transport_.get());
    transport_->SetFullDuplex(true);
    // Stereo is settled before InitRecording and InitPlayout, because WebRTC's device module
    // refuses to change the mode of a side that is already initialised.
    bool stereo = false;
    if (adm_->StereoRecordingIsAvailable(&stereo) == 0 && stereo) adm_->SetStereoRecording(true);
    stereo = false;
    if (adm_->StereoPlayoutIsAvailable(&stereo) == 0 && stereo) adm_->SetStereoPlayout(true);
    adm_->InitRecording();
    adm_->InitPlayout();
    // The volume controls stay usable while the devices run.
    if (!adm_->MicrophoneIsInitialized()) adm_->InitMicrophone();
    if (!adm_->SpeakerIsInitialized()) adm_->InitSpeaker();
    uint32_t play_rate = 0, rec_rate = 0;
    adm_->PlayoutSampleRate(&play_rate);
    adm_->RecordingSampleRate(&rec_rate);
    // While a class holds the devices they are started only with force. With force set,
    // ClassIsRunning is not evaluated, so there is no blocking call to the signalling thread.
    if (force || !ClassIsRunning()) {
      bool rec_stereo = false, play_stereo = false;
      adm_->StereoRecording(&rec_stereo);
      adm_->StereoPlayout(&play_stereo);
      adm_->StartRecording();
      adm_->StartPlayout();
      if (adm_->Playing() && adm_->Recording()) {
        LOG(LS_INFO) << "Loopback audio is now active.\n"
                     << "Recording sample rate: " << rec_rate << " Hz, channels: " << (rec_stereo ? 2 : 1) << "\n"
                     << "Playout sample rate: " << play_rate << " Hz, channels: " << (play_stereo ? 2 : 1);
      }
    }
    return true;
  }

  // Stops the devices before taking the callback away, then turns the queue off and empties it.
  // Returns true also when there is no module or nothing was running.
  bool StopLoopback() override {
    if (adm_) {
      LOG(LS_INFO) << "AudioTest::StopLoopback";
      adm_->StopRecording();
      adm_->StopPlayout();
      adm_->RegisterAudioCallback(nullptr);
      transport_->SetFullDuplex(false);
    }
    return true;
  }

  webrtc::AudioDeviceModule* GetAudioDeviceModule() override { return adm_; }

 private:
  rtc::scoped_refptr<JanusAudioDeviceModule> module_;  // the holder's reference
  // Keep this declared after module_: members are destroyed in reverse order, so the thread is
  // joined before the module it calls is released.
  std::unique_ptr<ModuleProcessThread> process_;
  JanusAudioDeviceModule* adm_ = nullptr;  // null when creation failed
  std::unique_ptr<AudioTransportImpl> transport_;
  std::unique_ptr<AudioLevelObserver> observer_;
};

// The voice engine's packet side turned back on itself: every packet the
// channel sends is handed to the same channel as received.
class MyTransport : public webrtc::Transport {
 public:
  // The engine keeps a reference to this object until the destructor deregisters it. The channel
  // must therefore exist before the object is made, and be deleted only after the object is gone.
  MyTransport(int channel, webrtc::VoENetwork* network) : channel_(channel), network_(network) {
    network_->RegisterExternalTransport(channel_, *this);
  }
  ~MyTransport() override { network_->DeRegisterExternalTransport(channel_); }
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions&) override {
    // The result of the receiving side is dropped, so the sender takes each packet as sent.
    network_->ReceivedRTPPacket(channel_, packet, length);
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    network_->ReceivedRTCPPacket(channel_, packet, length);
    return true;
  }

 private:
  const int channel_;
  webrtc::VoENetwork* network_;
};

// The loopback through the voice engine: encoder, packets and decoder of one
// channel. All channel work runs on the device object's worker thread.
class AudioTest2 : public IAudioTest {
 public:
  AudioTest2() {
    JanusDevice* device = JanusDevice::GetInstance();
    voe_ = device->GetVoiceEngine();
    if (!voe_) {
      device->GetPeerConnectionFactory();  // making the factory sets the engine
      voe_ = device->GetVoiceEngine();
    }
    base_ = webrtc::VoEBase::GetInterface(voe_);
    codec_ = webrtc::VoECodec::GetInterface(voe_);
    hardware_ = webrtc::VoEHardware::GetInterface(voe_);
    network_ = webrtc::VoENetwork::GetInterface(voe_);
    volume_ = webrtc::VoEVolumeControl::GetInterface(voe_);
    processing_ = webrtc::VoEAudioProcessing::GetInterface(voe_);
    // These four are required, and the index overload of StartLoopback tests them again. volume_
    // and processing_ serve only the level meters, which read 0 without them.
    if (!base_ || !codec_ || !hardware_ || !network_) LOG(LS_WARNING) << "AudioTest2: no voice engine";
  }

  void AtExit() { StopLoopback(); }

  int GetMicLevel() override {
    unsigned level = 0;
    if (processing_) processing_->GetSpeechInputLevel(level);
    return static_cast<int>(level);
  }
  int GetSpeakerLevel() override {
    unsigned level = 0;
    // Copied once because the worker thread may set channel_ to -1 between the test and the call.
    const int channel = channel_;
    if (volume_ && channel != -1) volume_->GetSpeechOutputLevel(channel, level);
    return static_cast<int>(level);
  }
  // Both levels; false without a loopback channel.
  bool GetLevels(unsigned* in, unsigned* out) {
    if (in) *in = static_cast<unsigned>(GetMicLevel());
    if (out) *out = static_cast<unsigned>(GetSpeakerLevel());
    return channel_ != -1;
  }

  int GetSpeakerVolume() override { return SpeakerVolumeOf(GetAudioDeviceModule()); }
  bool SetSpeakerVolume(unsigned volume) override { return SetSpeakerVolumeOf(GetAudioDeviceModule(), volume); }
  int GetMicrophoneVolume() override { return MicrophoneVolumeOf(GetAudioDeviceModule()); }
  bool SetMicrophoneVolume(unsigned volume) override { return SetMicrophoneVolumeOf(GetAudioDeviceModule(), volume); }

  // Names are matched whole (name or GUID, any case); a name that matches
  // nothing is refused rather than taken for the first device.
  bool StartLoopback(const char* recName, const char* playName, bool force) override {
    rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
    // Runs the same method again on the worker thread. Capturing by reference works because Invoke
    // returns only after the lambda has finished, so the arguments are still alive.
    if (!worker->IsCurrent()) return worker->Invoke<bool>([&] { return StartLoopback(recName, playName, force); });
    if (!hardware_) return false;
    int devices = 0;
    hardware_->GetNumOfPlayoutDevices(devices);
    const int play = FindDevice(playName, devices, &webrtc::VoEHardware::GetPlayoutDeviceName);
    hardware_->GetNumOfRecordingDevices(devices);
    const int rec = FindDevice(recName, devices, &webrtc::VoEHardware::GetRecordingDeviceName);
    if (play < 0 || rec < 0) {
      LOG(LS_WARNING) << "AudioTest2::StartLoopback: no device named " << (rec < 0 ? "microphone " : "speaker ")
                      << ((rec < 0 ? recName : playName) ? (rec < 0 ? recName : playName) : "");
      return false;
    }
    return StartLoopback(rec, play, force);
  }

  bool StartLoopback(int recIndex, int playIndex, bool force) override {
    rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
    if (!worker->IsCurrent()) return worker->Invoke<bool>([&] { return StartLoopback(recIndex, playIndex, force); });
    if (!hardware_ || !base_ || !codec_ || !network_) return false;
    LOG(LS_INFO) << "AudioTest2::StartLoopback with " << recIndex << "," << playIndex;
    base_->Init(nullptr, nullptr);
    if (channel_ != -1) StopLoopback();  // started twice: the old channel goes
    // Devices are chosen before a channel is created, so a refusal here or just below leaves
    // nothing to undo. A loopback that was running has already been stopped by then, and channel_
    // stays -1.
    if (hardware_->SetPlayoutDevice(playIndex) != 0) {
      LOG(LS_WARNING) << "AudioTest2::StartLoopback" << ": "
                      << "ERROR: Playout is not available for the selected device!";
      return false;
    }
    if (hardware_->SetRecordingDevice(recIndex, webrtc::kStereoBoth) != 0) {
      LOG(LS_WARNING) << "AudioTest2::StartLoopback" << ": " << "ERROR: no recording device " << recIndex;
      return false;
    }
    // The volume controls stay usable while the devices run.
    if (webrtc::AudioDeviceModule* adm = GetAudioDeviceModule()) {
      if (!adm->MicrophoneIsInitialized()) adm->InitMicrophone();
      if (!adm->SpeakerIsInitialized()) adm->InitSpeaker();
    }
    const int channel = base_->CreateChannel();
    if (channel == -1) return false;
    transport_ = std::make_unique<MyTransport>(channel, network_);
    // The "ISAC" record; this build carries it as 16-bit PCM.
    webrtc::CodecInst isac{104, "ISAC", 32000, 960, 1, -1};
    // The same record is used for receiving and sending, so the decoder knows payload type 104
    // when the channel's own packets come back. At 32000 Hz a packet of 960 samples holds 30 ms.
    if (codec_->SetRecPayloadType(channel, isac) != 0 || codec_->SetSendCodec(channel, isac) != 0) {
      LOG(LS_WARNING) << "AudioTest2::StartLoopback: codec not accepted";
      // The transport deregisters itself from the channel, so it has to go before the channel is
      // deleted.
      transport_.reset();
      base_->DeleteChannel(channel);
      return false;
    }
    // Receiving and playout start before sending, so the first packet that comes back finds the
    // channel ready for it.
    base_->StartReceive(channel);
    base_->StartPlayout(channel);
    base_->StartSend(channel);
    // Published last: the level getters, which may run on other threads, use the channel only once
    // it is set up.
    channel_ = channel;
    return true;
  }

  bool StopLoopback() override {
    // Tested here to avoid a blocking call when nothing runs, as at exit after a test that was
    // never started. It is tested again on the worker thread, since another stop may have finished
    // in between.
    if (channel_ == -1) return true;
    rtc::Thread* worker = JanusDevice::GetInstance()->GetWorkerThread();
    if (!worker->IsCurrent()) return worker->Invoke<bool>([this] { return StopLoopback(); });
    if (channel_ == -1) return true;
    LOG(LS_INFO) << "AudioTest2::StopLoopback";
    const int channel = channel_;
    // Deregistering first cuts the loop, so no more packets are fed back while the channel is
    // stopped and deleted.
    transport_.reset();
    base_->StopSend(channel);
    base_->StopPlayout(channel);
    base_->StopReceive(channel);
    base_->DeleteChannel(channel);
    channel_ = -1;
    return true;
  }

  webrtc::AudioDeviceModule* GetAudioDeviceModule() override {
    // This is the device object's module, not a private one, so volume changes made through this
    // test act on the module the rest of the process uses.
    return JanusDevice::GetInstance()->GetAudioDeviceModule();
  }

 private:
  typedef int (webrtc::VoEHardware::*DeviceName)(int index, char name[128], char guid[128]);
  // Returns the lowest index that matches, so the first of two devices with the same name wins.
  // Null gives -1. A device whose name cannot be read is skipped without shifting the later
  // indices. The member pointer lets one search serve both playout and recording.
  int FindDevice(const char* wanted, int devices, DeviceName get_name) {
    if (!wanted) return -1;
    for (int i = 0; i < devices; ++i) {
      char name[128] = {0};
      char guid[128] = {0};
      if ((hardware_->*get_name)(i, name, guid) != 0) continue;
      // Forces a terminator, since strcasecmp would otherwise read past a name that fills all 128
      // bytes.
      name[127] = guid[127] = 0;
      if (strcasecmp(name, wanted) == 0 || strcasecmp(guid, wanted) == 0) return i;
    }
    return -1;
  }

  webrtc::VoiceEngine* voe_ = nullptr;
  webrtc::VoEBase* base_ = nullptr;
  webrtc::VoECodec* codec_ = nullptr;
  webrtc::VoEHardware* hardware_ = nullptr;
  webrtc::VoENetwork* network_ = nullptr;
  webrtc::VoEVolumeControl* volume_ = nullptr;
  webrtc::VoEAudioProcessing* processing_ = nullptr;
  std::unique_ptr<MyTransport> transport_;  // worker thread
  std::atomic<int> channel_{-1};
};

// Guards the two variables below, both while the test is created and in the exit handler.
std::mutex g_create_lock;
IAudioTest* g_audio_test = nullptr;
std::function<void()> g_audio_test_exit;

}  // namespace

// Has an effect only before the first CreateAudioTest, because the mode is read once, when the
// object is built.
void SetAudioTestConfigReader(AudioTestConfigReader reader) { g_config_reader = reader; }

IAudioTest* CreateAudioTest() {
  std::lock_guard<std::mutex> lock(g_create_lock);
  if (g_audio_test) return g_audio_test;
  AudioTestConfigReader reader = g_config_reader.load();
  // Without a reader the mode is 1. Only 0 selects the voice engine; any other value, such as 2,
  // selects the device-level test.
  const int mode = reader ? reader("App", "AudioTestMode", 1) : 1;
  if (mode == 0) {
    LOG(LS_INFO) << "use AudioTest2 for voice engine";
    auto* test = new AudioTest2();
    g_audio_test = test;
    g_audio_test_exit = [test] { test->AtExit(); };
  } else {
    LOG(LS_INFO) << "use AudioTest for janus audio device";
    auto* test = new AudioTest();
    // The object is kept even when Init fails. Callers then get a test whose StartLoopback returns
    // false, not a null pointer, and later calls do not try again.
    test->Init();
    g_audio_test = test;
    g_audio_test_exit = [test] { test->AtExit(); };
  }
  // Registered once, since later calls return early above. Exit handlers run before the
  // destructors of statics built earlier, so g_audio_test_exit is still usable. The handler stops
  // the test without deleting it, so pointers already handed out stay valid.
  std::atexit([] {
    std::lock_guard<std::mutex> lock(g_create_lock);
    if (g_audio_test_exit) g_audio_test_exit();
  });
  return g_audio_test;
}

}  // namespace tovel_rtc
