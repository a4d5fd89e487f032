#ifndef WEBRTC_MODULES_AUDIO_DEVICE_PULSE_PULSE_AUDIO_CLIENT_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_PULSE_PULSE_AUDIO_CLIENT_H_

// The desktop's sound server (PulseAudio, or PipeWire through pipewire-pulse)
// as the audio device module needs it: the lists of sinks and sources, one
// recording and one playout stream of 10 ms frames (48 kHz mono, 16-bit),
// and the devices' own volume and mute.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/modules/audio_device/include/audio_device_defines.h"
#include "webrtc/modules/audio_device/machine_audio.h"

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace webrtc {

class PulseAudioClient : public MachineAudio {
 public:
  // The guid is the server's stable device name.
  using Device = MachineAudio::Device;

  static constexpr int kSampleRate = 48000;
  static constexpr size_t kFrameSamples = kSampleRate / 100;
  // The devices' volume scale: 0 (silent) to the server's 100 %.
  static constexpr uint32_t kMaxVolume = 0x10000U;

  // Null when no server answers (no autospawn): the machine then has no
  // devices of its own. `quiet` leaves the absence unlogged (asked again and again).
  static std::unique_ptr<PulseAudioClient> Connect(bool quiet = false);
  ~PulseAudioClient() override;

  // The server's default device first, then the others in the server's order.
  // Monitors of sinks are no microphones and are left out.
  std::vector<Device> Sinks() const override;
  std::vector<Device> Sources() const override;
  // True once after a device came or went.
  bool TakeChanged() override { return changed_.exchange(false); }
  // The connection was lost: the server quit or was restarted.
  bool Gone() const override { return lost_; }

  void SetTransport(AudioTransport* transport) override;
  void SetObserver(AudioDeviceObserver* observer) override { observer_ = observer; }

  // Start waits until the server has opened the stream; a device that goes
  // away while it runs reports a recording or playout error and stops. The
  // other side's chosen device of the server (or "") pairs the two for the
  // server's echo canceller, unless TOVEL_ECHO_CANCEL=0 or the process chose
  // no echo cancelling (echo_cancelling.h).
  bool StartRecording(const std::string& guid, const std::string& speaker = "") override;
  void StopRecording() override;
  bool recording() const override { return recording_; }
  bool StartPlayout(const std::string& guid, const std::string& microphone = "") override;
  void StopPlayout() override;
  bool playing() const override { return playing_; }
  // True while the server's echo canceller runs for this client.
  bool EchoCancelling() const;

  uint32_t MaxVolume() const override { return kMaxVolume; }
  bool HasVolume(bool, const std::string&) override { return true; }
  bool SetVolume(bool sink, const std::string& guid, uint32_t volume) override;
  bool GetVolume(bool sink, const std::string& guid, uint32_t* volume, bool* muted) override;
  bool SetMute(bool sink, const std::string& guid, bool mute) override;

 private:
  PulseAudioClient() = default;
  bool Open(bool quiet);
  void Close();
  // With the loop's lock held: waits for the operation, false when there was none.
  bool Finish(pa_operation* op);
  void StartListing();
  void ListingStepDone();
  void StopStream(pa_stream** stream);
  pa_stream* OpenStream(bool record, const std::string& guid);
  void DeliverRecorded(const void* data, size_t bytes);
  void PullPlayout(pa_stream* stream, size_t bytes);
  void StreamEnded(pa_stream* stream);
  void UseEchoCanceller(const std::string& microphone, const std::string& speaker);
  void DropEchoCanceller();

  static void OnContextState(pa_context* c, void* self);
  static void OnStreamState(pa_stream* s, void* self);
  static void OnRead(pa_stream* s, size_t bytes, void* self);
  static void OnWrite(pa_stream* s, size_t bytes, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* record_ = nullptr;
  pa_stream* playout_ = nullptr;

  mutable std::mutex lists_mutex_;
  std::vector<Device> sinks_, sources_;
  std::string default_sink_, default_source_;
  // Filled by the listing in flight (on the loop's thread).
  std::vector<Device> pending_sinks_, pending_sources_;
  int listing_ = 0;
  bool relist_ = false;
  std::atomic<bool> changed_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};

  std::mutex transport_mutex_;
  AudioTransport* transport_ = nullptr;
  std::atomic<AudioDeviceObserver*> observer_{nullptr};
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  std::vector<int16_t> recorded_;
  // The server's echo canceller in use (its module index, -1 for none) and its devices.
  bool echo_cancel_ = true;
  int64_t ec_module_ = -1;
  bool ec_broken_ = false;
  bool ec_gain_control_ = false;
  int ec_serial_ = 0;
  std::string ec_microphone_, ec_speaker_, ec_source_, ec_sink_;
  std::string record_guid_, playout_guid_;
  // The last failure to open a stream of each side ("" after a success), logged once.
  std::string record_failure_, playout_failure_;
  std::vector<int16_t> frame_;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_PULSE_PULSE_AUDIO_CLIENT_H_
