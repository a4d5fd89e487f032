// Renderer answers as untrusted bytes: the first byte picks the HTTP status
// (200 mostly), the rest is the reply body read as the completions read it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovel_rtc/cast/UpnpRender.h"
#include "webrtc/base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const int status = data[0] < 240 ? 200 : 300 + data[0];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  tovel_rtc::SoapResult result;
  for (const char* name : {"u:GetPositionInfoResponse", "u:GetTransportInfoResponse", "u:GetVolumeResponse"}) {
    if (tovel_rtc::ParseSoapReply(&body, status, name, &result) != 0) continue;
    (void)tovel_rtc::ParseUpnpTime(result["RelTime"].c_str());
    (void)tovel_rtc::ParseUpnpTime(result["TrackDuration"].c_str());
    (void)tovel_rtc::ParseUpnpFloat(result["CurrentSpeed"], 1.0f);
    (void)tovel_rtc::ParseUpnpInt(result["CurrentVolume"], 0);
  }
  return 0;
}
