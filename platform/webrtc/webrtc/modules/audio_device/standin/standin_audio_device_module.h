#ifndef WEBRTC_MODULES_AUDIO_DEVICE_STANDIN_STANDIN_AUDIO_DEVICE_MODULE_H_
#define WEBRTC_MODULES_AUDIO_DEVICE_STANDIN_STANDIN_AUDIO_DEVICE_MODULE_H_

#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/modules/audio_device/include/audio_device.h"

namespace webrtc {

// The stand-in microphones and speakers of standin_devices.h as a module.
rtc::scoped_refptr<AudioDeviceModule> CreateStandinAudioDeviceModule();

}  // namespace webrtc

#endif  // WEBRTC_MODULES_AUDIO_DEVICE_STANDIN_STANDIN_AUDIO_DEVICE_MODULE_H_
