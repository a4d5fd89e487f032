#ifndef WEBRTC_MODULES_AUDIO_DEVICE_ECHO_CANCELLING_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_ECHO_CANCELLING_H_

// The process's choice for the sound server's echo canceller (one microphone and one pair
// of devices per process, so one choice). It applies when the devices start next.

namespace webrtc {

class MediaConstraintsInterface;

struct EchoCancellingChoice {
  // The canceller runs between the devices (with its noise suppression).
  bool cancel = true;
  // Its digital gain control; the devices' own volumes are never touched.
  bool gain_control = false;
};

EchoCancellingChoice GetEchoCancelling();

// Takes "echoCancellation" and "googAutoGainControl" of an audio source's constraints: the
// last mandatory entry of a key, else its last optional one; a key not given keeps its value.
void SetEchoCancellingFrom(const MediaConstraintsInterface* constraints);

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_ECHO_CANCELLING_H_
