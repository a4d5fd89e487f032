#include "tovel_rtc/janus/janus_request.h"

#include <strings.h>

#include <memory>

#include "tovel_rtc/janus/janus_handler_interface.h"
#include "webrtc/base/helpers.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {
namespace {

// Each entry fits the 12-byte fields of the original tables.
const char kRequestVerbs[][12] = {"create", "destroy", "attach", "detach", "message", "trickle", "keepalive"};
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
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 200;  // nesting bound: untrusted input must not exhaust the stack
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  Json::Value value;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &value, &errs);
  } catch (const std::exception& e) {  // the reader throws past its nesting limit
    errs = e.what();
    ok = false;
  }
  if (ok) *out = std::move(value);
  if (errors) *errors = errs;
  return ok;
}

bool JanusIdText(const Json::Value& id, std::string* out) {
  if (id.isUInt64()) {
    *out = std::to_string(id.asUInt64());
    return true;
  }
  if (id.isString()) {
    const std::string s = id.asString();
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    *out = s;
    return true;
  }
  return false;
}

JanusRequest::JanusRequest(int t, JanusPluginHandlerInterface* handler)
    : transaction(JanusRandomId(kJanusTransactionLength)), type(t) {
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
  std::string d = request_name.empty() ? std::string(type >= 0 && type <= kJanusKeepAlive ? JanusRequestVerb(type) : "")
                                       : request_name;
  d += "(";
  if (!handle_id.empty()) d += handle_id + "/";
  d += transaction + ")";
  return d;
}

void JanusRequest::SetBody(const Json::Value& body) {
  if (!body.isNull()) message["body"] = body;
}

}  // namespace tovel_rtc
