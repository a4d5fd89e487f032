#include "tovel_rtc/room/zlm_rtc.h"

#include <strings.h>

#include <cstdio>
#include <map>
#include <utility>

#include <json/json.h>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/async_http_request.h"
#include "tovel_rtc/janus/url.h"
#include "tovel_rtc/room/global_render.h"
#include "tovel_rtc/room/janus_plugin_handler.h"
#include "webrtc/api/jsep.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"

namespace tovel_rtc {

// ---------------------------------------------------------------------------
// Addresses

bool ParseRtcUrl(ZlmAddress& out, const std::string& url) {
  std::string rest = url;
  size_t n = url.find("://");
  if (n != std::string::npos) {
    std::string scheme = url.substr(0, n);
    out.secure = strcasecmp(scheme.c_str(), "https") == 0 ||
                 (n > 4 && strcasecmp(scheme.c_str() + n - 4, "rtcs") == 0);
    rest = url.substr(n + 3);
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  size_t second = rest.find('/', slash + 1);
  if (second == std::string::npos) return false;
  out.host = rest.substr(0, slash);
  out.app = rest.substr(slash + 1, second - slash - 1);
  size_t query = rest.find('?', second + 1);
  out.stream = rest.substr(second + 1, query == std::string::npos ? std::string::npos : query - second - 1);
  return true;
}

std::string ApiUrl(const ZlmAddress& a, const char* kind) {
  char buf[256];
  const char* scheme = a.secure ? "https" : "http";
  if (a.srs)
    snprintf(buf, sizeof(buf), "%s://%s/rtc/v1/%s/", scheme, a.host.c_str(), kind);
  else
    snprintf(buf, sizeof(buf), "%s://%s/index/api/webrtc?app=%s&stream=%s&type=%s", scheme, a.host.c_str(),
             a.app.c_str(), a.stream.c_str(), kind);
  return buf;
}

std::string StreamUrl(const ZlmAddress& a) {
  if (!a.srs) return std::string();
  char buf[256];
  snprintf(buf, sizeof(buf), "webrtc://%s/%s/%s", a.host.c_str(), a.app.c_str(), a.stream.c_str());
  return buf;
}

void StripRedLine(std::string& sdp) {
  size_t at = sdp.find("red");
  if (at == std::string::npos) return;
  size_t begin = sdp.rfind('\n', at);
  if (begin == std::string::npos) begin = 0;
  size_t end = sdp.find('\n', at);
  sdp.erase(begin, end == std::string::npos ? std::string::npos : end - begin);
}

ZlmAnswer ReadZlmAnswer(int status, const Json::Value& response, bool srs) {
  ZlmAnswer answer;
  answer.code = status;
  if (!response.isObject()) return answer;
  const Json::Value& code = response["code"];
  if (code.isInt()) answer.code = code.asInt();
  const Json::Value& session = response[srs ? "sessionid" : "id"];
  if (session.isString()) answer.session = session.asString();
  const Json::Value& type = response["type"];
  if (type.isString()) answer.type = type.asString();
  const Json::Value& sdp = response["sdp"];
  if (sdp.isString()) answer.sdp = sdp.asString();
  return answer;
}

// ---------------------------------------------------------------------------
// Connections

namespace {

ZlmEventCallback g_event = nullptr;
void* g_event_user = nullptr;

const char* const kIceStateNames[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};

void SendEvent(const std::string& id, int code, const std::string& text) {
  if (g_event) g_event(id.c_str(), code, text.c_str(), g_event_user);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class ZlmConnPlugin;

// One POST to the server, run on the signalling thread; the completion gets
// the status and the parsed body (null when it is not JSON or the status is
// not 200).
class MyPostReq : public AsyncHttpRequest {
 public:
  typedef std::function<void(int code, const Json::Value& response)> Completion;
  MyPostReq(rtc::Thread* thread, Completion done) : AsyncHttpRequest("zlmediakit", thread), done_(std::move(done)) {
    SignalWorkDone.connect(this, &MyPostReq::OnDone);
  }
  // Starts a POST of `body` to `url`; false (logged) when the URL is unusable.
  bool Post(const std::string& url, const std::string& body, const std::string& type) {
    ParsedUrl parsed = ParseUrl(url);
    if (parsed.host.empty()) {
      LOG(LS_WARNING) << "zlm request url error:" << url;
      return false;
    }
    const bool secure = parsed.scheme == "https";
    set_host(parsed.host);
    set_port(parsed.port ? parsed.port : secure ? 443 : 80);
    set_secure(secure);
    set_path((parsed.path.empty() ? "/" : parsed.path) + (parsed.query.empty() ? "" : "?" + parsed.query));
    set_method("POST");
    set_body(body, type);
    Start();
    return true;
  }

 private:
  void OnDone(AsyncHttpRequest* request) {
    Json::Value response;
    if (!ParseJsonResponse(request, &response)) response = Json::Value();
    if (done_) done_(status(), response);
    done_ = nullptr;  // drops what the completion holds
  }
  Completion done_;
};

// A media-server connection: a plugin handler of its own kind over the
// handler's peer connection, tracks and render sinks.
class ZlmConnPlugin : public JanusPluginHandler {
 public:
  ZlmConnPlugin(const std::string& id, int kind, const ZlmAddress& address)
      : JanusPluginHandler(nullptr, kPluginZlm), kind_(kind), address_(address), id_(id) {
    displayName_ = id;
    LOG(LS_INFO) << id_ << " init with cmd " << kind_ << " " << StreamUrl(address_) << (address_.srs ? " srs" : "");
  }

  const std::string& id() const { return id_; }
  const ZlmAddress& address() const { return address_; }
  const std::string& session() const { return session_; }

  void Start(const MediaFlags& media) {
    if (!InitializePeerConnection()) {
      LOG(LS_WARNING) << id_ << " create peer_connection error";
      return;
    }
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (kind_ == kZlmPlay) {
      options.offer_to_receive_audio = media.audio ? 1 : 0;
      options.offer_to_receive_video = media.video ? 1 : 0;
    } else if (media.audio || media.video) {
      AddStreams(media.audio, media.video);
    }
    if (pc_) pc_->CreateOffer(this, options);
  }

  void CloseConnection() {
    PostStop();
    OnHangup("ByClose");
  }

  bool SetMedia(const MediaFlags& media) {
    webrtc::MediaStreamInterface* stream = Stream();
    if (!stream) return false;
    auto audio = stream->GetAudioTracks();
    auto video = stream->GetVideoTracks();
    if (!audio.empty()) audio[0]->set_enabled(media.audio);
    if (!video.empty()) video[0]->set_enabled(media.video);
    return true;
  }

  bool GetMedia(MediaFlags* out) {
    webrtc::MediaStreamInterface* stream = Stream();
    if (!stream || !out) return false;
    auto audio = stream->GetAudioTracks();
    auto video = stream->GetVideoTracks();
    out->audio = !audio.empty() && audio[0]->enabled();
    out->video = !video.empty() && video[0]->enabled();
    out->data = false;
    return true;
  }

  // JanusPluginHandler: no gateway, so nothing comes from it.
  void OnAttached(int) override {}
  void OnEvent(const Json::Value&) override {}
  void OnJsep(const Json::Value&) override {}

  std::string GetStreamName(bool local) override {
    if (kind_ != kZlmEcho) return id_;
    return id_ + (local ? "_l" : "_r");
  }

  // The offer, already applied as local description by the handler, goes to
  // the server in one POST.
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    if (desc) desc->ToString(&sdp);
    LOG(LS_INFO) << id_ << " createOffer success, sdp=\n" << sdp;
    PostOffer(sdp);
    return nullptr;
  }

  void OnFailure(const std::string& error) override {
    LOG(LS_WARNING) << id_ << " OnFailure " << error;
    SendEvent(id_, 400, error);
  }

  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    JanusPluginHandler::OnAddStream(stream);
    SendEvent(id_, 201, "OnAddStream");
  }

  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override {
    JanusPluginHandler::OnRemoveStream(stream);
    remoteRender_.reset();
    if (stream && stream == remoteStream_.get()) remoteStream_ = nullptr;
    SendEvent(id_, 201, "OnRemoveStream");
  }

  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    const int s = static_cast<int>(state);
    std::string name = s >= 0 && s < 7 ? kIceStateNames[s] : std::to_string(s);
    LOG(LS_INFO) << id_ << " OnIceConnectionChange " << s << "," << name;
    SendEvent(id_, 401, "iceConnectionChange " + name);
  }

 protected:
  ~ZlmConnPlugin() override = default;

 private:
  webrtc::MediaStreamInterface* Stream() const {
    return localStream_ ? localStream_.get() : remoteStream_.get();
  }

  static rtc::Thread* SignalingThread() {
    rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread();
    return thread ? thread : rtc::Thread::Current();
  }

  void PostOffer(const std::string& sdp) {
    const char* kind = kind_ == kZlmPush ? (address_.srs ? "publish" : "push")
                       : kind_ == kZlmPlay ? "play"
                       : kind_ == kZlmEcho ? "echo"
                                           : nullptr;
    if (!kind) return;
    const std::string url = ApiUrl(address_, kind);
    std::string body = sdp, type = "text/plain";
    if (address_.srs) {
      Json::Value request(Json::objectValue);
      request["streamurl"] = StreamUrl(address_);
      request["api"] = url;
      request["sdp"] = sdp;
      body = CompactJson(request);
      type = "text/json";
    }
    // The request's completion holds the connection until the answer is in.
    rtc::scoped_refptr<ZlmConnPlugin> self(this);
    auto* request =
        new MyPostReq(SignalingThread(), [self](int code, const Json::Value& answer) { self->HandleAnswer(code, answer); });
    if (!request->Post(url, body, type)) SendEvent(id_, 400, "url error:" + url);
    request->Release();  // the transfer holds its own reference
  }

  void PostStop() {
    if (!address_.srs || session_.empty()) return;
    const char* kind = kind_ == kZlmPush ? "unpublish" : kind_ == kZlmPlay ? "unplay" : "";
    const std::string url = ApiUrl(address_, kind);
    Json::Value request(Json::objectValue);
    request["streamurl"] = StreamUrl(address_);
    request["sessionid"] = session_;
    request["api"] = url;
    session_.clear();
    auto* post = new MyPostReq(SignalingThread(), nullptr);
    post->Post(url, CompactJson(request), "text/json");
    post->Release();
  }

  void HandleAnswer(int status, const Json::Value& response) {
    ZlmAnswer answer = ReadZlmAnswer(status, response, address_.srs);
    if (!answer.session.empty()) session_ = answer.session;
    const int code = answer.code;
    const std::string& type = answer.type;
    std::string& sdp = answer.sdp;
    if (sdp.empty()) {
      std::string text = CompactJson(response);
      LOG(LS_WARNING) << id_ << " got resp " << text;
      SendEvent(id_, 400, text);
      return;
    }
    LOG(LS_INFO) << id_ << " got sid " << session_ << ",code " << code << type << " sdp:\n" << sdp;
    StripRedLine(sdp);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(webrtc::CreateSessionDescription(type, sdp, &error));
    if (!desc) {
      LOG(LS_WARNING) << id_ << " CreateSessionDescription error " << error.line << " " << error.description;
      SendEvent(id_, 400, "create answer sdp error");
      return;
    }
    if (!pc_) {
      LOG(LS_WARNING) << id_ << " peer_connection_ closed";
      return;
    }
    pc_->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(id_ + ": SetRemoteDescription"),
                              desc.release());
    remoteSet_ = true;
  }

