// The identity record of the device lists is the room layer's IdName.
#ifndef TOVEL_RTC_JANUS_DEVICE_TYPES_H_
#define TOVEL_RTC_JANUS_DEVICE_TYPES_H_

#include "tovel_rtc/room/room_types.h"

#endif  // TOVEL_RTC_JANUS_DEVICE_TYPES_H_
