// Two class members, each a room service in a process of its own (the room_peer helper),
// in one room of a real gateway: join, publish, subscribe, frames, data, statistics, leave,
// disconnect, and a gateway that dies mid-class. Every observer callback of both members is
// checked to run on the signalling (main) thread: the helper reports "offthread" otherwise.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "room_peer_process.h"
#include "support/janus_gateway.h"

namespace {

using room_test::PeerProcess;

const int kWait = 30000;  // generous: CI runs suites side by side under sanitizers

Json::Value Parse(const std::string& text) {
  Json::Value v;
  tovel_test::ParseJson(text, &v);
  return v;
}

// Creates a room on the gateway through its plain HTTP API ("http://127.0.0.1:<port>/janus");
// true on success.
bool CreateRoom(const std::string& http_url, long long room) {
  size_t colon = http_url.rfind(':');
  int http_port = colon == std::string::npos ? 0 : atoi(http_url.c_str() + colon + 1);
  httplib::Client http("127.0.0.1", http_port);
  auto post = [&](const std::string& path, const Json::Value& body) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    auto res = http.Post(path.c_str(), Json::writeString(w, body), "application/json");
    return res ? Parse(res->body) : Json::Value();
  };
  Json::Value create;
  create["janus"] = "create";
  create["transaction"] = "room-create-1";
  Json::Value s = post("/janus", create);
  if (!s["data"]["id"].isIntegral()) return false;
  std::string session = "/janus/" + std::to_string(s["data"]["id"].asUInt64());
  Json::Value attach;
  attach["janus"] = "attach";
  attach["plugin"] = "janus.plugin.videoroom";
  attach["transaction"] = "room-create-2";
  Json::Value h = post(session, attach);
  if (!h["data"]["id"].isIntegral()) return false;
  std::string handle = session + "/" + std::to_string(h["data"]["id"].asUInt64());
  Json::Value msg;
  msg["janus"] = "message";
  msg["transaction"] = "room-create-3";
  msg["body"]["request"] = "create";
  msg["body"]["room"] = Json::Int64(room);
  msg["body"]["publishers"] = 16;
  msg["body"]["bitrate"] = 256000;
  Json::Value r = post(handle, msg);
  Json::Value destroy;
  destroy["janus"] = "destroy";
  destroy["transaction"] = "room-create-4";
  post(session, destroy);
  return r["plugindata"]["data"]["videoroom"].asString() == "created";
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string PeerProgram() { return std::string(TOVEL_BIN_DIR) + "/rtc_room_peer"; }

class RoomGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members keep ICE on loopback (the helpers inherit this).
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    ASSERT_TRUE(gw_.Start()) << gw_.LogTail();
    ASSERT_TRUE(CreateRoom(gw_.http_url(), kRoom)) << gw_.LogTail();
  }
  void TearDown() override {
    // Both members leave cleanly: the helpers run under the sanitizers and report leaks and
    // faults through their exit status.
    for (PeerProcess* p : {&a_, &b_}) {
      if (p->Count() == 0) continue;
      EXPECT_FALSE(p->HasPrefix("offthread")) << p->Transcript();
      EXPECT_EQ(p->Quit(), 0) << p->Transcript();
    }
  }
  // Starts a member and waits until it has joined; its id.
  std::string StartMember(PeerProcess& p, const std::string& name, std::string url = "") {
    if (url.empty()) url = gw_.http_url();
    EXPECT_TRUE(p.Start(PeerProgram(), {url, std::to_string(kRoom), name}));
    EXPECT_NE(p.WaitPrefix("ready", kWait), "") << p.Transcript();
    p.Send("data");
    p.Send("connect");
    std::string join = p.WaitPrefix("join ", kWait);
    EXPECT_NE(join, "") << p.Transcript() << gw_.LogTail();
    auto w = Words(join);
    return w.size() == 3 ? w[2] : std::string();
  }

  static constexpr long long kRoom = 4321;
  tovel_test::JanusGateway gw_;
  PeerProcess a_, b_;
};