  const int kind_;
  const ZlmAddress address_;
  const std::string id_;
  std::string session_;
};

// The connections by id; each entry holds one reference.
std::map<std::string, rtc::scoped_refptr<ZlmConnPlugin>>& Connections() {
  static auto* map = new std::map<std::string, rtc::scoped_refptr<ZlmConnPlugin>>();
  return *map;
}

std::optional<std::string> Open(int kind, MediaFlags media, bool srs, const char* id, const char* url) {
  ZlmAddress address;
  address.srs = srs;
  const std::string text = url ? url : "";
  if (!ParseRtcUrl(address, text)) {
    LOG(LS_WARNING) << "url error:" << text;
    return std::nullopt;
  }
  const std::string name = id ? id : address.stream;
  rtc::scoped_refptr<ZlmConnPlugin> conn(new rtc::RefCountedObject<ZlmConnPlugin>(name, kind, address));
  Connections()[name] = conn;  // an old connection of that id is released, not closed
  conn->Start(media);
  return name;
}

ZlmConnPlugin* Find(const char* id) {
  auto it = Connections().find(id ? id : "");
  return it == Connections().end() ? nullptr : it->second.get();
}

}  // namespace

std::optional<std::string> RtcPublish(MediaFlags media, bool srs, const char* id, const char* url) {
  return Open(kZlmPush, media, srs, id, url);
}

