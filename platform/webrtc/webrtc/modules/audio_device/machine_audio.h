#ifndef WEBRTC_MODULES_AUDIO_DEVICE_MACHINE_AUDIO_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_MACHINE_AUDIO_H_

// The machine's own microphones and speakers as the audio device module uses
// them, whichever system serves them (the sound server, or ALSA directly):
// device lists, one 10 ms recording and one playout stream (48 kHz mono,
// 16-bit), and the devices' own volume and mute.

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/modules/audio_device/include/audio_device_defines.h"

namespace webrtc {

class MachineAudio {
 public:
  struct Device {
    std::string name;  // the description users see
    std::string guid;  // the system's stable device name
    uint8_t channels = 1;
  };

  virtual ~MachineAudio() = default;

  virtual std::vector<Device> Sinks() const = 0;
  virtual std::vector<Device> Sources() const = 0;
  // True once after a device came or went.
  virtual bool TakeChanged() = 0;
  // Called now and then from the module's Process (the voice engine's thread).
  virtual void Poll() {}
  // True once whatever serves the devices has gone for good (a sound server that quit).
  virtual bool Gone() const { return false; }

  virtual void SetTransport(AudioTransport* transport) = 0;
  virtual void SetObserver(AudioDeviceObserver* observer) = 0;

  // A device that fails while it runs reports a recording or playout error and stops.
  virtual bool StartRecording(const std::string& guid, const std::string& speaker) = 0;
  virtual void StopRecording() = 0;
  virtual bool recording() const = 0;
  virtual bool StartPlayout(const std::string& guid, const std::string& microphone) = 0;
  virtual void StopPlayout() = 0;
  virtual bool playing() const = 0;

  // Volume runs from 0 to MaxVolume(); a device without a control says so.
  virtual uint32_t MaxVolume() const = 0;
  virtual bool HasVolume(bool sink, const std::string& guid) = 0;
  virtual bool SetVolume(bool sink, const std::string& guid, uint32_t volume) = 0;
  virtual bool GetVolume(bool sink, const std::string& guid, uint32_t* volume, bool* muted) = 0;
  virtual bool SetMute(bool sink, const std::string& guid, bool mute) = 0;
};

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_MACHINE_AUDIO_H_
