// One Janus transaction and the wire vocabulary of the Janus API: request verbs, response
// verbs, plugin names, and the compact JSON text every message is written as.
#pragma once

#include <json/json.h>

#include <string>

#include "webrtc/base/messagequeue.h"
#include "webrtc/base/sigslot.h"

namespace tovel_rtc {

class JanusPluginHandlerInterface;

// Request types, also the index of the verb table.
enum JanusRequestType {
  kJanusCreate = 0,
  kJanusDestroy = 1,
  kJanusAttach = 2,
  kJanusDetach = 3,
  kJanusMessage = 4,
  kJanusTrickle = 5,
  kJanusKeepAlive = 6,
};

// Results carried by JanusRequest::SignalDone.
enum JanusResult {
  kJanusSuccess = 0,    // "success", or an event without "error" in its plugin data
  kJanusAck = 1,        // "ack"; the request stays open
  kJanusError = 2,      // gateway error, or plugin data with "error"
  kJanusNetError = 3,   // network or HTTP failure
  kJanusParseError = 4, // 2xx answer that is not JSON with a "janus" member
};

// The gateway's error code, and the disconnect reason, for a session it no longer knows.
constexpr int kJanusSessionLost = 458;

// Response verbs in table order; the index is what the client dispatches on.
enum JanusResponseVerb {
  kRespUnknown = -1,
  kRespSuccess = 0,
  kRespError,
  kRespEvent,
  kRespAck,
  kRespWebrtcUp,
  kRespMedia,
  kRespHangup,
  kRespDetached,
  kRespTrickle,
};

// "create", "destroy", ... for types 0..6; "" (with a warning) otherwise.
const char* JanusRequestVerb(int type);
// Case-insensitive look-up in the response table; -1 when unknown (with a warning).
int JanusResponseIndex(const std::string& verb);
// "janus.plugin.none" ... "ZlmRtc" for plugin types 0..9; "" otherwise.
const char* JanusPluginName(int plugin_type);
// Compact JSON: no spaces, members in ascending byte order, one line feed at the end.
std::string JanusWriteJson(const Json::Value& value);
// Parses any JSON text; false (and `errors` filled) when it is not JSON.
bool JanusParseJson(const std::string& text, Json::Value* out, std::string* errors = nullptr);
// Reads a gateway id (session or handle): a non-negative JSON integer, or a string of
// decimal digits; false for anything else.
bool JanusIdText(const Json::Value& id, std::string* out);
// Checked readers of gateway data: whatever the type of the value, they never throw.
// The member `name` of an object; null for anything else or when it is absent.
const Json::Value& JanusMember(const Json::Value& v, const char* name);
// A string as it is, an integer (in the 64-bit range) as decimal text; "" for anything else.
std::string JanusText(const Json::Value& v);
// An integer that fits 32 bits; `fallback` for anything else.
int JanusInt(const Json::Value& v, int fallback = 0);

// The alphabet of transactions and long-poll request ids.
extern const char kJanusIdAlphabet[];
constexpr int kJanusTransactionLength = 12;
constexpr int kJanusLongPollIdLength = 16;
std::string JanusRandomId(int length);

// One transaction. The client owns it from StartRequest on.
class JanusRequest {
 public:
  JanusRequest(int type, JanusPluginHandlerInterface* handler = nullptr);
  JanusRequest(JanusPluginHandlerInterface* handler, const std::string& request_name);
  virtual ~JanusRequest();

  // "join(handle/transaction)", "create(transaction)" ...
  std::string Describe() const;
  // Replaces "body" unless the value is null; the body's "request" is the request's name
  // unless the new body names one itself.
  void SetBody(const Json::Value& body);

  std::string transaction;
  int type = kJanusCreate;
  int retries = 0;
  std::string request_name;
  Json::Value message{Json::objectValue};
  sigslot::signal3<int, const Json::Value&, JanusRequest*> SignalDone;
  std::string handle_id;
  JanusPluginHandlerInterface* attach_handler = nullptr;  // not owned; "attach" only
};

// Message data of a disconnect request posted to the client.
class ReasonData : public rtc::MessageData {
 public:
  explicit ReasonData(int r) : reason(r) {}
  int reason;
};

}  // namespace tovel_rtc
