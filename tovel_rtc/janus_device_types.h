// The identity record of the device lists. It is the room layer's IdName;
// until that header is part of the build this file declares the same record.
#ifndef TOVEL_RTC_JANUS_DEVICE_TYPES_H_
#define TOVEL_RTC_JANUS_DEVICE_TYPES_H_

#if __has_include("tovel_rtc/room_types.h")
#include "tovel_rtc/room_types.h"
#else
namespace tovel_rtc {
struct IdName {
  char id[64] = {0};
  char name[64] = {0};
};
}  // namespace tovel_rtc
#endif

#endif  // TOVEL_RTC_JANUS_DEVICE_TYPES_H_
