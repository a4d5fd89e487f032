/*
 * Drives a UPnP media renderer with SOAP requests. Each UpnpRender call builds a SoapAction, whose
 * Send copies the request into a task for Upnp's queue and returns its number, or 0 if the queue
 * refused it. The task posts the request, ParseSoapReply reduces the answer to a code and a map of
 * texts, and these go to Upnp's NotifySoapResult and then to the caller's callback. Callbacks that
 * update the renderer reach it through a weak_ptr, so it has to be owned by a shared_ptr. They
 * share uri_ and speed_ with callers under mutex_.
 */
#include "tovel_rtc/cast/UpnpRender.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tovel_rtc/cast/UpnpServer.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

// Request numbers start at 1 so that 0 always means "nothing was sent".
std::atomic<int> g_request_number{1};

// A renderer's reply is a few hundred bytes; a bigger one is not believed.
constexpr size_t kMaxSoapReply = 256 * 1024;
constexpr int kSoapTimeoutSeconds = 5;

// pugixml offers the text only through a result object, so a temporary one carries the status.
const char* ParseStatusText(pugi::xml_parse_status status) {
  pugi::xml_parse_result r;
  r.status = status;
  const char* text = r.description();
  return text ? text : "Unknown error";
}

// Leading decimal digits (after an optional sign), saturated to int.
bool LeadingInt(const char* p, long long* out) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // At least one digit is required; for an empty text or a lone sign, out is left untouched.
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Clamping after each digit keeps v small enough that the next multiplication cannot overflow,
    // however long the number is.
    if (v > INT_MAX) v = INT_MAX;
  }
  *out = negative ? -v : v;
  return true;
}

}  // namespace

const char* UpnpServiceType(int serviceIndex) {
  switch (serviceIndex) {
    case 0:
      return "urn:schemas-upnp-org:service:AVTransport:1";
    case 1:
      return "urn:schemas-upnp-org:service:RenderingControl:1";
    default:
      return "";
  }
}

// Empty text gives 0, and text with fewer than three colon-separated pieces, such as
// "NOT_IMPLEMENTED", gives -1. "01:02:03" gives 3600 + 120 + 3 = 3723.
float ParseUpnpTime(const char* text) {
  if (!text || !*text) return 0;
  std::vector<std::string> pieces;
  std::string piece;
  for (const char* p = text; *p; ++p) {
    if (*p == ':') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += *p;
    }
  }
  pieces.push_back(piece);
  if (pieces.size() < 3) return -1;
  // A fourth piece counts tenths: "0:01:30:5" is 90.5. A fraction after a dot is ignored, because
  // LeadingInt stops there: "00:01:30.500" is 90.
  static const double kWeights[] = {3600, 60, 1, 0.1};
  double seconds = 0;
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    long long v = 0;
    // A piece without a leading number adds nothing, so "1::5" is 3605.
    if (LeadingInt(pieces[i].c_str(), &v)) seconds += static_cast<double>(v) * kWeights[i];
  }
  return static_cast<float>(seconds);
}

int ParseUpnpInt(const std::string& text, int def) {
  long long v = 0;
  if (!LeadingInt(text.c_str(), &v)) return def;
  return static_cast<int>(v < INT_MIN ? INT_MIN : v);
}

float ParseUpnpFloat(const std::string& text, float def) {
  if (text.empty()) return def;
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  // Falls back to def when no number was read, when it is out of float range, or when it is NaN,
  // the one value unequal to itself.
  if (end == text.c_str() || errno == ERANGE || v != v) return def;
  return v;
}

// A null body means no reply arrived. On success the result maps argument names to their texts; on
// failure it holds "error" and sometimes "detail".
int ParseSoapReply(const std::string* body, int status, const std::string& responseName, SoapResult* result) {
  result->clear();
  if (!body) {
    (*result)["error"] = "without response";
    return kSoapNoResponse;
  }
  // The HTTP status itself becomes the return code. A fault sent with status 500 therefore returns
  // 500 with the raw XML as detail, and the s:Fault branch below handles only faults sent with
  // 200.
  if (status != 200) {
    (*result)["error"] = "status code error";
    if (!body->empty()) (*result)["detail"] = *body;
    return status;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body->data(), body->size());
  if (!parsed) {
    (*result)["error"] = "xml parse error";
    (*result)["detail"] = ParseStatusText(parsed.status);
    return kSoapNotXml;
  }
  // pugixml compares the prefix as plain text, so only replies written with s: match. A missing
  // envelope yields a null node whose child is null too, so one check covers both.
  pugi::xml_node soap_body = doc.child("s:Envelope").child("s:Body");
  if (!soap_body) {
    LOG(LS_INFO) << "soapResp missing body tag";
    (*result)["error"] = "missing body tag";
    return kSoapNoBody;
  }
  if (pugi::xml_node response = soap_body.child(responseName.c_str())) {
    for (pugi::xml_node arg : response.children()) {
      // Comments and stray text between the arguments are not elements and would add entries
      // without a name.
      if (arg.type() != pugi::node_element) continue;
      (*result)[arg.name()] = arg.text().get();
    }
    return kSoapOk;
  }
  if (pugi::xml_node fault = soap_body.child("s:Fault")) {
    (*result)["error"] = fault.child("faultstring").text().get();
    std::string detail;
    // The first child of the detail is printed back to XML, keeping its nested error fields
    // readable; without one the detail is empty.
    if (pugi::xml_node first = fault.child("detail").first_child()) {
      std::ostringstream out;
      first.print(out);
      detail = out.str();
    }
    (*result)["detail"] = detail;
    return kSoapFault;
  }
  (*result)["error"] = "missing fault tag";
  return kSoapFault;
}

