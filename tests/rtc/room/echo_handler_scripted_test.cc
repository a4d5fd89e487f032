// The echo-test handler against a scripted gateway that answers the offer with
// broken descriptions and trickles broken candidates: the handler logs each
// refusal, keeps its state, sends nothing more and nothing crashes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "rtc/janus/janus_test_util.h"
#include "support/log_tap.h"
#include "support/scripted_gateway.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_echotest_handler.h"
#include "webrtc/media/devices/standin_devices.h"

using namespace janus_test;
using tovel_rtc::JanusClient2;
using tovel_rtc::JanusDevice;
using Reply = tovel_test::ScriptedGateway::HttpReply;

namespace {

// ICE of our peer connections on 127.0.0.1 only, like the gateway's.
const bool g_loopback_ice = setenv("TOVEL_ICE_LOOPBACK", "1", 1) == 0;

using tovel_test::LogTap;

// Counts the descriptions and candidates the handler is given, then passes them on unchanged to
// the real handling. The counters let a test wait for delivery even when the handler refuses what
// it gets.
class Echo : public tovel_rtc::JanusPluginEchoTestHandler {
 public:
  explicit Echo(JanusClient2* client) : JanusPluginEchoTestHandler(client, true, true) {}
  void OnJsep(const Json::Value& jsep) override {
    ++jseps;
    JanusPluginEchoTestHandler::OnJsep(jsep);
  }
  void OnTrickle(const Json::Value& candidate) override {
    ++trickles;
    JanusPluginEchoTestHandler::OnTrickle(candidate);
  }
  int jseps = 0;
  int trickles = 0;
};

// A request without a "janus" member gives an empty string, which matches none of the verbs
// compared against.
std::string Verb(const Json::Value& req) { return req.get("janus", "").asString(); }

// The handle id is the last path segment: "/janus/12/34" gives 34. Without a slash, npos + 1 wraps
// to 0 and the whole string is parsed; text that doesn't start with a number gives 0.
long long HandleOf(const std::string& path) { return atoll(path.c_str() + path.rfind('/') + 1); }

struct BadAnswer {
  const char* what;
  Json::Value jsep;                  // what the gateway answers the offer with
  std::vector<Json::Value> trickles; // trickled by the gateway before the answer
  std::vector<const char*> logged;   // what the handler must have logged
  bool applied;                      // the description reached the peer connection
};

// A null pointer leaves the member out altogether, which is how the case without sdp is built; an
// empty string would still add it.
Json::Value Jsep(const char* type, const char* sdp) {
  Json::Value j(Json::objectValue);
  if (type) j["type"] = type;
  if (sdp) j["sdp"] = sdp;
  return j;
}

// A null value leaves its key out; other values go in with the type they have, so wrong types can
// be made on purpose. Candidate("garbage", "zero", Json::Value()) has a text where the line index
// belongs and no sdpMid.
Json::Value Candidate(const Json::Value& candidate, const Json::Value& index, const Json::Value& mid) {
  Json::Value c(Json::objectValue);
  if (!candidate.isNull()) c["candidate"] = candidate;
  if (!index.isNull()) c["sdpMLineIndex"] = index;
  if (!mid.isNull()) c["sdpMid"] = mid;
  return c;
}

// Well formed, but with one m-line where the offer has two.
const char kOneAudioLineAnswer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:active\r\na=recvonly\r\na=rtpmap:111 opus/48000/2\r\n";

TEST(EchoScripted, BrokenAnswersAndCandidatesAreRefusedAndLogged) {
  JanusThread();
  webrtc::standin::ResetDevices();
  ASSERT_TRUE(JanusDevice::GetInstance()->Init(2));

  // An end-of-candidates notice that says false: it carries no candidate, yet doesn't announce the
  // end either, and has a log line of its own.
  Json::Value completed_false(Json::objectValue);
  completed_false["completed"] = false;
  // The first three descriptions fail before they reach the peer connection. The last one parses
  // and is handed over, so its refusal comes from SetRemoteDescription and only there is applied
  // true.
  const std::vector<BadAnswer> cases = {
      {"text that is no SDP",
       Jsep("answer", "this is not a session description"),
       {Candidate("candidate:1 1 udp 2013266431 127.0.0.1 notaport typ host", 0, "0")},
       {"Can't parse received session description message.", "trikle parse error "},
       false},
      {"an answer without sdp",
       Jsep("answer", nullptr),
       {Candidate(42, 0, "0"), completed_false},
       {"SetRemoteJsep invalid sdp, must have type and sdp", "trikle parse error ", "trikle completed is not true"},
       false},
      {"an answer of an unknown type",
       Jsep("rollback-please", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"),
       {Candidate("garbage", "zero", Json::Value())},
       {"Can't parse received session description message.", "trikle parse error "},
       false},
      {"an answer that does not match the offer",
       Jsep("answer", kOneAudioLineAnswer),
       {Candidate(Json::Value(Json::objectValue), 0, "0")},
       {"SetRemoteDescription OnFailure", "trikle parse error "},
       true},
  };

  // Each case has its own log tap, gateway, client and handler, so the counters, the request list
  // and the disconnect reasons start from nothing every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTap log;
    tovel_test::ScriptedGateway gw;
    // Only plugin messages are scripted here. The lambda holds the gateway and the current case by
    // reference, so both must outlive its last call.
    gw.set_post_script([&](const std::string& path, const Json::Value& req) -> std::optional<Reply> {
      if (Verb(req) != "message") return std::nullopt;
      const long long handle = HandleOf(path);
      Json::Value ack(Json::objectValue);
      ack["janus"] = "ack";
      ack["transaction"] = req["transaction"];
      Json::Value ev(Json::objectValue);
      ev["janus"] = "event";
      ev["sender"] = Json::Int64(handle);
      ev["transaction"] = req["transaction"];
      ev["plugindata"]["plugin"] = "janus.plugin.echotest";
      ev["plugindata"]["data"]["echotest"] = "event";
      ev["plugindata"]["data"]["result"] = "ok";
      // Only the request with the offer gets the broken input; the earlier message gets a plain
      // "ok" event. That is why exactly one description is expected below. The candidates are
      // pushed first, so they are queued ahead of the answer.
      if (req.isMember("jsep")) {
        for (const auto& t : c.trickles) {
          Json::Value tr(Json::objectValue);
          tr["janus"] = "trickle";
          tr["sender"] = Json::Int64(handle);
          tr["candidate"] = t;
          gw.PushEvent(tr);
        }
        ev["jsep"] = c.jsep;
      }
      // The result travels as an event with the request's transaction, while the HTTP reply itself
      // is only the ack.
      gw.PushEvent(ev);
      return Reply{200, Compact(ack)};
    });
    ASSERT_TRUE(gw.Start());

    JanusClient2 client(JanusThread());
    SignalRecorder signals(&client);
    rtc::scoped_refptr<rtc::RefCountedObject<Echo>> echo(new rtc::RefCountedObject<Echo>(&client));
    ASSERT_TRUE(client.AttachPlugin(echo.get()));
    client.Connect(gw.http_url());
    // Equality, not a minimum: the second case, for example, must deliver one description and two
    // candidates.
    ASSERT_TRUE(WaitFor([&] { return echo->jseps == 1 && echo->trickles == static_cast<int>(c.trickles.size()); },
                        15000));
    // Polled, because a refusal can be reported through a callback after OnJsep has returned.
    for (const char* text : c.logged) EXPECT_TRUE(WaitFor([&] { return log.Has(text); }, 5000)) << text;

    // The offer went out once, with the echo body beside it.
    std::vector<Json::Value> messages;
    for (const auto& r : gw.requests())
      if (Verb(r) == "message") messages.push_back(r);
    // Fatal on a mismatch, since both entries are indexed right after.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0].isMember("jsep"));
    EXPECT_EQ(messages[1]["jsep"]["type"].asString(), "offer");
    EXPECT_TRUE(messages[1]["body"]["audio"].asBool());
    EXPECT_TRUE(messages[1]["body"]["video"].asBool());

    // The handler keeps its connection and its state; no broken candidate waits.
    ASSERT_TRUE(echo->peerConnection());
    // This flag tells that a description was handed over, not that it was accepted: in the last
    // case it is true while remote_description() stays null.
    EXPECT_EQ(echo->remoteDescriptionSet(), c.applied);
    EXPECT_EQ(echo->pendingCandidates(), 0u);
    EXPECT_FALSE(echo->webrtcUp());
    // A refused description is not the remote one: the offer still waits.
    EXPECT_TRUE(WaitFor([&] { return !echo->peerConnection()->remote_description(); }, 5000));
    EXPECT_EQ(echo->peerConnection()->signaling_state(), webrtc::PeerConnectionInterface::kHaveLocalOffer);

    // Nothing more is sent but our own candidates, and the session stays.
    Pump(500);
    // Counted afresh over the whole request list: a repeated offer or another plugin message
    // during the pause would make it 3.
    size_t after = 0;
    for (const auto& r : gw.requests()) after += Verb(r) == "message";
    EXPECT_EQ(after, 2u);
    EXPECT_TRUE(signals.reasons.empty());
    EXPECT_TRUE(client.IsConnected());

    echo->Close();
    client.Disconnect();
    // The reasons were still empty above, so an entry now comes from this Disconnect. The gateway
    // keeps running until it has arrived.
    ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
    gw.Stop();
  }
  JanusDevice::GetInstance()->Shutdown();
}

// The ICE passwords of our offer and of the gateway's answer pass through every
// log site of the exchange (request and reply bodies, both descriptions) masked.
TEST(EchoScripted, IcePasswordsNeverReachTheLog) {
  JanusThread();
  webrtc::standin::ResetDevices();
  ASSERT_TRUE(JanusDevice::GetInstance()->Init(2));
  // In place before the client connects, so that the whole exchange is captured.
  LogTap log;
  tovel_test::ScriptedGateway gw;
  gw.set_post_script([&](const std::string& path, const Json::Value& req) -> std::optional<Reply> {
    if (Verb(req) != "message") return std::nullopt;
    Json::Value ack(Json::objectValue);
    ack["janus"] = "ack";
    ack["transaction"] = req["transaction"];
    Json::Value ev(Json::objectValue);
    ev["janus"] = "event";
    ev["sender"] = Json::Int64(HandleOf(path));
    ev["transaction"] = req["transaction"];
    ev["plugindata"]["plugin"] = "janus.plugin.echotest";
    ev["plugindata"]["data"]["result"] = "ok";
    // This answer holds a fixed, known password that can be searched for in the log afterwards.
    if (req.isMember("jsep")) ev["jsep"] = Jsep("answer", kOneAudioLineAnswer);
    gw.PushEvent(ev);
    return Reply{200, Compact(ack)};
  });
  ASSERT_TRUE(gw.Start());

  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  rtc::scoped_refptr<rtc::RefCountedObject<Echo>> echo(new rtc::RefCountedObject<Echo>(&client));
  ASSERT_TRUE(client.AttachPlugin(echo.get()));
  client.Connect(gw.http_url());
  // Waiting for the log line as well keeps the searches below from passing merely because the
  // answer hasn't been logged yet.
  ASSERT_TRUE(WaitFor([&] { return echo->jseps == 1 && log.Has("SetRemoteJsep type:answer"); }, 15000));

  std::string offer;
  for (const auto& r : gw.requests())
    if (r.isMember("jsep")) offer = r["jsep"]["sdp"].asString();
  const size_t at = offer.find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos) << offer;
  // "a=ice-pwd:" is 10 characters long. With the line found at 40 and its line end at 53, the
  // value starts at 50 and is 53 - 40 - 10 = 3 long.
  const std::string own_pwd = offer.substr(at + 10, offer.find_first_of("\r\n", at) - at - 10);
  // ICE passwords have at least 22 characters, so a shorter value would mean that the cut went
  // wrong.
  ASSERT_GE(own_pwd.size(), 22u);

  // The offer and a masked password must be present in the log; otherwise the absence checks would
  // prove nothing.
  EXPECT_TRUE(log.Has("OnSuccess GotMySDP:"));
  EXPECT_TRUE(log.Has("a=ice-pwd:***"));
  const std::string all = log.All();
  EXPECT_EQ(all.find(own_pwd), std::string::npos);
  EXPECT_EQ(all.find("abcdefghijklmnopqrstuvwx"), std::string::npos);

  echo->Close();
  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
  gw.Stop();
  JanusDevice::GetInstance()->Shutdown();
}

}  // namespace
