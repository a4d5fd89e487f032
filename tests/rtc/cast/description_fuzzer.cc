// Device descriptions from the network as untrusted bytes: parsed as the
// casting service does, then every field it reads is used.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovel_rtc/cast/UpnpServer.h"
#include "webrtc/base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto device = tovel_rtc::ParseDescription(body, "http://127.0.0.2:49152/description.xml", "uuid:x::urn:y");
  if (device) {
    std::string text = device->Text() + device->ControlUrl(0) + device->ControlUrl(1);
    std::string host, path;
    tovel_rtc::SplitUrl(device->ControlUrl(0), &host, &path);
    (void)tovel_rtc::HttpUrlHost(device->ControlUrl(1));
    (void)text;
  }
  return 0;
}
