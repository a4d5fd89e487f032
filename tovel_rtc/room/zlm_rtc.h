// Connections to media servers that take one HTTP offer and answer with the
// server's description (ZLMediaKit and SRS): no signalling session, no
// gateway. Each connection is a plugin handler of its own kind ("ZlmRtc"),
// created without a Janus client, kept in a process-wide map by id.
// Everything runs on the signalling thread, which is the main thread.
#ifndef TOVEL_RTC_ROOM_ZLM_RTC_H_
#define TOVEL_RTC_ROOM_ZLM_RTC_H_

#include <optional>
#include <string>

#include "tovel_rtc/room/room_types.h"

namespace Json {
class Value;
}
namespace webrtc {
class PeerConnectionFactoryInterface;
}

namespace tovel_rtc {

// A parsed server URL.
struct ZlmAddress {
  std::string host;  // host and optional port, as written
  std::string app;
  std::string stream;
  bool srs = false;     // SRS, else ZLMediaKit
  bool secure = false;  // https for the request
};

// "<scheme>://<host>/<app>/<stream>[?query]" (the scheme may be left out,
// then `secure` keeps its value); false when the host or app is missing.
bool ParseRtcUrl(ZlmAddress& out, const std::string& url);
// The offer or stop request's URL for `kind` ("publish", "play", "push", "echo", "unpublish", ...).
// (ZLMediaKit: app and stream go into the query escaped).
std::string ApiUrl(const ZlmAddress& address, const char* kind);
// "webrtc://host/app/stream" for SRS, empty for ZLMediaKit.
std::string StreamUrl(const ZlmAddress& address);
// Removes the first "a=rtpmap:<payload type> red/..." line (the server's
// redundant-audio codec), line end included; other lines stay.
void StripRedLine(std::string& sdp);

// What a server's answer to an offer carries, read from its JSON response
// (null when the body was no JSON or the status not 200): the status (or the
// answer's own "code"), the session id ("sessionid" of SRS, "id" of
// ZLMediaKit), the description's type ("answer" unless given) and its text.
// Members of another type than expected count as absent.
struct ZlmAnswer {
  int code = 0;
  std::string session;
  std::string type = "answer";
  std::string sdp;
};
ZlmAnswer ReadZlmAnswer(int status, const Json::Value& response, bool srs);

// Connection kinds.
enum ZlmKind { kZlmPush = 0, kZlmPlay = 1, kZlmEcho = 2 };

// Creates a connection, stores it under its id (releasing, without closing,
// one that held the id) and starts it. The id defaults to the URL's stream
// name; nothing (and "url error:" logged) when the URL does not parse.
std::optional<std::string> RtcPublish(MediaFlags media, bool srs, const char* id, const char* url);
std::optional<std::string> RtcSubscribe(MediaFlags media, bool srs, const char* id, const char* url);
std::optional<std::string> RtcEcho(MediaFlags media, const char* id, const char* url);
// Closes and removes; false (logged) for an unknown id.
bool RtcClose(const char* id);
bool RtcExist(const char* id);
bool RtcSetMedia(MediaFlags media, const char* id);
// `out` is untouched for an unknown id.
bool RtcGetMedia(const char* id, MediaFlags* out);
// Releases every connection without the explicit close; how many there were.
int RtcCloseAll();

// Events of the connections: (id, code, text, user). 201 "OnAddStream" and
// "OnRemoveStream", 401 "iceConnectionChange <state>", 400 with the failure
// text. Called on the signalling thread; null: no events.
typedef void (*ZlmEventCallback)(const char* id, int code, const char* text, void* user);
void SetZlmEventCallback(ZlmEventCallback callback, void* user);

// How config.ini is read (the program passes its reader before the first
// connection): [ZlmRtc] Mode, default 1, picks the connection's form for each
// new connection: not 0 a peer connection of its own, 0 a plugin handler.
using ZlmConfigReader = int (*)(const char* section, const char* key, int def);
void SetZlmConfigReader(ZlmConfigReader reader);

// The factory the connections of the first form use instead of the device
// object's (null: the device object's again), as the plugin handlers' own
// SetFactory.
void SetZlmPeerConnectionFactory(webrtc::PeerConnectionFactoryInterface* factory);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_ROOM_ZLM_RTC_H_