SoapAction::SoapAction(const char* action, int serviceIndex) : service_(serviceIndex), action_(action) {
  pugi::xml_node envelope = doc_.append_child("s:Envelope");
  envelope.append_attribute("s:encodingStyle") = "http://schemas.xmlsoap.org/soap/encoding/";
  envelope.append_attribute("xmlns:s") = "http://schemas.xmlsoap.org/soap/envelope/";
  // The node is a handle into doc_, so AddArg can keep appending below it, in call order.
  action_node_ = envelope.append_child("s:Body").append_child(("u:" + action_).c_str());
}

void SoapAction::AddArg(const char* name, const std::string& value) {
  pugi::xml_node arg = action_node_.append_child(name);
  // An empty text child makes the writer emit an opening and a closing tag.
  arg.append_child(pugi::node_pcdata).set_value(value.c_str());
}

std::string SoapAction::Body() {
  // Body may be called more than once; the flag keeps a second xmlns:u attribute out of the
  // envelope.
  if (!namespaced_) {
    doc_.child("s:Envelope").append_attribute("xmlns:u") = UpnpServiceType(service_);
    namespaced_ = true;
  }
  std::ostringstream out;
  doc_.save(out, "\t", pugi::format_default);
  return out.str();
}

// The quotes are part of the value: Play on service 0 gives
// "urn:schemas-upnp-org:service:AVTransport:1#Play", quotes included.
std::string SoapAction::HeaderValue() const {
  char value[256];
  std::snprintf(value, sizeof(value), "\"%s#%s\"", UpnpServiceType(service_), action_.c_str());
  return value;
}

// Everything the task needs is copied out first, since callers build the SoapAction as a local
// that may be gone when the task runs. A null device gives an empty control URL.
int SoapAction::Send(const std::shared_ptr<Device>& device, std::function<void(int, const SoapResult&)> done) {
  const int number = g_request_number.fetch_add(1);
  const std::string response_name = "u:" + action_ + "Response";
  const std::string body = Body();
  const std::string header = HeaderValue();
  const std::string control = device ? device->ControlUrl(service_) : std::string();
  const std::string source = device ? device->sourceHost : std::string();
  Upnp* service = Upnp::getInstance();
  auto task = [service, number, response_name, body, header, control, source, done] {
    SoapResult result;
    std::string host, path;
    SplitUrl(control, &host, &path);
    std::string reply;
    int status = 0;
    bool answered = false;
    // An empty or foreign control URL skips the request. answered then stays false, ParseSoapReply
    // gets null, and the callback still hears kSoapNoResponse.
    if (control.empty()) {
      LOG(LS_WARNING) << "soap " << number << ": the device names no control URL";
    } else if (HttpUrlHost(control) != source) {
      // Control goes only to the host that described the device.
      LOG(LS_WARNING) << "soap " << number << ": control URL " << control << " is not on " << source;
    } else {
      httplib::Client client(host);
      client.set_connection_timeout(kSoapTimeoutSeconds);
      client.set_read_timeout(kSoapTimeoutSeconds);
      client.set_write_timeout(kSoapTimeoutSeconds);
      httplib::Request req;
      req.method = "POST";
      req.path = path.empty() ? "/" : path;
      req.headers = {{"SOAPAction", header}, {"Content-Type", "text/xml"}};
      req.body = body;
      bool too_big = false;
      req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        // Returning false makes httplib abort, so send fails and the partial reply is not parsed.
        // With 262000 bytes held, a chunk of 1000 would pass the limit of 262144 and is refused.
        if (reply.size() + n > kMaxSoapReply) {
          too_big = true;
          return false;
        }
        reply.append(data, n);
        return true;
      };
      httplib::Response res;
      httplib::Error error = httplib::Error::Success;
      if (client.send(req, res, error)) {
        answered = true;
        status = res.status;
        LOG(LS_VERBOSE) << "soap " << number << "< " << status << " " << reply;
      } else if (too_big) {
        LOG(LS_WARNING) << "soap " << number << ": reply larger than " << kMaxSoapReply << " bytes dropped";
      }
    }
    const int code = ParseSoapReply(answered ? &reply : nullptr, status, response_name, &result);
    if (code != 0) {
      LOG(LS_WARNING) << "soapReq" << number << ": " << body << ",resp error " << code << ":" << result["error"]
                      << ", " << result["detail"];
    }
    service->NotifySoapResult(number, code, result);
    if (done) done(code, result);
  };
  LOG(LS_VERBOSE) << "soap " << number << "> " << body;
  // A refused task has used up its number, but the caller gets 0.
  if (!service->QueueTask(std::move(task))) {
    LOG(LS_WARNING) << "skip soap " << number << " without taskQueue " << body;
    return 0;
  }
  return number;
}

