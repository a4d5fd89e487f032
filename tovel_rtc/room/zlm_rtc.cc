/*
 * Publishes, plays or echoes a WebRTC stream against a media server that takes the offer in an
 * HTTP POST and returns the answer in the response. Open parses the address, registers a
 * connection under its id and starts it; the local offer then goes through PostOffer, and
 * HandleAnswer checks the reply and hands it to the peer connection. Two connection classes share
 * this exchange through ZlmConn and differ in who owns the peer connection and tracks. Progress
 * and failures reach the program through one event callback. The connection map has no lock, so
 * calls that use it must not overlap.
 */
#include "tovel_rtc/room/zlm_rtc.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <utility>

#include <json/json.h>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/async_http_request.h"
#include "tovel_rtc/janus/log_mask.h"
#include "tovel_rtc/janus/url.h"
#include "tovel_rtc/room/global_render.h"
#include "tovel_rtc/room/janus_plugin_echotest_handler.h"
#include "tovel_rtc/room/janus_plugin_handler.h"
#include "tovel_rtc/room/remote_description_check.h"
#include "webrtc/api/jsep.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {

// ---------------------------------------------------------------------------
// Addresses

bool ParseRtcUrl(ZlmAddress& out, const std::string& url) {
  std::string rest = url;
  size_t n = url.find("://");
  if (n != std::string::npos) {
    std::string scheme = url.substr(0, n);
    // Without a scheme this is not reached and out.secure keeps the caller's value. The suffix
    // test makes "webrtcs" secure by its last four letters.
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
  // The search starts after the second slash, so the cut affects only the stream name.
  size_t query = rest.find('?', second + 1);
  out.stream = rest.substr(second + 1, query == std::string::npos ? std::string::npos : query - second - 1);
  return true;
}

namespace {

// A query value: a name with '&', '=', '#' or spaces must not change the
// request's other parameters.
std::string QueryEscape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return std::string();
  // The buffer belongs to curl and has to go back through curl_free, so the text is copied out
  // first. "a&b" becomes "a%26b".
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace

std::string ApiUrl(const ZlmAddress& a, const char* kind) {
  char buf[256];
  const char* scheme = a.secure ? "https" : "http";
  if (a.srs)
    snprintf(buf, sizeof(buf), "%s://%s/rtc/v1/%s/", scheme, a.host.c_str(), kind);
  else
    snprintf(buf, sizeof(buf), "%s://%s/index/api/webrtc?app=%s&stream=%s&type=%s", scheme, a.host.c_str(),
             QueryEscape(a.app).c_str(), QueryEscape(a.stream).c_str(), kind);
  return buf;
}

std::string StreamUrl(const ZlmAddress& a) {
  if (!a.srs) return std::string();
  char buf[256];
  snprintf(buf, sizeof(buf), "webrtc://%s/%s/%s", a.host.c_str(), a.app.c_str(), a.stream.c_str());
  return buf;
}

// Removes the first rtpmap line that maps a payload number to the red codec, such as "a=rtpmap:63
// red/48000/2", and then stops. Text without such a line is left as it was.
void StripRedLine(std::string& sdp) {
  static const char kRtpmap[] = "a=rtpmap:";
  for (size_t begin = 0; begin < sdp.size();) {
    size_t end = sdp.find('\n', begin);
    // One past the newline, or the end of the text when the last line has none, so that the loop
    // ends in both cases.
    const size_t next = end == std::string::npos ? sdp.size() : end + 1;
    if (sdp.compare(begin, sizeof(kRtpmap) - 1, kRtpmap) == 0) {
      size_t at = begin + sizeof(kRtpmap) - 1;
      const size_t digits = at;
      while (at < next && sdp[at] >= '0' && sdp[at] <= '9') ++at;
      // At least one digit is needed, and at + 5 <= next keeps the blank and the four letters of
      // "red/" inside this line. The slash keeps codecs whose names merely begin with "red" from
      // matching.
      if (at > digits && at + 5 <= next && sdp[at] == ' ' && strncasecmp(sdp.c_str() + at + 1, "red/", 4) == 0) {
        sdp.erase(begin, next - begin);
        return;
      }
    }
    begin = next;
  }
}

// Members of the wrong JSON type are ignored, so a malformed reply cannot make jsoncpp throw here.
// The HTTP status serves as the code until the body supplies an integer one; a body that is no
// object yields the status alone.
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
// Atomic, so the reader may be set on one thread while another creates a connection.
std::atomic<ZlmConfigReader> g_config_reader{nullptr};
// Null means that connections use the device layer's factory; otherwise it points to the reference
// kept by SetZlmPeerConnectionFactory.
rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>* g_factory = nullptr;

constexpr int kLocalDescriptionWaitMs = 10000;

// The position in each of these tables is the numeric value of the WebRTC state, so the order must
// follow the enums.
const char* const kIceStateNames[] = {"new", "checking", "connected", "completed", "failed", "disconnected", "closed"};
const char* const kSignalingStateNames[] = {"stable", "haveLocalOffer", "haveLocalPrAnswer", "haveRemoteOffer",
                                            "haveRemotePrAnswer", "closed"};
const char* const kGatheringStateNames[] = {"new", "gathering", "complete"};

// A value outside the table is shown as its number: with the seven ICE names, 2 gives "connected"
// and 7 gives "7".
template <size_t N>
std::string StateName(const char* const (&names)[N], int state) {
  return state >= 0 && static_cast<size_t>(state) < N ? names[state] : std::to_string(state);
}

// Code 400 reports a failure, 401 an ICE state change and 201 a stream added or removed. The text
// may be a temporary, so a callback that wants to keep it must copy it.
void SendEvent(const std::string& id, int code, const std::string& text) {
  if (g_event) g_event(id.c_str(), code, text.c_str(), g_event_user);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line, which suits both request
  // bodies and event texts.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

rtc::Thread* SignalingThread() {
  rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread();
  // Falls back to the calling thread when the device layer has no signalling thread yet.
  return thread ? thread : rtc::Thread::Current();
}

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
    // Nothing has been started at this point, so the completion will not run; the caller has to
    // report the failure itself, as PostOffer does.
    if (parsed.host.empty()) {
      LOG(LS_WARNING) << "zlm request url error:" << url;
      return false;
    }
    const bool secure = parsed.scheme == "https";
    set_host(parsed.host);
    // An explicit port wins; without one, https uses 443 and http uses 80.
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
    // The completion made by PostOffer holds a reference to the connection. Clearing it here lets
    // the connection go even if the request object lives on for a while.
    done_ = nullptr;  // drops what the completion holds
  }
  Completion done_;
};

// A player's offer asks for the media it plays.
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions ReceiveOptions(const MediaFlags& media) {
  // Explicit zeros are set for media that is not wanted, so the offer does not depend on the
  // option defaults.
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_audio = media.audio ? 1 : 0;
  options.offer_to_receive_video = media.video ? 1 : 0;
  return options;
}

// Enabled state of a stream's first audio and video track.
bool SetStreamMedia(webrtc::MediaStreamInterface* stream, const MediaFlags& media) {
  if (!stream) return false;
  auto audio = stream->GetAudioTracks();
  auto video = stream->GetVideoTracks();
  if (!audio.empty()) audio[0]->set_enabled(media.audio);
  if (!video.empty()) video[0]->set_enabled(media.video);
  return true;
}

bool GetStreamMedia(webrtc::MediaStreamInterface* stream, MediaFlags* out) {
  if (!stream || !out) return false;
  auto audio = stream->GetAudioTracks();
  auto video = stream->GetVideoTracks();
  // A missing track reads as off, the same as a disabled one.
  out->audio = !audio.empty() && audio[0]->enabled();
  out->video = !video.empty() && video[0]->enabled();
  out->data = false;
  return true;
}

// What both forms of a connection share: the kind, the address, the id, the
// server's session, the offer and stop requests and the reading of the answer.
class ZlmConn : public rtc::RefCountInterface {
 public:
  virtual void Start(const MediaFlags* media) = 0;
  virtual void Close() = 0;
  // The pointer is valid only as long as the connection lives; Open returns a copy for that
  // reason.
  const char* Id() const { return id_.c_str(); }
  virtual bool SetMedia(const MediaFlags* media) = 0;
  virtual bool GetMedia(MediaFlags* out) = 0;

 protected:
  ZlmConn(int kind, const ZlmAddress& address, const std::string& id) : kind_(kind), address_(address), id_(id) {
    LOG(LS_INFO) << id_ << " init with cmd " << kind_ << " " << StreamUrl(address_) << (address_.srs ? " srs" : "");
  }
  ~ZlmConn() override = default;

  // Applies the server's answer; false when the peer connection is gone.
  virtual bool ApplyAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) = 0;

  // Stream names of the render sinks: the id, and for echo "_l"/"_r" after it.
  std::string StreamName(bool local) const {
    // An echo shows the local and the remote picture at once, so the two sinks need different
    // names. With id "a" they are "a_l" and "a_r", while push and play use "a".
    if (kind_ != kZlmEcho) return id_;
    return id_ + (local ? "_l" : "_r");
  }

  void OfferFailed(const std::string& error) {
    LOG(LS_WARNING) << id_ << " OnFailure " << error;
    SendEvent(id_, 400, error);
  }

  void IceChanged(webrtc::PeerConnectionInterface::IceConnectionState state) {
    const std::string name = StateName(kIceStateNames, static_cast<int>(state));
    LOG(LS_INFO) << id_ << " OnIceConnectionChange " << static_cast<int>(state) << "," << name;
    SendEvent(id_, 401, "iceConnectionChange " + name);
  }

  // Sends the local offer to the server. The reply comes back later through HandleAnswer, possibly
  // after the connection was closed. A plain server gets the bare SDP as text, an SRS server a
  // JSON object with the stream address, the API address and the SDP.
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
    rtc::scoped_refptr<ZlmConn> self(this);
    auto* request =
        new MyPostReq(SignalingThread(), [self](int code, const Json::Value& answer) { self->HandleAnswer(code, answer); });
    if (!request->Post(url, body, type)) SendEvent(id_, 400, "url error:" + url);
    request->Release();  // the transfer holds its own reference
  }

  // Tells an SRS server that the session ends (ZLMediaKit needs nothing).
  void PostStop() {
    // The session id comes with the server's answer. Without it there is nothing to end, so
    // closing before an answer sends no request.
    if (!address_.srs || session_.empty()) return;
    const char* kind = kind_ == kZlmPush ? "unpublish" : kind_ == kZlmPlay ? "unplay" : "";
    const std::string url = ApiUrl(address_, kind);
    Json::Value request(Json::objectValue);
    request["streamurl"] = StreamUrl(address_);
    request["sessionid"] = session_;
    request["api"] = url;
    // Cleared before sending so that a second call does nothing: the standalone form gets here
    // from Close and again from its destructor.
    session_.clear();
    // No completion is given, and so no reference to the connection is taken. That matters because
    // this can run inside a destructor, where a new reference could no longer keep the object
    // alive.
    auto* post = new MyPostReq(SignalingThread(), nullptr);
    post->Post(url, CompactJson(request), "text/json");
    post->Release();
  }

  void HandleAnswer(int status, const Json::Value& response) {
    ZlmAnswer answer = ReadZlmAnswer(status, response, address_.srs);
    // Stored before the SDP is examined, so a session the server has opened can still be ended by
    // PostStop when its answer is refused below.
    if (!answer.session.empty()) session_ = answer.session;
    std::string& sdp = answer.sdp;
    // A reply without SDP is taken as a failure, and the event carries the whole body as JSON. A
    // reply that could not be parsed arrives as a null value and is reported as "null".
    if (sdp.empty()) {
      std::string text = CompactJson(response);
      LOG(LS_WARNING) << id_ << " got resp " << MaskLogSecrets(text);
      SendEvent(id_, 400, text);
      return;
    }
    LOG(LS_INFO) << id_ << " got sid " << session_ << ",code " << answer.code << answer.type << " sdp:\n"
                 << MaskLogSecrets(sdp);
    // Done before parsing and checking, so both work on the same text that makes up the final
    // description.
    StripRedLine(sdp);
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(webrtc::CreateSessionDescription(answer.type, sdp, &error));
    if (!desc) {
      LOG(LS_WARNING) << id_ << " CreateSessionDescription error " << error.line << " " << error.description;
      SendEvent(id_, 400, "create answer sdp error");
      return;
    }
    // The server's answer is from outside as well: the media engine never sees one of a shape
    // it does not expect.
    std::string why;
    // OffererRules takes answers only, so a reply whose type is "offer" ends here although it
    // parsed.
    if (!CheckRemoteDescription(answer.type, sdp, OffererRules(), &why)) {
      LOG(LS_WARNING) << id_ << " refused the server's answer: " << why;
      SendEvent(id_, 400, "refused answer sdp: " + why);
      return;
    }
    ApplyAnswer(std::move(desc));
  }

  const int kind_;
  const ZlmAddress address_;
  const std::string id_;
  std::string session_;
};

