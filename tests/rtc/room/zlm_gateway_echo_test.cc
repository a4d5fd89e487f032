// Media-server connections against an independent WebRTC stack: a small HTTP shim on loopback
// takes the offers of both request forms (the ZLMediaKit and the SRS form) and hands each to a
// real gateway's echo-test plugin, returning the gateway's answer in the form's reply. The
// connections reach the gateway's ICE and DTLS, and echo brings the camera back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/janus/janus_test_util.h"
#include "support/http_listen.h"
#include "support/janus_gateway.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/media/devices/standin_devices.h"

using janus_test::JanusThread;
using janus_test::WaitFor;

namespace {

const bool g_loopback_ice = setenv("TOVEL_ICE_LOOPBACK", "1", 1) == 0;

std::mutex g_events_mutex;
std::vector<std::string> g_events;

void Record(const char* id, int code, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.push_back(std::string(id) + "|" + std::to_string(code) + "|" + text);
}

bool HasEvent(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  for (const auto& e : g_events)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

bool HasFrame(const std::string& name) {
  int64_t stamp = -1;
  return tovel_rtc::IVideoMgr::current()->GetLastFrame(name.c_str(), &stamp) != nullptr;
}

tovel_rtc::MediaFlags Media(bool audio, bool video) {
  tovel_rtc::MediaFlags m;
  m.audio = audio;
  m.video = video;
  return m;
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// The shim: one media server address whose offers the gateway's echo-test plugin answers.
class EchoTestShim {
 public:
  explicit EchoTestShim(int gateway_port) : gateway_port_(gateway_port) {}
  ~EchoTestShim() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(req.target);
      }
      res.set_content(Handle(req.target, req.body), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    return port_ > 0 && tovel_test::ListenInThread(server_, thread_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  std::vector<std::string> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  std::string Handle(const std::string& target, const std::string& body) {
    const bool srs = target.rfind("/rtc/v1/", 0) == 0;
    std::string offer;
    if (srs) {
      if (target != "/rtc/v1/publish/" && target != "/rtc/v1/play/") return "{\"code\":0}";  // un...
      Json::Value request;
      if (!Json::Reader().parse(body, request) || !request.isObject()) return "{\"code\":-400}";
      offer = request.get("sdp", "").asString();
    } else {
      offer = body;
    }
    std::string session;
    const std::string answer = AskGateway(offer, &session);
    if (answer.empty()) return "{\"code\":-400,\"msg\":\"the gateway gave no answer\"}";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(answer);
    }
    Json::Value reply(Json::objectValue);
    reply["code"] = 0;
    reply[srs ? "sessionid" : "id"] = session;
    reply["sdp"] = answer;
    if (!srs) reply["type"] = "answer";
    return Compact(reply);
  }

  // A session with an echo-test handle; the offer goes without trickling, so the gateway
  // answers with its candidates in the description.
  std::string AskGateway(const std::string& offer, std::string* session_id) {
    httplib::Client http("127.0.0.1", gateway_port_);
    http.set_read_timeout(35, 0);
    auto post = [&](const std::string& path, Json::Value body) {
      body["transaction"] = "shim" + std::to_string(++transaction_);
      auto res = http.Post(path.c_str(), Compact(body), "application/json");
      Json::Value v;
      if (res) Json::Reader().parse(res->body, v);
      return v;
    };
    Json::Value create;
    create["janus"] = "create";
    const Json::Value s = post("/janus", create);
    if (!s["data"]["id"].isIntegral()) return "";
    const std::string session = "/janus/" + std::to_string(s["data"]["id"].asUInt64());
    Json::Value attach;
    attach["janus"] = "attach";
    attach["plugin"] = "janus.plugin.echotest";
    const Json::Value h = post(session, attach);
    if (!h["data"]["id"].isIntegral()) return "";
    Json::Value message;
    message["janus"] = "message";
    message["body"]["audio"] = true;
    message["body"]["video"] = true;
    message["jsep"]["type"] = "offer";
    message["jsep"]["sdp"] = offer;
    message["jsep"]["trickle"] = false;
    const std::string handle = session + "/" + std::to_string(h["data"]["id"].asUInt64());
    post(handle, message);
    // A media server's client sends no candidates of its own: the gateway learns it from its
    // checks. Ours end here.
    Json::Value done;
    done["janus"] = "trickle";
    done["candidate"]["completed"] = true;
    post(handle, done);
    *session_id = std::to_string(s["data"]["id"].asUInt64());
    // The gateway trickles its candidates; a media server gives them in its answer.
    std::string answer;
    std::vector<std::string> candidates;
    bool gathered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !(gathered && !answer.empty())) {
      auto res = http.Get((session + "?maxev=5").c_str());
      if (!res) continue;
      Json::Value events;
      if (!Json::Reader().parse(res->body, events)) continue;
      if (!events.isArray()) {
        Json::Value one(Json::arrayValue);
        one.append(events);
        events = one;
      }
      for (const Json::Value& e : events) {
        if (!e.isObject()) continue;
        if (e["jsep"]["type"] == "answer") answer = e["jsep"]["sdp"].asString();
        if (e["janus"] == "trickle") {
          const Json::Value& c = e["candidate"];
          if (c["completed"].asBool()) gathered = true;
          if (c["candidate"].isString()) candidates.push_back(c["candidate"].asString());
        }
      }
    }
    if (answer.empty()) return "";
    // Every media section gets the candidates (they share the bundle's transport).
    std::string out, line;
    std::istringstream in(answer);
    bool in_media = false;
    auto add = [&] {
      for (const auto& c : candidates) out += "a=" + c + "\r\n";
      out += "a=end-of-candidates\r\n";
    };
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("m=", 0) == 0) {
        if (in_media) add();
        in_media = true;
      }
      out += line + "\r\n";
    }
    if (in_media) add();
    return out;
  }