namespace {

std::string Message(const SoapResult& result) {
  // The map is const, and operator[] would have to insert a missing key, hence find.
  auto it = result.find("error");
  return it == result.end() ? std::string() : it->second;
}

std::string Get(const SoapResult& result, const char* key) {
  auto it = result.find(key);
  return it == result.end() ? std::string() : it->second;
}

}  // namespace

UpnpRender::UpnpRender(std::shared_ptr<Device> device) : device_(std::move(device)) {}

UpnpRender::~UpnpRender() {
  LOG(LS_INFO) << "UpnpRender::~UpnpRender" << ": ";
  // stop() clears the uri, so a renderer stopped that way gets no second Stop. The request keeps
  // nothing of this object, which is about to vanish.
  if (!uri().empty()) {
    SoapAction action("Stop");
    action.AddArg("InstanceID", "0");
    action.Send(device_, nullptr);
  }
}

float UpnpRender::speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

std::string UpnpRender::uri() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uri_;
}

void UpnpRender::SetSpeed(float speed) {
  std::lock_guard<std::mutex> lock(mutex_);
  speed_ = speed;
}

void UpnpRender::SetUri(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  uri_ = uri;
}

std::string UpnpRender::TimeText(float seconds) {
  // NaN becomes 0 and the range is cut to a billion seconds either way, so the cast is defined and
  // the hours fit an int. 3725.9 gives "01:02:05".
  long long s = seconds != seconds ? 0 : static_cast<long long>(seconds < -1e9f ? -1e9f : seconds > 1e9f ? 1e9f : seconds);
  char text[64];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60),
                static_cast<int>(s % 60));
  return text;
}

// Runs a chain: set the address, ask for the state, and start playback if needed. The callback
// fires at the end of the chain or at the first failure, and not at all if the renderer is
// destroyed between steps. The returned number belongs to the first request only.
int UpnpRender::setAVTransportURI(const std::string& uri, ResultCallback callback) {
  SoapAction action("SetAVTransportURI");
  action.AddArg("InstanceID", "0");
  action.AddArg("CurrentURI", uri);
  action.AddArg("CurrentURIMetaData", "");
  // A weak pointer keeps a pending request from prolonging the renderer's life.
  std::weak_ptr<UpnpRender> weak = weak_from_this();
  return action.Send(device_, [weak, uri, callback](int code, const SoapResult& result) {
    auto self = weak.lock();
    if (!self) return;
    if (code != 0) {
      if (callback) callback(code, Message(result));
      return;
    }
    // Recorded only once the device has accepted it, since a non-empty uri makes the destructor
    // send Stop.
    self->SetUri(uri);
    self->getTransportInfo([weak, callback](int code, TransportInfo info) {
      if (code != 0) {
        if (callback) callback(code, "getTransportInfo error");
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      LOG(LS_INFO) << "state=" << info.state << ", status=" << info.status << ", speed=" << info.speed;
      self->SetSpeed(info.speed);
      // A device in either state has started by itself; any other, such as STOPPED, needs an
      // explicit Play at the speed it reported.
      if (std::strcmp(info.state, "PLAYING") != 0 && std::strcmp(info.state, "TRANSITIONING") != 0) {
        self->play(callback, info.speed);
      } else if (callback) {
        callback(0, "ok");
      }
    });
  });
}

// Speed travels as fixed decimals, so 1 is sent as "1.000000". speed_ changes only if the device
// accepts, while the callback runs even after the renderer is gone.
int UpnpRender::play(ResultCallback callback, float speed) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", speed);
  LOG(LS_INFO) << "UpnpRender::play" << ": " << speed;
  SoapAction action("Play");
  action.AddArg("InstanceID", "0");
  action.AddArg("Speed", text);
  std::weak_ptr<UpnpRender> weak = weak_from_this();
  return action.Send(device_, [weak, speed, callback](int code, const SoapResult& result) {
    if (code == 0) {
      if (auto self = weak.lock()) self->SetSpeed(speed);
    }
    if (callback) callback(code, Message(result));
  });
}

