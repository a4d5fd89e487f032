/*
 * Builds the transactions sent to a Janus gateway and translates between its JSON and plain C++
 * values. A request draws a random transaction id and copies its handler's id on construction,
 * then collects its content in one JSON message. In the other direction, response verbs become
 * table indexes, and checked readers take members, ids, text and integers out of a parsed message
 * without throwing.
 */
#include "tovel_rtc/janus/janus_request.h"

#include <strings.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "tovel_rtc/janus/janus_handler_interface.h"
#include "webrtc/base/json.h"
#include "webrtc/base/helpers.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {
namespace {

// Each entry fits the 12-byte fields of the original tables.
const char kRequestVerbs[][12] = {"create", "destroy", "attach", "detach", "message", "trickle", "keepalive"};
// The order has to match JanusResponseVerb, because the position found here is returned as that
// enum's value: "event" at 2 is kRespEvent.
const char kResponseVerbs[][12] = {"success", "error", "event", "ack", "webrtcup",
                                   "media", "hangup", "detached", "trickle"};
const char* const kPluginNames[] = {
    "janus.plugin.none",  "janus.plugin.echotest",  "janus.plugin.audiobridge", "janus.plugin.recordplay",
    "janus.plugin.sip",   "janus.plugin.streaming", "janus.plugin.videocall",   "janus.plugin.videoroom",
    "janus.plugin.voicemail", "ZlmRtc"};

}  // namespace

const char kJanusIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string JanusRandomId(int length) { return rtc::CreateRandomString(length, kJanusIdAlphabet); }

const char* JanusRequestVerb(int type) {
  if (type < 0 || type >= static_cast<int>(sizeof(kRequestVerbs) / sizeof(kRequestVerbs[0]))) {
    LOG(LS_WARNING) << " unknown action type " << type;
    return "";
  }
  return kRequestVerbs[type];
}

int JanusResponseIndex(const std::string& verb) {
  for (size_t i = 0; i < sizeof(kResponseVerbs) / sizeof(kResponseVerbs[0]); ++i) {
    // strcasecmp stops at the first NUL, so the length test refuses a verb such as "ack" followed
    // by a NUL and more bytes.
    if (strcasecmp(verb.c_str(), kResponseVerbs[i]) == 0 && verb.size() == strlen(kResponseVerbs[i]))
      return static_cast<int>(i);
  }
  LOG(LS_WARNING) << " unknown action resp " << verb;
  return kRespUnknown;
}

const char* JanusPluginName(int plugin_type) {
  if (plugin_type < 0 || plugin_type >= static_cast<int>(sizeof(kPluginNames) / sizeof(kPluginNames[0])))
    return "";
  return kPluginNames[plugin_type];
}

std::string JanusWriteJson(const Json::Value& value) {
  // jsoncpp keeps object members in a sorted map, so they come out in byte order.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["enableYAMLCompatibility"] = false;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

bool JanusParseJson(const std::string& text, Json::Value* out, std::string* errors) {
  return rtc::ParseJson(text, out, errors, "gateway message");
}

bool JanusIdText(const Json::Value& id, std::string* out) {
  if (id.isUInt64()) {
    *out = std::to_string(id.asUInt64());
    return true;
  }
  if (id.isString()) {
    const std::string s = id.asString();
    // The largest 64-bit value, 18446744073709551615, has twenty digits, so longer text is refused
    // before it is parsed.
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    // Twenty digits may still be beyond 64 bits.
    uint64_t value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    if (r.ec != std::errc()) return false;
    *out = s;
    return true;
  }
  return false;
}

// The result refers into v, or to a shared null when nothing is found, so v has to outlive it.
const Json::Value& JanusMember(const Json::Value& v, const char* name) {
  static const Json::Value kNull;
  if (!v.isObject() || !name) return kNull;
  const Json::Value* m = v.find(name, name + strlen(name));
  return m ? *m : kNull;
}

std::string JanusText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  // A double is never an id: one beyond 64 bits has lost its digits already.
  if (v.type() == Json::realValue) return std::string();
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  return std::string();
}

int JanusInt(const Json::Value& v, int fallback) {
  // jsoncpp's isInt also accepts a double with a whole value; the type test sends 7.0 to the
  // fallback.
  return v.type() != Json::realValue && v.isInt() ? v.asInt() : fallback;
}

JanusRequest::JanusRequest(int t, JanusPluginHandlerInterface* handler)
    : transaction(JanusRandomId(kJanusTransactionLength)), type(t) {
  // The id is copied once, so a request built before its handler is attached keeps an empty
  // handle_id unless it is set later.
  if (handler) handle_id = handler->GetHandleId();
}

JanusRequest::JanusRequest(JanusPluginHandlerInterface* handler, const std::string& name)
    : JanusRequest(kJanusMessage, handler) {
  if (!name.empty()) {
    request_name = name;
    message["body"]["request"] = name;
  }
}

JanusRequest::~JanusRequest() = default;

std::string JanusRequest::Describe() const {
  // The range test keeps an unknown type from logging a warning here; its name is just left empty.
  std::string d = request_name.empty() ? std::string(type >= 0 && type <= kJanusKeepAlive ? JanusRequestVerb(type) : "")
                                       : request_name;
  d += "(";
  if (!handle_id.empty()) d += handle_id + "/";
  d += transaction + ")";
  return d;
}

void JanusRequest::SetBody(const Json::Value& body) {
  if (body.isNull()) return;
  // jsoncpp copies the value, so the caller's body stays unchanged when the name is added below.
  // For a request named "join", {"room":5} gains "request":"join", while {"request":"leave"} stays
  // as it is.
  message["body"] = body;
  // The request's own name goes with every body that does not name another request.
  if (!request_name.empty() && body.isObject() && !body.isMember("request")) message["body"]["request"] = request_name;
}

}  // namespace tovel_rtc
