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

#include "room_gateway_util.h"
#include "room_peer_process.h"
#include "support/janus_gateway.h"
#include "support/turn_server.h"

namespace {

using room_test::CreateRoom;
using room_test::PeerProcess;

const int kWait = 30000;  // generous: CI runs suites side by side under sanitizers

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
  std::string StartMember(PeerProcess& p, const std::string& name, std::string url = "", long long room = kRoom) {
    if (url.empty()) url = gw_.http_url();
    EXPECT_TRUE(p.Start(PeerProgram(), {url, std::to_string(room), name}));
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

  // The maintained gateway refuses the muxed listener (430): SetMemberMedia receives A through
  // a single-feed listener instead, with the same events and stream name as the muxed one.
  before = b_.Count();
  b_.Send("setmedia " + idA);
  EXPECT_EQ(b_.WaitPrefix("setmedia-call", kWait, before), "setmedia-call 1");
  EXPECT_NE(b_.WaitPrefix("open " + idA + " 0", kWait, before), "") << b_.Transcript() << gw_.LogTail();
  b_.Send("watch " + idA);
  EXPECT_NE(b_.WaitPrefix("frame " + idA + " 640x480", kWait, before), "") << b_.Transcript();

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

  // A leaves the room: B sees both streams of A close, then A leave; no statistics of A
  // follow.
  before = b_.Count();
  a_.Send("close");
  EXPECT_NE(b_.WaitPrefix("leave " + idA, kWait), "") << b_.Transcript() << gw_.LogTail();
  EXPECT_NE(b_.WaitPrefix("close " + idA + " 0", 0, before), "") << b_.Transcript();
  EXPECT_NE(b_.WaitPrefix("close " + handle + " 0", 0, before), "") << b_.Transcript();
  size_t leftAt = b_.Count();
  PeerProcess::PollUntil([] { return false; }, 1500);
  EXPECT_EQ(b_.WaitPrefix("stats " + idA + " ", 0, leftAt), "") << b_.Transcript();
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

// The gateway ends A's session (its admin API here; a session time-out or a quick restart in a
// class): A hears 458 once, counts itself disconnected, and a new room and Connect join again
// and receive B's media. Over both transports.
class RoomLostSessionTest : public RoomGatewayTest, public ::testing::WithParamInterface<bool> {
 protected:
  // B publishes and A (over the transport of the parameter) sees B enter; then the gateway
  // ends A's session without a word. Sets B's id, A's lost session and the count of A's lines
  // from before the loss: a request already on its way (a keep-alive, a long poll) may hear
  // the 458 before the test's own trigger is sent.
  void LoseSessionOfA(std::string* idB, std::string* lost, size_t* from) {
    *idB = StartMember(b_, "bob");
    std::string idA = StartMember(a_, "alice", GetParam() ? gw_.ws_url() : gw_.http_url());
    ASSERT_FALSE(idA.empty());
    ASSERT_FALSE(idB->empty());
    b_.Send("publish");
    ASSERT_NE(a_.WaitPrefix("enter " + *idB, kWait), "") << a_.Transcript();
    size_t asked = a_.Count();
    a_.Send("session");
    auto session = Words(a_.WaitPrefix("session ", kWait, asked));
    ASSERT_EQ(session.size(), 2u);
    *lost = session[1];
    *from = a_.Count();
    ASSERT_TRUE(gw_.DestroySession(*lost)) << gw_.LogTail();
  }
};

TEST_P(RoomLostSessionTest, LostSessionIsReportedOnceAndTheMemberRejoinsWithMedia) {
  if (!gw_.has_admin()) GTEST_SKIP() << "needs the gateway's admin API (TOVEL_TEST_JANUS_ADMIN and its secret)";
  std::string idB, session;
  size_t from = 0;
  ASSERT_NO_FATAL_FAILURE(LoseSessionOfA(&idB, &session, &from));

  // A's next request finds its session gone: an extra subscription's attach goes out at once
  // (a member asked through the muxed listener may wait for that listener's join answer).
  a_.Send("subscribe " + idB);
  int lost = a_.WaitFor([](const std::string& s) { return s.rfind("disconnect ", 0) == 0; }, kWait, from);
  ASSERT_GE(lost, 0) << a_.Transcript();
  EXPECT_EQ(a_.At(lost).text, "disconnect 458") << a_.Transcript();
  PeerProcess::PollUntil([] { return false; }, 3000);  // a loop would show here
  int reports = 0;
  for (size_t i = from; i < a_.Count(); ++i) reports += a_.At(i).text.rfind("disconnect ", 0) == 0;
  EXPECT_EQ(reports, 1) << a_.Transcript();
  a_.Send("connected?");
  EXPECT_EQ(a_.WaitPrefix("is-connected", kWait, from), "is-connected 0");
  // Publishing without a session fails at once (no offer goes to the gateway's bare address).
  a_.Send("publish");
  EXPECT_EQ(a_.WaitPrefix("publish-call", kWait, from), "publish-call 0") << a_.Transcript();

  // A new room and Connect to the same address: a new session, a new join, B's media.
  from = a_.Count();
  a_.Send("room");
  a_.Send("connect");
  std::string join = a_.WaitPrefix("join " + std::to_string(kRoom) + " ", kWait, from);
  ASSERT_NE(join, "") << a_.Transcript() << gw_.LogTail();
  ASSERT_NE(a_.WaitPrefix("enter " + idB, kWait, from), "") << a_.Transcript();
  a_.Send("setmedia " + idB);
  EXPECT_NE(a_.WaitPrefix("open " + idB + " 0", kWait, from), "") << a_.Transcript() << gw_.LogTail();
  a_.Send("watch " + idB);
  EXPECT_NE(a_.WaitPrefix("frame " + idB + " ", kWait, from), "") << a_.Transcript();
  a_.Send("disconnect");
  b_.Send("disconnect");
  EXPECT_NE(a_.WaitPrefix("disconnect 0", kWait, from), "") << a_.Transcript();
}

// The gateway drops A's session without a word, and A at once makes a new room and connects
// again (a user who presses "Enter class" again, a page that retries) before anything it sent
// has found the session gone: the first answer of 458 reports the loss once, and A goes on
// in a new session, joins and receives B's media.
TEST_P(RoomLostSessionTest, RejoinRightAfterASilentLossMakesANewSessionAndJoins) {
  if (!gw_.has_admin()) GTEST_SKIP() << "needs the gateway's admin API (TOVEL_TEST_JANUS_ADMIN and its secret)";
  std::string idB, lost;
  size_t from = 0;
  ASSERT_NO_FATAL_FAILURE(LoseSessionOfA(&idB, &lost, &from));
  a_.Send("room");
  a_.Send("connect");

  std::string join = a_.WaitPrefix("join " + std::to_string(kRoom) + " ", kWait, from);
  ASSERT_NE(join, "") << a_.Transcript() << gw_.LogTail();
  ASSERT_NE(a_.WaitPrefix("enter " + idB, kWait, from), "") << a_.Transcript();
  a_.Send("setmedia " + idB);
  EXPECT_NE(a_.WaitPrefix("open " + idB + " 0", kWait, from), "") << a_.Transcript() << gw_.LogTail();
  size_t joined = a_.Count();
  a_.Send("session");
  auto renewed = Words(a_.WaitPrefix("session ", kWait, joined));
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_NE(renewed[1], lost);
  a_.Send("connected?");
  EXPECT_EQ(a_.WaitPrefix("is-connected", kWait, joined), "is-connected 1");
  PeerProcess::PollUntil([] { return false; }, 3000);  // a loop would show here
  std::vector<std::string> reports;
  for (size_t i = from; i < a_.Count(); ++i)
    if (a_.At(i).text.rfind("disconnect ", 0) == 0) reports.push_back(a_.At(i).text);
  EXPECT_EQ(reports, std::vector<std::string>{"disconnect 458"}) << a_.Transcript();
  a_.Send("disconnect");
  b_.Send("disconnect");
  EXPECT_NE(a_.WaitPrefix("disconnect 0", kWait, joined), "") << a_.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Transports, RoomLostSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WebSocket" : "Http"; });

// Rooms of the fixture's configuration that take other codecs than VP8/Opus: both members
// publish and subscribe to each other, and pictures and sound reach each side.
TEST_F(RoomGatewayTest, RoomsOfOtherCodecsCarryMediaBothWays) {
  for (const tovel_test::JanusCodecRoom& room : tovel_test::kCodecRooms) {
    SCOPED_TRACE(std::string(room.videocodec) + "/" + room.audiocodec);
    if (gw_.external()) {
      ASSERT_TRUE(CreateRoom(gw_.http_url(), room.id, room.videocodec, room.audiocodec));
    }
    PeerProcess a, b;
    std::string ids[2] = {StartMember(a, "alice", "", room.id), StartMember(b, "bob", gw_.ws_url(), room.id)};
    PeerProcess* peers[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      ASSERT_FALSE(ids[i].empty());
      peers[i]->Send("stats - 500");
      peers[i]->Send("publish");
      ASSERT_NE(peers[i]->WaitPrefix("open " + ids[i] + " 0", kWait), "") << peers[i]->Transcript() << gw_.LogTail();
    }
    for (int i = 0; i < 2; ++i) {
      PeerProcess& p = *peers[i];
      const std::string& other = ids[1 - i];
      ASSERT_NE(p.WaitPrefix("enter " + other, kWait), "") << p.Transcript();
      size_t before = p.Count();
      p.Send("subscribe " + other);
      ASSERT_EQ(p.WaitPrefix("subscribe-call", kWait, before), "subscribe-call 1");
      // The subscription opens under a handle of its own; its frames come under that name.
      std::string handle;
      ASSERT_GE(p.WaitFor(
                    [&](const std::string& s) {
                      auto w = Words(s);
                      if (w.size() != 3 || w[0] != "open" || w[1] == ids[i]) return false;
                      handle = w[1];
                      return true;
                    },
                    kWait, before),
                0)
          << p.Transcript() << gw_.LogTail();
      p.Send("watch " + handle);
      std::string frame = p.WaitPrefix("frame " + handle + " 640x480", kWait);
      EXPECT_NE(frame, "") << p.Transcript() << gw_.LogTail();
      // Sound arrives too: the statistics of the received stream count audio bytes.
      EXPECT_TRUE(PeerProcess::PollUntil(
          [&] {
            for (const auto& l : p.Lines()) {
              auto w = Words(l.text);
              if (w.size() == 7 && w[0] == "stats" && w[1] != ids[i] && atoll(w[4].c_str()) > 0 &&
                  atoll(w[5].c_str()) > 0 && atoll(w[6].c_str()) > 0)
                return true;
            }
            return false;
          },
          kWait))
          << p.Transcript();
    }
    for (PeerProcess* p : peers) {
      EXPECT_FALSE(p->HasPrefix("offthread")) << p->Transcript();
      EXPECT_EQ(p->Quit(), 0) << p->Transcript();
    }
  }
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

// The class's TURN server for sending is used: the member gathers a relayed candidate through
// a real TURN server and trickles it to the gateway (the gateway's own view of the handle
// lists it), media flows, and the TURN password never reaches the member's log.
TEST_F(RoomGatewayTest, TurnServerForSendingGivesTheGatewayARelayedCandidate) {
  if (!gw_.has_admin()) GTEST_SKIP() << "reads the gateway's handles through its admin API";
  tovel_test::TurnServer turn;
  ASSERT_TRUE(turn.Start()) << turn.LogTail();
  ASSERT_TRUE(a_.Start(PeerProgram(), {gw_.http_url(), std::to_string(kRoom), "relayed"}));
  ASSERT_NE(a_.WaitPrefix("ready", kWait), "") << a_.Transcript();
  a_.Send("watchlog " + turn.password());
  a_.Send("sendice " + turn.url() + " " + turn.user() + " " + turn.password());
  EXPECT_EQ(a_.WaitPrefix("sendice-call", kWait), "sendice-call 1") << a_.Transcript();
  a_.Send("connect");
  std::string join = a_.WaitPrefix("join ", kWait);
  ASSERT_NE(join, "") << a_.Transcript() << gw_.LogTail();
  std::string id = Words(join).back();
  a_.Send("publish");
  ASSERT_NE(a_.WaitPrefix("open " + id + " 0", kWait), "") << a_.Transcript() << gw_.LogTail();

  // Every handle of every session on the gateway: one of them has our relayed candidate.
  auto relayedCandidateSeen = [&] {
    for (const std::string& session : gw_.ListSessions()) {
      Json::Value request;
      request["janus"] = "list_handles";
      const Json::Value handles = gw_.Admin(session, request)["handles"];
      for (const Json::Value& handle : handles) {
        if (!handle.isIntegral()) continue;
        request["janus"] = "handle_info";
        const Json::Value info = gw_.Admin(session + "/" + std::to_string(handle.asUInt64()), request)["info"];
        for (const Json::Value& c : info["webrtc"]["ice"]["remote-candidates"])
          if (c.isString() && c.asString().find("typ relay") != std::string::npos) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(PeerProcess::PollUntil(relayedCandidateSeen, kWait)) << a_.Transcript() << gw_.LogTail();
  EXPECT_FALSE(a_.HasPrefix("leaked")) << "the TURN password reached the log";
}

}  // namespace