// ---------------------------------------------------------------------------
// The standalone form: a peer connection of its own.

// Keeps the outcome of one SetLocalDescription: "" on success, else the error.
class MySetSdpObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  // May be called once per observer, since a promise gives out its future only once. For the same
  // reason each SetLocalDescription needs an observer of its own.
  std::future<std::string> result() { return promise_.get_future(); }
  void OnSuccess() override { promise_.set_value(std::string()); }
  void OnFailure(const std::string& error) override { promise_.set_value(error.empty() ? "failed" : error); }

 protected:
  ~MySetSdpObserver() override = default;

 private:
  std::promise<std::string> promise_;
};

// stream_ is the local stream when one was made for push or echo, and otherwise the first stream
// the server adds. SetMedia and GetMedia act on it, so for a publisher they switch what is sent
// and for a player what is heard and seen.
class ZlmConnection : public webrtc::PeerConnectionObserver,
                      public webrtc::CreateSessionDescriptionObserver,
                      public ZlmConn {
 public:
  ZlmConnection(const std::string& id, int kind, const ZlmAddress& address) : ZlmConn(kind, address, id) {}

  // One count for both reference-counted bases.
  int AddRef() const override = 0;
  int Release() const override = 0;

  void Start(const MediaFlags* media) override {
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory =
        g_factory ? *g_factory : JanusDevice::GetInstance()->GetPeerConnectionFactory();
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    // The peer connection keeps a plain pointer to this observer, not a reference, so CloseNow has
    // to close it before the object goes away.
    if (factory) pc_ = factory->CreatePeerConnection(config, nullptr, nullptr, nullptr, this);
    if (!pc_) {
      LOG(LS_WARNING) << id_ << " create peer_connection error";
      return;
    }
    const MediaFlags none;
    if (!media) media = &none;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    // A player has no local stream and shapes its offer by the receive options. Push and echo keep
    // the default options and shape it by the tracks added below.
    if (kind_ == kZlmPlay) {
      options = ReceiveOptions(*media);
    } else if (media->audio || media->video) {
      const std::string name = StreamName(true);
      LOG(LS_INFO) << id_ << " create localstream " << name;
      MakeLocalStream(&stream_, id_.c_str(), media->audio, media->video);
      if (stream_) {
        auto video = stream_->GetVideoTracks();
        if (!video.empty()) {
          local_render_ = std::make_unique<GlobalRender>();
          local_render_->SetTrack(video[0].get(), name);
        }
        pc_->AddStream(stream_.get());
      }
    }
    // The outcome arrives in OnSuccess or OnFailure of this object.
    pc_->CreateOffer(this, options);
  }

  void Close() override { CloseNow(); }

  bool SetMedia(const MediaFlags* media) override { return media && SetStreamMedia(stream_.get(), *media); }
  bool GetMedia(MediaFlags* out) override { return GetStreamMedia(stream_.get(), out); }

  // CreateSessionDescriptionObserver: the offer becomes the local
  // description before it goes to the server.
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The callback hands over ownership, so the description is wrapped at once and freed on the
    // early return too.
    std::unique_ptr<webrtc::SessionDescriptionInterface> offer(desc);
    if (!offer || !pc_) return;
    std::string sdp;
    // The text is taken now because SetLocalDescription receives ownership of the description
    // further down.
    offer->ToString(&sdp);
    LOG(LS_INFO) << id_ << " createOffer success, sdp=\n" << MaskLogSecrets(sdp);
    rtc::scoped_refptr<ZlmConnection> self(this);  // a close while waiting must not free us
    rtc::scoped_refptr<MySetSdpObserver> observer(new rtc::RefCountedObject<MySetSdpObserver>());
    std::future<std::string> result = observer->result();
    pc_->SetLocalDescription(observer.get(), offer.release());
    // The result comes through this thread's messages. A peer connection
    // that never answers must not hold the thread for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLocalDescriptionWaitMs);
    rtc::Thread* current = rtc::Thread::Current();
    // A zero wait only polls. Blocking here would keep this thread from delivering the very
    // message that fulfils the promise, so ProcessMessages runs the queue in slices of 10 ms.
    // Those messages may also close the connection, hence the test of pc_ in each round.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (!pc_) return;  // closed meanwhile
      if (std::chrono::steady_clock::now() >= deadline) {
        LOG(LS_WARNING) << id_ << " SetLocalDescription gave no result in " << kLocalDescriptionWaitMs / 1000 << " s";
        SendEvent(id_, 400, "set local description timeout");
        return;
      }
      if (current)
        current->ProcessMessages(10);
      else
        result.wait_for(std::chrono::milliseconds(10));
    }
    const std::string error = result.get();
    if (!error.empty()) LOG(LS_WARNING) << id_ << " SetLocalDescription " << error;
    // The last slice of messages may have delivered the result and a close together, in which case
    // the loop ended without seeing that pc_ was gone.
    if (!pc_) return;
    PostOffer(sdp);
  }
  void OnFailure(const std::string& error) override { OfferFailed(error); }

  // PeerConnectionObserver
  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    if (!stream) return;
    LOG(LS_INFO) << id_ << " OnAddStream " << stream->label();
    // A local stream keeps its place, so in an echo the media switches stay with what is sent.
    if (!stream_) stream_ = stream;
    auto video = stream->GetVideoTracks();
    remote_render_.reset();  // the old sink leaves its track before the new one takes the name
    remote_render_ = std::make_unique<GlobalRender>();
    remote_render_->SetTrack(video.empty() ? nullptr : video[0].get(), StreamName(false));
    SendEvent(id_, 201, "OnAddStream");
  }
  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override {
    LOG(LS_INFO) << id_ << " OnRemoveStream " << (stream ? stream->label() : std::string());
    remote_render_.reset();
    // Compared by identity, so removing a remote stream does not drop the local one.
    if (stream && stream == stream_.get()) stream_ = nullptr;
    SendEvent(id_, 201, "OnRemoveStream");
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override { IceChanged(state); }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override {
    LOG(LS_INFO) << id_ << " OnSignalingChange " << static_cast<int>(state) << ","
                 << StateName(kSignalingStateNames, static_cast<int>(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    LOG(LS_INFO) << id_ << " OnIceGatheringChange " << StateName(kGatheringStateNames, static_cast<int>(state));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string text;
    if (candidate) candidate->ToString(&text);
    LOG(LS_INFO) << id_ << " OnIceCandidate " << text;
  }
  void OnIceConnectionReceivingChange(bool receiving) override {
    LOG(LS_INFO) << id_ << " OnIceConnectionReceivingChange " << receiving;
  }
  void OnDataChannel(webrtc::DataChannelInterface*) override { LOG(LS_INFO) << id_ << " OnDataChannel"; }
  void OnRenegotiationNeeded() override { LOG(LS_INFO) << id_ << " OnRenegotiationNeeded"; }

 protected:
  ~ZlmConnection() override { CloseNow(); }

 private:
  bool ApplyAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) override {
    // The pending request keeps this object alive after RtcClose, so an answer can arrive when the
    // peer connection is already gone.
    if (!pc_) {
      LOG(LS_WARNING) << id_ << " pc closed";
      return false;
    }
    pc_->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(id_ + ": SetRemoteDescription"),
                              answer.release());
    return true;
  }

  // Shared by Close and the destructor, and harmless when repeated: the session, the sinks and pc_
  // are empty after the first run. The render sinks go before the peer connection is closed, and a
  // null pc_ tells OnSuccess and ApplyAnswer to stop.
  void CloseNow() {
    PostStop();
    stream_ = nullptr;
    local_render_.reset();
    remote_render_.reset();
    if (pc_) {
      LOG(LS_INFO) << id_ << " closePC";
      pc_->Close();
      pc_ = nullptr;
    }
  }

  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::unique_ptr<GlobalRender> local_render_;
  std::unique_ptr<GlobalRender> remote_render_;
};

