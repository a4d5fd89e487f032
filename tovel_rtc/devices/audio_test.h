// The microphone and speaker test: what the microphone records is played back
// at once on the speaker, with an input and an output level meter (0..9), and
// the volumes of the two devices. One process-wide object serves the device
// settings dialog, the Lua device module and the pages.
#ifndef TOVEL_RTC_DEVICES_AUDIO_TEST_H_
#define TOVEL_RTC_DEVICES_AUDIO_TEST_H_

namespace webrtc {
class AudioDeviceModule;
}

namespace tovel_rtc {

// Lives until exit (no virtual destructor). Levels and volumes can be read at
// any time; without an audio device module or voice engine every operation
// answers false or 0.
class IAudioTest {
 public:
  virtual int GetMicLevel() = 0;      // 0..9
  virtual int GetSpeakerLevel() = 0;  // 0..9
  virtual int GetSpeakerVolume() = 0;  // 0..255, -1 when the device has no volume range
  virtual bool SetSpeakerVolume(unsigned volume) = 0;
  virtual int GetMicrophoneVolume() = 0;
  virtual bool SetMicrophoneVolume(unsigned volume) = 0;
  // By device name or the beginning of its GUID.
  virtual bool StartLoopback(const char* recName, const char* playName, bool force) = 0;
  // With a class running the devices are only set up, unless `force`.
  virtual bool StartLoopback(int recIndex, int playIndex, bool force) = 0;
  virtual bool StopLoopback() = 0;  // always true
  // Borrowed: the module whose devices the test (and the dialog's controls) use.
  virtual webrtc::AudioDeviceModule* GetAudioDeviceModule() = 0;
};

// The process-wide test object, made on the first call: config.ini [App]
// AudioTestMode (default 1) not 0 gives the device-level loopback on a
// private audio device module, 0 the loopback through the voice engine.
IAudioTest* CreateAudioTest();

// How config.ini is read (the program passes its reader before the first
// CreateAudioTest); without one the default mode holds.
using AudioTestConfigReader = int (*)(const char* section, const char* key, int def);
void SetAudioTestConfigReader(AudioTestConfigReader reader);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_DEVICES_AUDIO_TEST_H_