std::optional<std::string> RtcSubscribe(MediaFlags media, bool srs, const char* id, const char* url) {
  return Open(kZlmPlay, media, srs, id, url);
}

std::optional<std::string> RtcEcho(MediaFlags media, const char* id, const char* url) {
  return Open(kZlmEcho, media, false, id, url);
}

bool RtcClose(const char* id) {
  auto it = Connections().find(id ? id : "");
  if (it == Connections().end()) {
    LOG(LS_WARNING) << "id " << (id ? id : "") << " not exist";
    return false;
  }
  rtc::scoped_refptr<ZlmConnPlugin> conn = it->second;
  Connections().erase(it);
  conn->CloseConnection();
  return true;
}

bool RtcExist(const char* id) { return Find(id) != nullptr; }

bool RtcSetMedia(MediaFlags media, const char* id) {
  ZlmConnPlugin* conn = Find(id);
  if (!conn) {
    LOG(LS_WARNING) << "id " << (id ? id : "") << " not exist";
    return false;
  }
  return conn->SetMedia(media);
}

bool RtcGetMedia(const char* id, MediaFlags* out) {
  ZlmConnPlugin* conn = Find(id);
  return conn && conn->GetMedia(out);
}

int RtcCloseAll() {
  std::map<std::string, rtc::scoped_refptr<ZlmConnPlugin>> all;
  all.swap(Connections());
  return static_cast<int>(all.size());
}

void SetZlmEventCallback(ZlmEventCallback callback, void* user) {
  g_event = callback;
  g_event_user = user;
}

}  // namespace tovel_rtc