// ---------------------------------------------------------------------------
// The plugin form: a plugin handler of its own kind over the handler's peer
// connection, tracks and render sinks.

class ZlmConnPlugin : public JanusPluginHandler, public ZlmConn {
 public:
  ZlmConnPlugin(const std::string& id, int kind, const ZlmAddress& address)
      : JanusPluginHandler(nullptr, kPluginZlm), ZlmConn(kind, address, id) {
    displayName_ = id;
  }

  // Both bases declare the counting methods. They stay pure here so that rtc::RefCountedObject,
  // wrapped around the class in CreateZlmConn, supplies a single counter for both.
  int AddRef() const override = 0;
  int Release() const override = 0;

  void Start(const MediaFlags* media) override {
    if (!InitializePeerConnection()) {
      LOG(LS_WARNING) << id_ << " create peer_connection error";
      return;
    }
    const MediaFlags none;
    if (!media) media = &none;
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (kind_ == kZlmPlay) {
      options = ReceiveOptions(*media);
    } else if (media->audio || media->video) {
      AddStreams(media->audio, media->video);
    }
    if (pc_) pc_->CreateOffer(this, options);
  }

  void Close() override {
    // The stop request goes out first, while the session is still known, and then the handler
    // takes down its own side.
    PostStop();
    OnHangup("ByClose");
  }

