// SSDP datagrams from the network as untrusted bytes: each input is one
// datagram handled by the casting service with a listener attached (the
// service is not started, so a fetch it would queue is dropped).
#include <cstddef>
#include <cstdint>

#include "tovel_rtc/cast/UpnpServer.h"
#include "webrtc/base/logging.h"

namespace {

class CountingListener : public tovel_rtc::UpnpListener {
 public:
  void onDeviceListChanged(tovel_rtc::Upnp* service) override { count_ += static_cast<int>(service->devices().size()) + 1; }
  int count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingListener listener;
  static bool attached = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    tovel_rtc::Upnp::getInstance()->addListener(&listener);
    return true;
  }();
  (void)attached;
  const char* text = reinterpret_cast<const char*>(data);
  tovel_rtc::SsdpHeaders headers = tovel_rtc::ParseSsdpHeaders(text, size);
  (void)headers;
  tovel_rtc::Upnp::getInstance()->HandleDatagram(text, size, "127.0.0.2");
  return 0;
}
