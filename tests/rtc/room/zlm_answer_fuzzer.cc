// A media server's answers as untrusted bytes: the first byte picks the server kind and the
// HTTP status, the rest is the response body. It goes the way the connection reads it: JSON
// parsing, the answer's members, the removal of the first "red" line and the description
// parser. The same bytes are also read as a server URL, as a script could give one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "tovel_rtc/janus/async_http_request.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "webrtc/api/jsep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool srs = (data[0] & 1) != 0;
  const int status = (data[0] & 2) ? 200 : 500;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  // As the connection reads its answer (ParseJsonResponse over the finished request).
  Json::Value response;
  if (!tovel_rtc::ParseJsonBody(status, "/index/api/webrtc", body, &response)) response = Json::Value();
  tovel_rtc::ZlmAnswer answer = tovel_rtc::ReadZlmAnswer(status, response, srs);
  if (!answer.sdp.empty()) {
    tovel_rtc::StripRedLine(answer.sdp);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(
        webrtc::CreateSessionDescription(answer.type, answer.sdp, &error));
    if (desc) {
      std::string text;
      desc->ToString(&text);
    }
  }

  tovel_rtc::ZlmAddress address;
  address.srs = srs;
  if (tovel_rtc::ParseRtcUrl(address, body)) {
    tovel_rtc::ApiUrl(address, "play");
    tovel_rtc::StreamUrl(address);
  }
  return 0;
}
