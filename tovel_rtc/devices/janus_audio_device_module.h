// The program's audio device module: wraps the machine's module and adds
// device recovery, microphone gain, playout mute and observers of the
// recorded and played audio.
#ifndef TOVEL_RTC_JANUS_AUDIO_DEVICE_MODULE_H_
#define TOVEL_RTC_JANUS_AUDIO_DEVICE_MODULE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/base/criticalsection.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

// Sees every recorded frame (after the microphone gain) and every played
// frame (after muting), on the device's capture and render threads, while the
// transport's lock is held: do not add or remove observers from inside.
class JanusAudioObserver {
 public:
  virtual void OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                              uint32_t sample_rate) = 0;
  virtual void OnPlayoutData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                             uint32_t sample_rate) = 0;
  virtual ~JanusAudioObserver() {}
};

// Sits between the wrapped device and the voice engine.
class JanusAudioTransport : public webrtc::AudioTransport {
 public:
  JanusAudioTransport() = default;
  ~JanusAudioTransport() override = default;

  void SetCallback(webrtc::AudioTransport* callback) { callback_ = callback; }
  webrtc::AudioTransport* callback() const { return callback_; }

  // False when already present.
  bool AddObserver(JanusAudioObserver* observer);
  // False when not present.
  bool RemoveObserver(JanusAudioObserver* observer);

  bool mute_playout() const { return mute_playout_; }
  void set_mute_playout(bool on) { mute_playout_ = on; }
  float microphone_scale() const { return microphone_scale_; }
  void set_microphone_scale(float scale) { microphone_scale_ = scale; }