  bool SetMedia(const MediaFlags* media) override { return media && SetStreamMedia(Stream(), *media); }
  bool GetMedia(MediaFlags* out) override { return GetStreamMedia(Stream(), out); }

  // JanusPluginHandler: no gateway, so nothing comes from it.
  void OnAttached(int) override {}
  void OnEvent(const Json::Value&) override {}
  void OnJsep(const Json::Value&) override {}

  std::string GetStreamName(bool local) override { return StreamName(local); }

  // The offer, applied as local description by the handler, goes to the
  // server in one POST.
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    if (desc) desc->ToString(&sdp);
    LOG(LS_INFO) << id_ << " createOffer success, sdp=\n" << MaskLogSecrets(sdp);
    PostOffer(sdp);
    // There is no gateway request to return, because the offer went out over HTTP.
    return nullptr;
  }

  void OnFailure(const std::string& error) override { OfferFailed(error); }

  void OnAddStream(webrtc::MediaStreamInterface* stream) override {
    // The handler sets up its stream and sink first, so the event callback finds them in place.
    JanusPluginHandler::OnAddStream(stream);
    SendEvent(id_, 201, "OnAddStream");
  }

  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override {
    JanusPluginHandler::OnRemoveStream(stream);
    remoteRender_.reset();
    if (stream && stream == remoteStream_.get()) remoteStream_ = nullptr;
    SendEvent(id_, 201, "OnRemoveStream");
  }

  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override { IceChanged(state); }

 protected:
  ~ZlmConnPlugin() override = default;

 private:
  // The local stream comes first, so the media switches act on what is sent whenever something is
  // sent, and on the received stream otherwise.
  webrtc::MediaStreamInterface* Stream() const { return localStream_ ? localStream_.get() : remoteStream_.get(); }

  bool ApplyAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer) override {
    if (!pc_) {
      LOG(LS_WARNING) << id_ << " peer_connection_ closed";
      return false;
    }
    pc_->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(id_ + ": SetRemoteDescription"),
                              answer.release());
    remoteSet_ = true;
    return true;
  }
};

