#ifndef WEBRTC_MODULES_AUDIO_DEVICE_ALSA_ALSA_AUDIO_CLIENT_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_ALSA_ALSA_AUDIO_CLIENT_H_

// ALSA's PCM devices, for machines where no sound server runs. Devices are
// ALSA's hinted PCM names (a card's "hw:CARD=...,DEV=..." and the user's own
// hinted definitions), opened through the "plug" converter so every device
// takes 10 ms frames of 48 kHz mono 16-bit. Volume and mute go through the
// card's mixer when the device belongs to a card, else through the control the
// configuration defines under the device's own name.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/modules/audio_device/machine_audio.h"

namespace webrtc {

class AlsaAudioClient : public MachineAudio {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr size_t kFrameSamples = kSampleRate / 100;
  static constexpr uint32_t kMaxVolume = 0x10000U;

  // Also when ALSA lists no device yet: a headset plugged in later shows up.
  static std::unique_ptr<AlsaAudioClient> Open();
  ~AlsaAudioClient() override;

  std::vector<Device> Sinks() const override;
  std::vector<Device> Sources() const override;
  bool TakeChanged() override { return changed_.exchange(false); }
  // ALSA sends no hot-plug news: the lists are read again every two seconds.
  void Poll() override;

  void SetTransport(AudioTransport* transport) override;
  void SetObserver(AudioDeviceObserver* observer) override { observer_ = observer; }

  bool StartRecording(const std::string& guid, const std::string& speaker = "") override;
  void StopRecording() override;
  bool recording() const override { return recording_; }
  bool StartPlayout(const std::string& guid, const std::string& microphone = "") override;
  void StopPlayout() override;
  bool playing() const override { return playing_; }

  uint32_t MaxVolume() const override { return kMaxVolume; }
  bool HasVolume(bool sink, const std::string& guid) override;
  bool SetVolume(bool sink, const std::string& guid, uint32_t volume) override;
  bool GetVolume(bool sink, const std::string& guid, uint32_t* volume, bool* muted) override;
  bool SetMute(bool sink, const std::string& guid, bool mute) override;

 private:
  AlsaAudioClient() = default;
  void Relist();
  // The device's thread: reads or writes 10 ms frames until told to stop or the device fails.
  void Run(bool record, void* pcm);
  void Failed(bool record);

  mutable std::mutex lists_mutex_;
  std::vector<Device> sinks_, sources_;
  std::atomic<bool> changed_{false};
  std::chrono::steady_clock::time_point last_list_;

  std::mutex transport_mutex_;
  AudioTransport* transport_ = nullptr;
  std::atomic<AudioDeviceObserver*> observer_{nullptr};
  std::atomic<bool> recording_{false}, playing_{false};
  std::atomic<bool> stop_record_{false}, stop_playout_{false};
  std::thread record_thread_, playout_thread_;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_ALSA_ALSA_AUDIO_CLIENT_H_
