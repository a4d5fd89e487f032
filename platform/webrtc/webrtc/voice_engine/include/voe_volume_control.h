#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_VOLUME_CONTROL_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_VOLUME_CONTROL_H_

namespace webrtc {

class VoiceEngine;

// Per-channel output volume. Callable from any thread.
class VoEVolumeControl {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  // `scaling` 0 to 10 (1.0 unchanged); -1 for other values or an unknown
  // channel, which keeps its scaling.
  virtual int SetChannelOutputVolumeScaling(int channel, float scaling) = 0;
  virtual int GetChannelOutputVolumeScaling(int channel, float& scaling) = 0;
  // The 0..9 level of what the channel's received packets last played.
  virtual int GetSpeechOutputLevel(int channel, unsigned int& level) = 0;

 protected:
  virtual ~VoEVolumeControl() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_VOLUME_CONTROL_H_
