#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_AUDIO_PROCESSING_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_AUDIO_PROCESSING_H_

#include "webrtc/voice_engine/include/voe_base.h"

namespace webrtc {

enum AgcModes { kAgcUnchanged = 0, kAgcDefault, kAgcAdaptiveAnalog, kAgcAdaptiveDigital, kAgcFixedDigital };
enum EcModes { kEcUnchanged = 0, kEcDefault, kEcConference, kEcAec, kEcAecm };

// Switches of the engine's audio processing. This build records them; the
// recorded audio is sent as it comes from the device.
class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  virtual int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetAgcStatus(bool& enabled, AgcModes& mode) = 0;
  virtual int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) = 0;
  virtual int GetEcStatus(bool& enabled, EcModes& mode) = 0;
  // Level of the sent (speech) and played audio on the 0..9 scale.
  virtual int GetSpeechInputLevel(unsigned int& level) = 0;
  virtual int GetSpeechOutputLevel(unsigned int& level) = 0;

 protected:
  virtual ~VoEAudioProcessing() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_AUDIO_PROCESSING_H_
