#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_HARDWARE_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_HARDWARE_H_

namespace webrtc {

class VoiceEngine;

enum StereoChannel { kStereoLeft = 0, kStereoRight, kStereoBoth };

// The engine's devices. A side that is running is stopped, switched and
// started again.
class VoEHardware {
 public:
  static VoEHardware* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  virtual int GetNumOfRecordingDevices(int& devices) = 0;
  virtual int GetNumOfPlayoutDevices(int& devices) = 0;
  // `name` and `guid` hold 128 bytes each.
  virtual int GetRecordingDeviceName(int index, char name[128], char guid[128]) = 0;
  virtual int GetPlayoutDeviceName(int index, char name[128], char guid[128]) = 0;
  virtual int SetRecordingDevice(int index, StereoChannel channel = kStereoBoth) = 0;
  virtual int SetPlayoutDevice(int index) = 0;

 protected:
  virtual ~VoEHardware() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_HARDWARE_H_