// config.ini [ZlmRtc] Mode (default 1): not 0 the standalone form, 0 the plugin form.
rtc::scoped_refptr<ZlmConn> CreateZlmConn(const std::string& id, int kind, const ZlmAddress& address) {
  // Read once into a local, so the null test and the call use the same function even if another
  // thread replaces it.
  ZlmConfigReader reader = g_config_reader.load();
  const int mode = reader ? reader("ZlmRtc", "Mode", 1) : 1;
  if (mode != 0) return rtc::scoped_refptr<ZlmConn>(new rtc::RefCountedObject<ZlmConnection>(id, kind, address));
  return rtc::scoped_refptr<ZlmConn>(new rtc::RefCountedObject<ZlmConnPlugin>(id, kind, address));
}

// The connections by id; each entry holds one reference.
std::map<std::string, rtc::scoped_refptr<ZlmConn>>& Connections() {
  // Allocated once and not freed, so no connection is torn down by static destructors at exit,
  // when the threads it needs may be gone.
  static auto* map = new std::map<std::string, rtc::scoped_refptr<ZlmConn>>();
  return *map;
}

std::optional<std::string> Open(int kind, MediaFlags media, bool srs, const char* id, const char* url) {
  ZlmAddress address;
  address.srs = srs;
  const std::string text = url ? url : "";
  // Parsing comes before the map is touched, so an unusable address leaves an existing connection
  // of that id as it is.
  if (!ParseRtcUrl(address, text)) {
    LOG(LS_WARNING) << "url error:" << text;
    return std::nullopt;
  }
  const std::string name = id ? id : address.stream;
  rtc::scoped_refptr<ZlmConn> conn = CreateZlmConn(name, kind, address);
  Connections()[name] = conn;  // an old connection of that id is released, not closed
  // Started after it is registered, so an event callback that runs during the start can already
  // find the id. The returned id says that the entry exists, not that media flows; the outcome
  // follows in events.
  conn->Start(&media);
  return std::string(conn->Id());
}