  const int gateway_port_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int transaction_ = 0;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> answers_;
};

class ZlmGatewayEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.Start()) << gw_.LogTail();
    JanusThread();
    webrtc::standin::ResetDevices();
    ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(2));
    {
      std::lock_guard<std::mutex> lock(g_events_mutex);
      g_events.clear();
    }
    tovel_rtc::SetZlmEventCallback(Record, nullptr);
  }
  void TearDown() override {
    tovel_rtc::RtcCloseAll();
    janus_test::Pump(200);
    tovel_rtc::SetZlmEventCallback(nullptr, nullptr);
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
  }
  tovel_test::JanusGateway gw_;
};

// The ZLMediaKit form's echo: the gateway sends the camera back, both sides show.
TEST_F(ZlmGatewayEchoTest, ZlmEchoFormConnectsAndTheCameraComesBack) {
  EchoTestShim shim(gw_.http_port());
  ASSERT_TRUE(shim.Start());
  auto echo = tovel_rtc::RtcEcho(Media(true, true), "me", ("webrtc://" + shim.host() + "/live/e1").c_str());
  ASSERT_TRUE(echo);
  ASSERT_TRUE(WaitFor([] { return HasEvent("me|401|iceConnectionChange connected"); }, 30000))
      << gw_.LogTail() << (shim.answers().empty() ? std::string("no answer") : shim.answers()[0]);
  EXPECT_TRUE(WaitFor([] { return HasFrame("me_l") && HasFrame("me_r"); }, 30000)) << "no echoed picture";
  ASSERT_FALSE(shim.targets().empty());
  EXPECT_EQ(shim.targets()[0], "/index/api/webrtc?app=live&stream=e1&type=echo");
  // The answer is the gateway's own description (its stream names), not our stack's.
  ASSERT_EQ(shim.answers().size(), 1u);
  EXPECT_NE(shim.answers()[0].find("cname:janus"), std::string::npos) << shim.answers()[0];
}

// The SRS form's publish: the gateway takes the stream; closing sends the SRS stop request.
TEST_F(ZlmGatewayEchoTest, SrsPublishFormConnectsToTheGateway) {
  EchoTestShim shim(gw_.http_port());
  ASSERT_TRUE(shim.Start());
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, true), true, "pub", ("webrtc://" + shim.host() + "/live/p1").c_str()));
  ASSERT_TRUE(WaitFor([] { return HasEvent("pub|401|iceConnectionChange connected"); }, 30000)) << gw_.LogTail();
  EXPECT_TRUE(tovel_rtc::RtcClose("pub"));
  ASSERT_TRUE(WaitFor([&] { return shim.targets().size() == 2; }, 10000));
  EXPECT_EQ(shim.targets()[0], "/rtc/v1/publish/");
  EXPECT_EQ(shim.targets()[1], "/rtc/v1/unpublish/");
  ASSERT_EQ(shim.answers().size(), 1u);
  EXPECT_NE(shim.answers()[0].find("cname:janus"), std::string::npos) << shim.answers()[0];
}

}  // namespace