namespace {

// Taking a reference to the caller's local action is enough, because Send copies what outlives the
// call.
int SendPlain(const std::shared_ptr<Device>& device, SoapAction& action, UpnpRender::ResultCallback callback) {
  return action.Send(device, [callback](int code, const SoapResult& result) {
    if (callback) callback(code, Message(result));
  });
}

}  // namespace

int UpnpRender::pause(ResultCallback callback) {
  LOG(LS_INFO) << "UpnpRender::pause" << ": ";
  SoapAction action("Pause");
  action.AddArg("InstanceID", "0");
  return SendPlain(device_, action, std::move(callback));
}

int UpnpRender::stop(ResultCallback callback) {
  // Cleared before the reply and whatever it says, so the destructor does not repeat the Stop.
  SetUri("");
  LOG(LS_INFO) << "UpnpRender::stop" << ": ";
  SoapAction action("Stop");
  action.AddArg("InstanceID", "0");
  return SendPlain(device_, action, std::move(callback));
}

int UpnpRender::seek(float seconds, ResultCallback callback) { return seekToTarget(TimeText(seconds), std::move(callback)); }

int UpnpRender::seekToTarget(const std::string& target, ResultCallback callback) {
  LOG(LS_INFO) << "UpnpRender::seekToTarget" << ": " << target;
  SoapAction action("Seek");
  action.AddArg("InstanceID", "0");
  action.AddArg("Unit", "REL_TIME");
  action.AddArg("Target", target);
  return SendPlain(device_, action, std::move(callback));
}

int UpnpRender::getPositionInfo(PositionCallback callback) {
  SoapAction action("GetPositionInfo");
  action.AddArg("InstanceID", "0");
  std::weak_ptr<UpnpRender> weak = weak_from_this();
  return action.Send(device_, [weak, callback](int code, const SoapResult& result) {
    // Once the renderer is gone the position has no use, so the callback is skipped. On a failed
    // request it does run, with default values and the code.
    if (!weak.lock()) return;
    AVPositionInfo info;
    if (code == 0) {
      // A missing field reads as an empty text and gives 0; a placeholder without colons gives -1.
      info.trackDuration = ParseUpnpTime(Get(result, "TrackDuration").c_str());
      info.absTime = ParseUpnpTime(Get(result, "AbsTime").c_str());
      info.relTime = ParseUpnpTime(Get(result, "RelTime").c_str());
    }
    if (callback) callback(code, info);
  });
}

int UpnpRender::getTransportInfo(TransportCallback callback) {
  SoapAction action("GetTransportInfo");
  action.AddArg("InstanceID", "0");
  return action.Send(device_, [callback](int code, const SoapResult& result) {
    TransportInfo info;
    if (code == 0) {
      // snprintf cuts the text to the array and terminates it, which the strcmp calls in
      // setAVTransportURI rely on.
      std::snprintf(info.state, sizeof(info.state), "%s", Get(result, "CurrentTransportState").c_str());
      std::snprintf(info.status, sizeof(info.status), "%s", Get(result, "CurrentTransportStatus").c_str());
      // A missing or unreadable speed counts as normal speed, which setAVTransportURI may then
      // pass on to play.
      info.speed = ParseUpnpFloat(Get(result, "CurrentSpeed"), 1.0f);
    }
    if (callback) callback(code, info);
  });
}

int UpnpRender::getVolume(VolumeCallback callback) {
  // Volume belongs to RenderingControl, index 1. The index picks the control URL, the namespace
  // and the SOAPAction header together.
  SoapAction action("GetVolume", 1);
  action.AddArg("InstanceID", "0");
  action.AddArg("Channel", "Master");
  return action.Send(device_, [callback](int code, const SoapResult& result) {
    // A failure and a missing value both give 0, so check the code before believing a silent
    // device.
    const int volume = code == 0 ? ParseUpnpInt(Get(result, "CurrentVolume"), 0) : 0;
    if (callback) callback(code, volume);
  });
}

int UpnpRender::setVolume(int volume, ResultCallback callback) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d", volume);
  return setVolumeWith(text, std::move(callback));
}

// The text goes out as given; setVolume only formats its number and comes here.
int UpnpRender::setVolumeWith(const std::string& volume, ResultCallback callback) {
  LOG(LS_INFO) << "UpnpRender::setVolumeWith" << ": " << volume;
  SoapAction action("SetVolume", 1);
  action.AddArg("InstanceID", "0");
  action.AddArg("Channel", "Master");
  action.AddArg("DesiredVolume", volume);
  return SendPlain(device_, action, std::move(callback));
}

}  // namespace tovel_rtc