// The pointer is borrowed from the map and is good only until the entry is replaced or removed. A
// null id is looked up as "".
ZlmConn* Find(const char* id) {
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
  // Echo has no SRS form, so the flag is fixed to false.
  return Open(kZlmEcho, media, false, id, url);
}

bool RtcClose(const char* id) {
  auto it = Connections().find(id ? id : "");
  if (it == Connections().end()) {
    LOG(LS_WARNING) << "id " << (id ? id : "") << " not exist";
    return false;
  }
  // This reference keeps the connection alive once the entry is erased. Erasing before Close means
  // that a callback running during the close no longer finds the id.
  rtc::scoped_refptr<ZlmConn> conn = it->second;
  Connections().erase(it);
  conn->Close();
  return true;
}

bool RtcExist(const char* id) { return Find(id) != nullptr; }

bool RtcSetMedia(MediaFlags media, const char* id) {
  ZlmConn* conn = Find(id);
  if (!conn) {
    LOG(LS_WARNING) << "id " << (id ? id : "") << " not exist";
    return false;
  }
  return conn->SetMedia(&media);
}

bool RtcGetMedia(const char* id, MediaFlags* out) {
  ZlmConn* conn = Find(id);
  // False for an unknown id, a null out or a connection that has no stream yet. The data flag is
  // reported as false.
  return conn && conn->GetMedia(out);
}

int RtcCloseAll() {
  std::map<std::string, rtc::scoped_refptr<ZlmConn>> all;
  // Swapping empties the shared map before any connection is released, so code run by a destructor
  // sees no entries. The count is taken before the local map goes out of scope and drops its
  // references; a standalone connection closes itself in its destructor once the last one is gone.
  all.swap(Connections());
  return static_cast<int>(all.size());
}

void SetZlmEventCallback(ZlmEventCallback callback, void* user) {
  // A null callback turns events off. The user pointer is handed back unchanged with each event
  // and must stay valid while the callback is set.
  g_event = callback;
  g_event_user = user;
}

void SetZlmConfigReader(ZlmConfigReader reader) { g_config_reader = reader; }

void SetZlmPeerConnectionFactory(webrtc::PeerConnectionFactoryInterface* factory) {
  // The reference lives on the heap and is not destroyed at exit. Passing null releases the
  // factory and sends later connections back to the device layer's factory; running ones keep the
  // peer connection they have.
  static auto* kept = new rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>();
  *kept = factory;
  g_factory = factory ? kept : nullptr;
}

}  // namespace tovel_rtc
