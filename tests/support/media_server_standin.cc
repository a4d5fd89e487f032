/*
 * Accepts offers over HTTP and answers them with real peer connections in the same process. The
 * server's handler calls Handle(), which records the request, gives the script the first say and
 * otherwise passes the offer to AnswerOffer(). That call builds the connection on the signalling
 * thread and then blocks the HTTP side on a future, which the Answerer fulfils once its candidates
 * are gathered. The signalling thread must therefore keep processing messages while a request is
 * open. mutex_ guards the script, the recorded requests, the session counter and the list of
 * connections.
 */
#include "support/media_server_standin.h"

#include <httplib.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_echotest_handler.h"
#include "tovel_rtc/room/janus_plugin_handler.h"
#include "webrtc/api/jsep.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/thread.h"
#include "support/http_listen.h"

namespace tovel_test {

namespace {

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The query value of `key` in a request target ("" when absent).
std::string QueryValue(const std::string& target, const std::string& key) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  // The '&' put in front lets the first parameter match like the others and keeps "type" from
  // matching inside "subtype". For "?app=live&type=play" the match is at 9, the value begins at 15
  // and the result is "play". Values are not percent-decoded.
  std::string query = "&" + target.substr(q + 1);
  size_t at = query.find("&" + key + "=");
  if (at == std::string::npos) return "";
  size_t begin = at + key.size() + 2;
  return query.substr(begin, query.find('&', begin) - begin);
}

}  // namespace

// One answering peer connection; lives on the signalling thread until Stop.
struct MediaServerStandIn::Answerer : public webrtc::PeerConnectionObserver {
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnAddStream(webrtc::MediaStreamInterface*) override {}
  void OnRemoveStream(webrtc::MediaStreamInterface*) override {}
  void OnDataChannel(webrtc::DataChannelInterface*) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceConnectionReceivingChange(bool) override {}
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState s) override {
    // Set once and not cleared when the connection drops later, so it tells that the peer was
    // connected at some time.
    if (s == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
        s == webrtc::PeerConnectionInterface::kIceConnectionCompleted)
      connected = true;
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState s) override {
    if (s == webrtc::PeerConnectionInterface::kIceGatheringComplete) Finish();
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // A null candidate is taken as the end of gathering.
    if (!candidate) return Finish();
    std::string text;
    candidate->ToString(&text);
    candidates.push_back(text);
  }

  // The answer with every gathered candidate, as a server of this kind sends it
  // (it takes no trickled candidates).
  void Finish() {
    // Several events lead here, and a promise accepts only one value, so the first call that finds
    // a local description wins. A call that comes too early leaves answered unset, so a later one
    // can still deliver.
    if (answered || !pc || !pc->local_description()) return;
    answered = true;
    std::string sdp;
    pc->local_description()->ToString(&sdp);
    // Candidates already in the text are left alone. Otherwise the collected ones go into the
    // first media section, just before the second "m=" line, or at the end when there is only one
    // section. The "a=" prefix is added where a candidate lacks it.
    if (sdp.find("a=candidate:") == std::string::npos) {
      std::string lines;
      for (const auto& c : candidates) lines += (c.compare(0, 2, "a=") == 0 ? "" : "a=") + c + "\r\n";
      size_t first = sdp.find("\r\nm=");
      size_t second = first == std::string::npos ? std::string::npos : sdp.find("\r\nm=", first + 2);
      sdp.insert(second == std::string::npos ? sdp.size() : second + 2, lines);
    }
    answer.set_value(sdp);
  }
  // An empty answer stands for a refusal; Handle() turns it into an error reply.
  void Fail() {
    if (answered) return;
    answered = true;
    answer.set_value(std::string());
  }

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream;
  std::vector<std::string> candidates;
  // AnswerOffer() waits on the future of this promise.
  std::promise<std::string> answer;
  bool answered = false;
  // Atomic because connected() reads it from other threads than the one that sets it.
  std::atomic<bool> connected{false};
};

namespace {

// Turns the observer's two outcomes into one callback, which gets null when no answer could be
// created.
class AnswerCreated : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit AnswerCreated(std::function<void(webrtc::SessionDescriptionInterface*)> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override { done_(desc); }
  void OnFailure(const std::string&) override { done_(nullptr); }

 private:
  std::function<void(webrtc::SessionDescriptionInterface*)> done_;
};

}  // namespace

MediaServerStandIn::MediaServerStandIn(rtc::Thread* signaling) : signaling_(signaling) {
  if (const char* apart = getenv("TOVEL_TEST_MEDIA_SERVER")) external_ = apart;
}

MediaServerStandIn::~MediaServerStandIn() { Stop(); }

bool MediaServerStandIn::Start() {
  if (external()) return true;
  server_ = std::make_unique<httplib::Server>();
  // The pattern matches every path, so both request forms reach Handle(), which tells them apart.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Request r{req.target, req.get_header_value("Content-Type"), req.body};
    Reply reply = Handle(r);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  // The port is bound before the loop starts, so host() is already right when Start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  return tovel_test::ListenInThread(*server_, thread_);
}