TEST_F(RoomGatewayTest, TwoMembersPublishSubscribeTalkAndLeave) {
  std::string idA = StartMember(a_, "alice");
  ASSERT_FALSE(idA.empty());
  std::string idB = StartMember(b_, "bob");
  ASSERT_FALSE(idB.empty());
  ASSERT_NE(idA, idB);
  // OnConnect came before OnJoinRoom.
  int connectAt = b_.WaitFor([](const std::string& s) { return s == "connect"; }, 0);
  int joinAt = b_.WaitFor([](const std::string& s) { return s.rfind("join ", 0) == 0; }, 0);
  EXPECT_GE(connectAt, 0);
  EXPECT_LT(connectAt, joinAt);

  // A second Connect to the same gateway while connected changes nothing: no new session.
  size_t before = b_.Count();
  b_.Send("connect");
  ASSERT_NE(b_.WaitPrefix("connected-call", kWait, before), "");
  b_.Send("connected?");
  EXPECT_EQ(b_.WaitPrefix("is-connected", kWait, before), "is-connected 1");

  // A publishes with statistics every 500 ms; B sees A enter.
  a_.Send("stats - 500");
  a_.Send("publish");
  EXPECT_EQ(a_.WaitPrefix("publish-call", kWait), "publish-call 1");
  EXPECT_NE(a_.WaitPrefix("open " + idA + " 0", kWait), "") << a_.Transcript() << gw_.LogTail();
  EXPECT_NE(b_.WaitPrefix("enter " + idA + " alice", kWait), "") << b_.Transcript() << a_.Transcript();

  // Bad input on B's side: unknown members are refused, nothing breaks.
  before = b_.Count();
  b_.Send("subscribe 999999");
  EXPECT_EQ(b_.WaitPrefix("subscribe-call", kWait, before), "subscribe-call 0");
  b_.Send("setmedia 999999");
  EXPECT_EQ(b_.WaitPrefix("setmedia-call", kWait, before), "setmedia-call 0");
  b_.Send("unsubscribe 12345");
  EXPECT_EQ(b_.WaitPrefix("unsubscribe-call", kWait, before), "unsubscribe-call 0");

  // B subscribes to A: the gateway refuses "listener" (430) and the handle joins again as
  // "subscriber"; the stream opens under the new handle's id, and A's camera frames reach B's
  // video manager under that stream name.
  b_.Send("stats - 500");
  before = b_.Count();
  b_.Send("subscribe " + idA);
  EXPECT_EQ(b_.WaitPrefix("subscribe-call", kWait, before), "subscribe-call 1");
  std::string open = b_.WaitFor(
                         [&](const std::string& s) {
                           auto w = Words(s);
                           return w.size() == 3 && w[0] == "open" && w[1] != idB;
                         },
                         kWait, before) >= 0
                         ? ""
                         : "missing";
  ASSERT_EQ(open, "") << b_.Transcript() << gw_.LogTail();
  std::string handle;
  for (const auto& l : b_.Lines()) {
    auto w = Words(l.text);
    if (w.size() == 3 && w[0] == "open" && w[1] != idB) {
      handle = w[1];
      EXPECT_EQ(w[2], "0") << l.text;
    }
  }
  ASSERT_FALSE(handle.empty());
  b_.Send("watch " + handle);
  std::string frame = b_.WaitPrefix("frame " + handle + " ", kWait);
  ASSERT_NE(frame, "") << b_.Transcript() << gw_.LogTail();
  auto fw = Words(frame);
  ASSERT_GE(fw.size(), 3u);
  EXPECT_EQ(fw[2], "640x480") << frame;  // the stand-in camera at the room's default format
  // Frames keep coming (the 31st frame is reported too).
  EXPECT_NE(b_.WaitFor([&](const std::string& s) { auto w = Words(s); return w.size() == 5 && w[0] == "frame" && w[4] == "31"; }, kWait), -1)
      << b_.Transcript();

  // Statistics: A's own send statistics arrive about every 500 ms with growing byte counts;
  // B's statistics of the received stream have growing received bytes.
  auto statsOf = [](PeerProcess& p, int column) {
    std::vector<std::pair<long long, long long>> out;  // (ms, bytes)
    for (const auto& l : p.Lines()) {
      auto w = Words(l.text);
      if (w.size() == 7 && w[0] == "stats") out.push_back({atoll(w[2].c_str()), atoll(w[column].c_str())});
    }
    return out;
  };
  ASSERT_TRUE(PeerProcess::PollUntil([&] { return statsOf(a_, 3).size() >= 6; }, kWait)) << a_.Transcript();
  auto sent = statsOf(a_, 3);
  long long span = sent.back().first - sent.front().first;
  double mean = static_cast<double>(span) / (sent.size() - 1);
  EXPECT_GT(mean, 300) << a_.Transcript();
  EXPECT_LT(mean, 1500) << a_.Transcript();
  EXPECT_GT(sent.back().second, sent[1].second);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].second, sent[i - 1].second) << a_.Transcript();
  ASSERT_TRUE(PeerProcess::PollUntil(
      [&] {
        auto r = statsOf(b_, 4);
        return r.size() >= 3 && r.back().second > r.front().second && r.front().second >= 0;
      },
      kWait))
      << b_.Transcript();

  // Interval -1 stops the statistics (one sample already under way may still arrive).
  size_t beforeStop = a_.Count();
  a_.Send("stats - -1");
  ASSERT_EQ(a_.WaitPrefix("stats-call", kWait, beforeStop), "stats-call 1");
  size_t stoppedAt = statsOf(a_, 3).size();
  PeerProcess::PollUntil([] { return false; }, 2000);  // nothing more may happen meanwhile
  EXPECT_LE(statsOf(a_, 3).size(), stoppedAt + 1) << a_.Transcript();

  // A data message from A reaches B: the message is addressed to B, so it arrives with B's own
  // identity; a broadcast arrives too.
  ASSERT_NE(a_.WaitPrefix("datastate 1", kWait), "") << a_.Transcript();
  before = b_.Count();
  bool delivered = false;
  // The subscriber's channel may open a moment after the media; resend until it is there.
  for (int i = 0; i < 30 && !delivered; ++i) {
    a_.Send("send " + idB + " hello from alice");
    delivered = b_.WaitPrefix("data " + idB + " hello from alice", 1000, before) != "";
  }
  EXPECT_TRUE(delivered) << b_.Transcript() << a_.Transcript();
  a_.Send("send - everyone");
  EXPECT_NE(b_.WaitPrefix("data " + idB + " everyone", kWait, before), "") << b_.Transcript();

  // A leaves the room: B sees A leave.
  a_.Send("close");
  EXPECT_NE(b_.WaitPrefix("leave " + idA, kWait), "") << b_.Transcript() << gw_.LogTail();
  b_.Send("members");
  EXPECT_NE(b_.WaitPrefix("members 0", kWait), "") << b_.Transcript();

  // B disconnects: OnDisconnect with reason 0; then Disconnect without a session is refused.
  before = b_.Count();
  b_.Send("disconnect");
  EXPECT_EQ(b_.WaitPrefix("disconnect-call", kWait, before), "disconnect-call 1");
  EXPECT_EQ(b_.WaitPrefix("disconnect ", kWait, before), "disconnect 0") << b_.Transcript();
  b_.Send("disconnect");
  EXPECT_NE(b_.WaitFor([](const std::string& s) { return s == "disconnect-call 0"; }, kWait, before), -1);
  // A closed its room before: its observer is gone with it, the session still ends.
  a_.Send("disconnect");
  EXPECT_EQ(a_.WaitPrefix("disconnect-call", kWait), "disconnect-call 1") << a_.Transcript();
  EXPECT_TRUE(PeerProcess::PollUntil(
      [&] {
        a_.Send("connected?");
        return a_.HasPrefix("is-connected 0");
      },
      kWait));
}

