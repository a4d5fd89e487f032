#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_BASE_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_BASE_H_

namespace webrtc {

class AudioDeviceModule;

// The audio engine of a peer-connection factory: it records from and plays
// to the factory's audio device module and mixes the calls' audio. Reached
// through PeerConnectionFactoryInterface::GetVoiceEngine(); its interfaces are
// taken with <Interface>::GetInterface(voe) and given back with Release().
class VoiceEngine {
 public:
  virtual AudioDeviceModule* audio_device_module() = 0;

 protected:
  virtual ~VoiceEngine() {}
};

// Channels of the voice engine. Numbers come from one process-wide counter
// that the calls' own streams share: a number is never handed out twice in a
// run. A channel in playout keeps the device's playout running.
class VoEBase {
 public:
  static VoEBase* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  // The new channel's number, -1 on failure.
  virtual int CreateChannel() = 0;
  // 0 on success, -1 for a channel that does not exist.
  virtual int DeleteChannel(int channel) = 0;
  virtual int StartPlayout(int channel) = 0;
  virtual int StopPlayout(int channel) = 0;
  // The engine is initialised by its factory: 0, nothing changes.
  virtual int Init(AudioDeviceModule* external_adm = nullptr, void* audio_processing = nullptr) = 0;
  // Received packets are played only while receiving; the recorded audio is
  // sent (and keeps the device recording) only while sending.
  virtual int StartReceive(int channel) = 0;
  virtual int StopReceive(int channel) = 0;
  virtual int StartSend(int channel) = 0;
  virtual int StopSend(int channel) = 0;

 protected:
  virtual ~VoEBase() {}
};

// Threshold in ms (60 at start, 0 off) at which a lag of the sent audio time
// behind the clock counts as a capture jump. This build's sending path keeps
// its own timing, so the value is only kept and logged.
void set_audio_capture_detect_time(int ms);
int get_audio_capture_detect_time();

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_BASE_H_
