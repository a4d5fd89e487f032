/*
 * Fixed-size name copying and the text and JSON forms of the media flags.
 */
#include "tovel_rtc/room/room_types.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

namespace tovel_rtc {

void CopyName(char (&dst)[64], const char* src) {
  // A 70-character source gives 63, which leaves dst[63] for the terminator.
  size_t n = src ? strnlen(src, 63) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

std::string MediaFlags::ToString() const {
  char buf[64];
  snprintf(buf, sizeof(buf), "audio=%d video=%d data=%d", audio ? 1 : 0, video ? 1 : 0, data ? 1 : 0);
  return buf;
}

void MediaFlags::ToJson(Json::Value& obj) const {
  obj["audio"] = audio;
  obj["video"] = video;
  obj["data"] = data;
}

MediaFlags MediaFlags::FromJson(const Json::Value& obj) {
  MediaFlags f;
  if (!obj.isObject()) return f;
  // Only a real JSON boolean counts: a number 1 or a string "true" reads as false.
  f.audio = obj["audio"].isBool() && obj["audio"].asBool();
  f.video = obj["video"].isBool() && obj["video"].asBool();
  f.data = obj["data"].isBool() && obj["data"].asBool();
  return f;
}

}  // namespace tovel_rtc