void MediaServerStandIn::Stop() {
  if (server_) {
    // The server is stopped and joined first, so no handler can add another connection after the
    // list is emptied.
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::vector<std::shared_ptr<Answerer>> answerers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the list out lets Close() run without the lock. Afterwards connected() is 0 and a
    // second Stop() finds nothing to do.
    answerers.swap(answerers_);
  }
  for (auto& a : answerers)
    if (a->pc) a->pc->Close();
}

std::string MediaServerStandIn::host() const {
  return external() ? external_ : "127.0.0.1:" + std::to_string(port_);
}

void MediaServerStandIn::set_script(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

std::vector<MediaServerStandIn::Request> MediaServerStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int MediaServerStandIn::connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& a : answerers_) n += a->connected ? 1 : 0;
  return n;
}

MediaServerStandIn::Reply MediaServerStandIn::Handle(const Request& request) {
  Script script;
  int session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The script is copied and called outside the lock, so it may itself call requests() or
    // connected(). The counter rises for scripted requests too, so session numbers in real answers
    // can have gaps.
    script = script_;
    session = ++sessions_;
  }
  if (script)
    if (auto reply = script(request)) return *reply;
  const bool srs = request.target.compare(0, 8, "/rtc/v1/") == 0;
  std::string offer, kind;
  if (srs) {
    // The kind is the path part after the 8 characters of "/rtc/v1/": "/rtc/v1/play/" has its next
    // '/' at 12, which gives 4 characters, "play".
    kind = request.target.substr(8, request.target.find('/', 8) - 8);
    Json::Value body;
    Json::Reader().parse(request.body, body);
    if (kind != "publish" && kind != "play") return {200, "{\"code\":0}"};  // unpublish, unplay
    // A body that is not an object, or has no "sdp", gives an empty offer.
    offer = body.isObject() ? body.get("sdp", "").asString() : "";
  } else {
    kind = QueryValue(request.target, "type");
    offer = request.body;
  }
  // Only play and echo add a local stream; a publisher gets an answer that just receives.
  std::string answer = AnswerOffer(offer, kind == "play" || kind == "echo");
  // The refusal is carried in the "code" field while the HTTP status stays 200.
  if (answer.empty()) return {200, "{\"code\":-400,\"msg\":\"offer not accepted\"}"};
  Json::Value reply(Json::objectValue);
  reply["code"] = 0;
  reply[srs ? "sessionid" : "id"] = (srs ? "srs-" : "zlm-") + std::to_string(session);
  reply["sdp"] = answer;
  if (!srs) reply["type"] = "answer";
  return {200, Compact(reply)};
}

std::string MediaServerStandIn::AnswerOffer(const std::string& offer, bool sends_media) {
  auto a = std::make_shared<Answerer>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The peer connection gets only a raw pointer to its observer, so this list keeps the Answerer
    // alive until Stop().
    answerers_.push_back(a);
  }
  std::future<std::string> answer = a->answer.get_future();
  // Invoke() returns when the block has run, but the answer comes later through the callbacks,
  // hence the separate wait below.
  signaling_->Invoke<void>([a, offer, sends_media] {
    auto factory = tovel_rtc::JanusDevice::GetInstance()->GetPeerConnectionFactory();
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> desc(webrtc::CreateSessionDescription("offer", offer, &error));
    if (!factory || !desc) return a->Fail();
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    a->pc = factory->CreatePeerConnection(config, nullptr, nullptr, nullptr, a.get());
    if (!a->pc) return a->Fail();
    // The stream is added before the answer is created, so that the answer can offer to send it.
    if (sends_media) {
      tovel_rtc::MakeLocalStream(&a->stream, "standin_server", true, true);
      if (a->stream) a->pc->AddStream(a->stream.get());
    }
    a->pc->SetRemoteDescription(tovel_rtc::DummySetSessionDescriptionObserver::Create("standin server "),
                                desc.release());
    rtc::scoped_refptr<AnswerCreated> created(new rtc::RefCountedObject<AnswerCreated>(
        [a](webrtc::SessionDescriptionInterface* answer) {
          if (!answer || !a->pc) return a->Fail();
          a->pc->SetLocalDescription(tovel_rtc::DummySetSessionDescriptionObserver::Create("standin server "),
                                     answer);
          // If gathering is already complete, no further state change may come to trigger
          // Finish(). When both happen, answered lets only one through.
          if (a->pc->ice_gathering_state() == webrtc::PeerConnectionInterface::kIceGatheringComplete) a->Finish();
        }));
    a->pc->CreateAnswer(created.get(), nullptr);
  });
  // A time-out looks like a refusal to the caller. A late answer still finds its promise, because
  // the Answerer stays in the list.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::string();
  return answer.get();
}

}  // namespace tovel_test