  int32_t RecordedDataIsAvailable(const void* audioSamples, const size_t nSamples, const size_t nBytesPerSample,
                                  const size_t nChannels, const uint32_t samplesPerSec, const uint32_t totalDelayMS,
                                  const int32_t clockDrift, const uint32_t currentMicLevel, const bool keyPressed,
                                  uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(const size_t nSamples, const size_t nBytesPerSample, const size_t nChannels,
                           const uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;

 private:
  std::atomic<webrtc::AudioTransport*> callback_{nullptr};
  std::vector<JanusAudioObserver*> observers_;
  std::atomic<size_t> observer_count_{0};
  rtc::CriticalSection lock_;
  std::atomic<bool> mute_playout_{false};
  std::atomic<float> microphone_scale_{1.0f};
  std::vector<int16_t> scaled_;
};

class JanusAudioDeviceModule : public webrtc::AudioDeviceModule, public webrtc::AudioDeviceObserver {
 public:
  // Wraps webrtc::AudioDeviceModule::Create(id, kPlatformDefaultAudio).
  explicit JanusAudioDeviceModule(int32_t id);
  // Wraps the given module (tests hand in their own).
  JanusAudioDeviceModule(int32_t id, const rtc::scoped_refptr<webrtc::AudioDeviceModule>& wrapped);

  bool set_mute_output(bool on);
  bool set_microphone_scale(float scale);
  JanusAudioTransport* transport() const { return transport_; }
  webrtc::AudioDeviceModule* wrapped() const { return adm_.get(); }
  // What SetRecordingDevice/SetPlayoutDevice(index) remembered: the GUID, or
  // the name when the device has no GUID.
  std::string recording_device() const;
  std::string playout_device() const;

  // webrtc::Module
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // webrtc::AudioDeviceModule
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  webrtc::AudioDeviceModule::ErrorCode LastError() const override;
  int32_t RegisterEventObserver(webrtc::AudioDeviceObserver* eventCallback) override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t SetAGC(bool enable) override;
  bool AGC() const override;
  int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override;
  int32_t WaveOutVolume(uint16_t* volumeLeft, uint16_t* volumeRight) const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
  int32_t SpeakerVolumeStepSize(uint16_t* stepSize) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t* stepSize) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t MicrophoneBoostIsAvailable(bool* available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t SetRecordingChannel(const ChannelType channel) override;
  int32_t RecordingChannel(ChannelType* channel) const override;
  int32_t SetPlayoutBuffer(const BufferType type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(BufferType* type, uint16_t* sizeMS) const override;
  int32_t PlayoutDelay(uint16_t* delayMS) const override;
  int32_t RecordingDelay(uint16_t* delayMS) const override;
  int32_t CPULoad(uint16_t* load) const override;
  int32_t StartRawOutputFileRecording(const char pcmFileNameUTF8[webrtc::kAdmMaxFileNameSize]) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char pcmFileNameUTF8[webrtc::kAdmMaxFileNameSize]) override;
  int32_t StopRawInputFileRecording() override;
  int32_t SetRecordingSampleRate(const uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t* samplesPerSec) const override;
  int32_t SetPlayoutSampleRate(const uint32_t samplesPerSec) override;
  int32_t PlayoutSampleRate(uint32_t* samplesPerSec) const override;
  int32_t ResetAudioDevice() override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  bool BuiltInAECIsEnabled() const override;
  int GetPlayoutAudioParameters(webrtc::AudioParameters* params) const override;
  int GetRecordAudioParameters(webrtc::AudioParameters* params) const override;

  // webrtc::AudioDeviceObserver (from the wrapped module)
  void OnErrorIsReported(const webrtc::AudioDeviceObserver::ErrorCode error) override;
  void OnWarningIsReported(const webrtc::AudioDeviceObserver::WarningCode warning) override;

 protected:
  ~JanusAudioDeviceModule() override;

 private:
  // The restart of one side after a device error: when to try next, how long the last wait
  // was, and whether this error was logged already.
  struct RestartState {
    int64_t next_attempt_ms = 0;
    int64_t delay_ms = 0;
    bool reported = false;
  };
  static constexpr int64_t kSettleMs = 100;
  static constexpr int64_t kFirstRetryMs = 20;
  static constexpr int64_t kLastRetryMs = 1000;

  void Wire();
  void Recover(bool recording);

  std::atomic<webrtc::AudioDeviceObserver*> event_observer_{nullptr};
  mutable rtc::CriticalSection names_lock_;
  std::string recording_device_;
  std::string playout_device_;
  std::atomic<bool> recording_error_{false};
  std::atomic<bool> playout_error_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  // Only Process touches these.
  RestartState record_restart_, play_restart_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  JanusAudioTransport* transport_ = nullptr;
};

// The device `text` names: the first, in index order, whose GUID or else whose name is
// `text` itself; failing that, the first whose GUID or name begins a `text` of 63
// characters (an id cut by a device list); failing that, the first whose GUID (not empty)
// or name (not empty) begins `text`. -1 when none does, for a null module or an empty text.
int FindPlayoutDevice(webrtc::AudioDeviceModule* adm, const char* text);
int FindRecordingDevice(webrtc::AudioDeviceModule* adm, const char* text);
// Only a device whose GUID, or else whose name, is `text` itself; -1 otherwise.
int FindDeviceExactly(webrtc::AudioDeviceModule* adm, const char* text, bool playout);

// Volumes of a module on a 0..scale scale, mapped linearly onto the module's
// own range.
class VolumeHelper {
 public:
  VolumeHelper(webrtc::AudioDeviceModule* adm, unsigned scale) : adm_(adm), scale_(scale) {}
  int SetSpeakerVolume(unsigned volume);
  int GetSpeakerVolume();
  int SetMicrophoneVolume(unsigned volume);
  int GetMicrophoneVolume();

 private:
  webrtc::AudioDeviceModule* adm_;
  unsigned scale_;
};

// A locked ring of 16-bit PCM samples: one thread writes while another reads.
// One slot always stays free, so a full ring is told apart from an empty one.
class PcmRingBuffer {
 public:
  PcmRingBuffer(size_t capacity, bool grow, size_t reserve);
  ~PcmRingBuffer();

  bool Resize(size_t new_capacity);
  // Writes every stride-th input sample; returns how many were written.
  size_t Write(const int16_t* samples, size_t count, size_t stride = 1);
  // Adds up to `count` held samples onto `out`; returns how many.
  size_t MixRead(int16_t* out, size_t count);
  // Copies up to `count` held samples into every stride-th slot of `out`,
  // zeroing the slots it cannot fill; returns how many were copied.
  size_t ReadInterleaved(int16_t* out, size_t count, size_t stride = 1);

  size_t held() const;
  size_t capacity() const;
  void Clear();
  // Samples that reads leave in place (capped at half the capacity).
  void set_reserve(size_t samples);

 private:
  size_t HeldLocked() const;
  size_t AvailableLocked() const;

  bool grow_;
  mutable rtc::CriticalSection lock_;
  int16_t* samples_ = nullptr;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t capacity_ = 0;
  size_t reserve_ = 0;
};

#endif  // TOVEL_RTC_JANUS_AUDIO_DEVICE_MODULE_H_
