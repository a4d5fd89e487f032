// The identity record of the device lists is the room layer's IdName; the
// microphone-data callback of the recorders.
#ifndef TOVEL_RTC_JANUS_DEVICE_TYPES_H_
#define TOVEL_RTC_JANUS_DEVICE_TYPES_H_

#include <cstdint>
#include <string>

#include "tovel_rtc/room/room_types.h"

namespace tovel_rtc {

// Receives microphone bytes (PCM, or MP3 for MP3 recordings), their length,
// the voice-activity state and the user data, on the audio thread that
// delivers the frames.
// A microphone or speaker with its whole id (GUID, or the name when it has none) and name,
// where the IdName lists cut both to 63 characters.
struct DeviceEntry {
  std::string id;
  std::string name;
};

typedef void (*MicDataCallback)(const int16_t* data, int bytes, int vadState, void* userData);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_DEVICE_TYPES_H_
