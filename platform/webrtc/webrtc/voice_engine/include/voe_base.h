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

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_BASE_H_