TEST_F(RoomGatewayTest, GatewayKilledMidClassBothDisconnectAndJoinAgain) {
  if (gw_.external()) GTEST_SKIP() << "an external gateway cannot be killed";
  // A talks to the gateway over WebSocket, B over HTTP.
  std::string idA = StartMember(a_, "alice", gw_.ws_url());
  std::string idB = StartMember(b_, "bob");
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  a_.Send("publish");
  ASSERT_NE(b_.WaitPrefix("enter " + idA, kWait), "") << b_.Transcript();

  // The WebSocket closes at once: reason 1. Over HTTP the session ends after five failed long
  // polls in a row (2 s apart): reason -1.
  size_t fromA = a_.Count(), fromB = b_.Count();
  auto killedAt = PeerProcess::Clock::now();
  ASSERT_TRUE(gw_.Kill());
  for (PeerProcess* p : {&a_, &b_}) {
    size_t from = p == &a_ ? fromA : fromB;
    int i = p->WaitFor([](const std::string& s) { return s.rfind("disconnect ", 0) == 0; }, 40000, from);
    ASSERT_GE(i, 0) << p->Transcript();
    EXPECT_EQ(p->At(i).text, p == &a_ ? "disconnect 1" : "disconnect -1");
    auto took = std::chrono::duration_cast<std::chrono::seconds>(p->At(i).at - killedAt).count();
    EXPECT_LT(took, 40);
    p->Send("connected?");
    EXPECT_EQ(p->WaitPrefix("is-connected", kWait, from), "is-connected 0");
  }

  // The gateway is back (its rooms are gone: make ours again); a new room object and a new
  // Connect join again.
  ASSERT_TRUE(gw_.Restart()) << gw_.LogTail();
  ASSERT_TRUE(CreateRoom(gw_.http_url(), kRoom));
  for (PeerProcess* p : {&a_, &b_}) {
    size_t from = p->Count();
    p->Send("room");
    p->Send("connect");
    EXPECT_NE(p->WaitFor([](const std::string& s) { return s == "connect"; }, kWait, from), -1) << p->Transcript();
    EXPECT_NE(p->WaitPrefix("join " + std::to_string(kRoom) + " ", kWait, from), "") << p->Transcript();
  }
  size_t from = b_.Count();
  a_.Send("publish");
  EXPECT_NE(b_.WaitPrefix("enter ", kWait, from), "") << b_.Transcript();
  a_.Send("disconnect");
  b_.Send("disconnect");
  EXPECT_NE(a_.WaitPrefix("disconnect 0", kWait), "");
  EXPECT_NE(b_.WaitPrefix("disconnect 0", kWait), "");
}

}  // namespace
