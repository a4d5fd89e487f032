// The room against the scripted gateway, for what the maintained gateway does not speak or
// will not do on demand: the classic "listener" join and its mend to "subscriber" on error
// 430, feeds that vanish, the muxed listener's "muxed-listener" / "add" / "configure" exchange,
// and a gateway that sends garbage or events for handles that are gone.
// The test thread is the signalling thread; every observer call is checked to arrive on it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_tap.h"
#include "support/scripted_gateway.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/pc_test_util.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace {

using tovel_test::ScriptedGateway;

std::thread::id g_main;

class Recorder : public tovel_rtc::IRoomObserver {
 public:
  // Statistics go to `stats` ("<id> <bytes received>"), apart from the event log.
  explicit Recorder(std::vector<std::string>* log, std::vector<std::string>* stats = nullptr)
      : log_(log), stats_(stats) {}
  void OnMemberEnter(const tovel_rtc::IdName* m) override { Note(std::string("enter ") + m->id + " " + m->name); }
  void OnMemberLeave(const tovel_rtc::IdName* m) override { Note(std::string("leave ") + m->id); }
  void OnMemberOpen(const tovel_rtc::IdName* m, int r) override {
    Note(std::string("open ") + m->id + " " + m->name + " " + std::to_string(r));
  }
  void OnMemberClose(const tovel_rtc::IdName* m, int r) override {
    Note(std::string("close ") + m->id + " " + std::to_string(r));
  }
  void OnMemberSwitch(const tovel_rtc::IdName* m, int r) override {
    Note(std::string("switch ") + m->id + " " + std::to_string(r));
  }
  void OnRecvData(const tovel_rtc::IdName*, const char*, int) override { Note("data"); }
  void OnDataState(int s) override { Note("datastate " + std::to_string(s)); }
  void OnRoomClose(int room) override { Note("roomclose " + std::to_string(room)); }
  void OnJoinRoom(int room, const tovel_rtc::IdName* me) override {
    Note("join " + std::to_string(room) + " " + me->id);
  }
  void OnGotStats(const tovel_rtc::IdName* m, const tovel_rtc::MemberStats* st) override {
    if (stats_) stats_->push_back(std::string(m->id) + " " + std::to_string(st->bsRecv));
  }
  void OnDisconnect(int reason) override { Note("disconnect " + std::to_string(reason)); }
  void OnConnect() override { Note("connect"); }

 private:
  void Note(const std::string& s) {
    log_->push_back(std::this_thread::get_id() == g_main ? s : "offthread " + s);
  }
  std::vector<std::string>* log_;
  std::vector<std::string>* stats_;
};

Json::Value PluginEvent(const std::string& path, const std::string& transaction, const Json::Value& data) {
  Json::Value ev;
  ev["janus"] = "event";
  ev["transaction"] = transaction;
  ev["sender"] = Json::Int64(atoll(path.c_str() + path.rfind('/') + 1));
  ev["plugindata"]["plugin"] = "janus.plugin.videoroom";
  ev["plugindata"]["data"] = data;
  return ev;
}

ScriptedGateway::HttpReply Ack(const Json::Value& req) {
  return {200, "{\"janus\":\"ack\",\"transaction\":\"" + req["transaction"].asString() + "\"}", false};
}

Json::Value ErrorData(int code, const std::string& text) {
  Json::Value d;
  d["videoroom"] = "event";
  d["error_code"] = code;
  d["error"] = text;
  return d;
}

class RoomScriptedTest : public ::testing::Test {
 protected:
  // The gateway's answer to one plugin message; null: the default echo.
  using Answer = std::function<Json::Value(const std::string& path, const Json::Value& body)>;

  // The gateway's media side of the handle at `path`: `sender` sends the stand-in camera
  // (320x240, 15 fps) in stream `label`; its candidates and its offer reach the handle as the
  // gateway's events from `senderId`.
  // `mangle`, when given, changes the offer on its way to the handle (a hostile gateway).
  void OfferGatewayMedia(pctest::Peer& sender, const std::string& label, const std::string& track,
                         const std::string& path, const Json::Value& senderId,
                         const std::function<std::string(const std::string&)>& mangle = nullptr) {
    auto factory = tovel_rtc::JanusDevice::GetInstance()->GetPeerConnectionFactory();
    ASSERT_TRUE(factory);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.ice_loopback_only = 1;
    sender.pc = factory->CreatePeerConnection(config, &sender);
    ASSERT_TRUE(sender.pc);
    auto stream = factory->CreateLocalMediaStream(label);
    senderDevices_.reset(cricket::DeviceManagerFactory::Create());
    cricket::DeviceManagerInterface* dm = senderDevices_.get();
    std::vector<cricket::Device> cams;
    dm->GetVideoCaptureDevices(&cams);
    ASSERT_FALSE(cams.empty());
    webrtc::FakeConstraints c;
    c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxWidth, 320);
    c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxHeight, 240);
    c.AddMandatory(webrtc::MediaConstraintsInterface::kMaxFrameRate, 15);
    auto source = factory->CreateVideoSource(dm->CreateVideoCapturer(cams.at(0)), &c);
    stream->AddTrack(factory->CreateVideoTrack(track, source.get()).get());
    ASSERT_TRUE(sender.pc->AddStream(stream.get()));
    // Candidates come after this returns: the callback keeps its own copy of the id.
    sender.on_candidate = [this, senderId](const webrtc::IceCandidateInterface* cand) {
      std::string text;
      cand->ToString(&text);
      Json::Value t;
      t["janus"] = "trickle";
      t["sender"] = senderId;
      t["candidate"]["sdpMid"] = cand->sdp_mid();
      t["candidate"]["sdpMLineIndex"] = cand->sdp_mline_index();
      t["candidate"]["candidate"] = text;
      gw_.PushEvent(t);
    };
    auto offer = pctest::CreateObserver::Create(thread_);
    sender.pc->CreateOffer(offer.get(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return offer->done; })) << offer->error;
    ASSERT_TRUE(offer->desc) << offer->error;
    std::string offerSdp;
    offer->desc->ToString(&offerSdp);
    auto setLocal = pctest::SetObserver::Create(thread_);
    sender.pc->SetLocalDescription(setLocal.get(), offer->desc.release());
    ASSERT_TRUE(WaitFor([&] { return setLocal->done; }));
    ASSERT_TRUE(setLocal->ok) << setLocal->error;
    Json::Value ev = PluginEvent(path, "", Json::Value(Json::objectValue));
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["jsep"]["type"] = "offer";
    ev["jsep"]["sdp"] = mangle ? mangle(offerSdp) : offerSdp;
    gw_.PushEvent(ev);
  }

  void SetUp() override {
    g_main = std::this_thread::get_id();
    // Every peer connection of this process keeps ICE on loopback.
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    if (getenv("TOVEL_TEST_VERBOSE")) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    // One signalling thread for the whole process: the Janus client keeps it.
    static bool initialised = tovel_rtc::JanusDevice::GetInstance()->Init(1);
    ASSERT_TRUE(initialised);
    thread_ = tovel_rtc::JanusDevice::GetInstance()->GetSignalingThread();
    gw_.set_post_script([this](const std::string& path, const Json::Value& req)
                            -> std::optional<ScriptedGateway::HttpReply> {
      if (!req.isObject() || req["janus"].asString() != "message") return std::nullopt;
      const Json::Value& body = req["body"];
      Json::Value data;
      Json::Value hostileJoin;
      {
        std::lock_guard<std::mutex> l(mu_);
        hostileJoin = joinData_;
      }
      if (body["request"] == "join" && body["ptype"] == "publisher" && !hostileJoin.isNull()) {
        data = hostileJoin;
      } else if (body["request"] == "join" && body["ptype"] == "publisher") {
        data["videoroom"] = "joined";
        data["room"] = 1234;
        data["id"] = Json::Int64(1001);
        data["private_id"] = 55;
        Json::Value p1, p2;
        p1["id"] = 77;
        p1["display"] = "carol";
        p2["id"] = 78;
        p2["display"] = "dave";
        data["publishers"].append(p1);
        data["publishers"].append(p2);
      } else {
        std::lock_guard<std::mutex> l(mu_);
        if (!answer_) return std::nullopt;
        data = answer_(path, body);
      }
      if (!data.isNull()) {
        Json::Value ev = PluginEvent(path, req["transaction"].asString(), data);
        std::lock_guard<std::mutex> l(mu_);
        if (jsepAnswer_ && req["jsep"].isObject()) ev["jsep"] = jsepAnswer_(req["jsep"]);
        gw_.PushEvent(ev);
      }
      return Ack(req);
    });
    ASSERT_TRUE(gw_.Start());
  }

  void TearDown() override {
    room_.reset();
    tovel_rtc::RoomService::Disconnect();
    Pump(300);
    for (const std::string& e : log_) EXPECT_EQ(e.find("offthread"), std::string::npos) << e;
  }

  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }
  // The session description that answers one the room sent (with a plugin message).
  void SetJsepAnswer(std::function<Json::Value(const Json::Value& jsep)> a) {
    std::lock_guard<std::mutex> l(mu_);
    jsepAnswer_ = std::move(a);
  }
  // The plugin data that answers the publisher's join; null: the usual room with two members.
  void SetJoinData(const Json::Value& data) {
    std::lock_guard<std::mutex> l(mu_);
    joinData_ = data;
  }

  bool WaitFor(const std::function<bool()>& done, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_->ProcessMessages(10);
    }
    return true;
  }
  void Pump(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) thread_->ProcessMessages(10);
  }
  bool Logged(const std::string& e) {
    for (const auto& l : log_)
      if (l == e) return true;
    return false;
  }
  std::string Log() {
    std::string s;
    for (const auto& l : log_) s += l + "\n";
    return s;
  }
  // The plugin-message bodies received so far whose "request" (and "ptype") match.
  std::vector<std::pair<std::string, Json::Value>> Bodies(const std::string& request, const std::string& ptype = "") {
    std::vector<std::pair<std::string, Json::Value>> out;
    auto reqs = gw_.requests();
    auto paths = gw_.request_paths();
    for (size_t i = 0; i < reqs.size(); ++i) {
      const Json::Value& r = reqs[i];
      if (!r.isObject() || r["janus"].asString() != "message") continue;
      const Json::Value& b = r["body"];
      if (b["request"].asString() != request) continue;
      if (!ptype.empty() && b["ptype"].asString() != ptype) continue;
      out.push_back({paths[i], b});
    }
    return out;
  }

  // Connects, joins the room and waits until both members have entered.
  void JoinRoom() {
    room_.reset(new tovel_rtc::RoomService("me", 1234, true, "", 1));
    room_->SetObserver(new Recorder(&log_));
    ASSERT_TRUE(tovel_rtc::RoomService::ConnectUri(gw_.http_url().c_str()));
    ASSERT_TRUE(WaitFor([&] { return Logged("enter 78 dave"); })) << Log();
    EXPECT_TRUE(Logged("join 1234 1001")) << Log();
    EXPECT_TRUE(Logged("enter 77 carol")) << Log();
  }

  ScriptedGateway gw_;
  rtc::Thread* thread_ = nullptr;
  // The device manager behind the gateway-side sender of a test.
  std::unique_ptr<cricket::DeviceManagerInterface> senderDevices_;
  std::unique_ptr<tovel_rtc::RoomService> room_;
  std::vector<std::string> log_;
  std::mutex mu_;
  Answer answer_;
  std::function<Json::Value(const Json::Value&)> jsepAnswer_;
  Json::Value joinData_;
};

// A single-feed listener joins as "listener" for its feed (with the private id); a gateway that
// answers 430 gets the same subscription once more as "subscriber"; any other refusal (the feed
// has vanished) is reported as a failed join with no second try.
TEST_F(RoomScriptedTest, FeedListenerJoinsAsListenerAndMendsTo430) {
  struct Case {
    const char* name;
    int feed;             // a member of its own for each case
    int listenerError;    // 0: the gateway accepts "listener"
    int subscriberError;  // answer to a "subscriber" join
    int joins;            // join requests the listener handle sends
    const char* report;   // the OnMemberOpen result reported, or null for none
  };
  static const Case cases[] = {
      {"old gateway", 90, 0, 0, 1, nullptr},
      {"maintained gateway", 91, 430, 0, 2, nullptr},
      {"feed vanished", 92, 428, 0, 1, "2"},
      {"vanished after the mend", 93, 430, 428, 2, "2"},
  };
  auto caseOf = [](const Json::Value& body) -> const Case* {
    int64_t feed = body["feed"].isIntegral() ? body["feed"].asInt64()
                                              : body["streams"][0]["feed"].asInt64();
    for (const Case& c : cases)
      if (c.feed == feed) return &c;
    return nullptr;
  };
  SetAnswer([caseOf](const std::string&, const Json::Value& body) {
    if (body["ptype"] == "muxed-listener") return ErrorData(430, "Invalid element (ptype)");
    const Case* c = caseOf(body);
    if (!c || body["request"] != "join") return Json::Value();
    if (body["ptype"] == "listener" && c->listenerError) return ErrorData(c->listenerError, "refused");
    if (body["ptype"] == "subscriber" && c->subscriberError) return ErrorData(c->subscriberError, "No such feed");
    Json::Value d;
    d["videoroom"] = "attached";
    d["id"] = c->feed;
    d["display"] = "member";
    return d;
  });
  JoinRoom();
  std::string pubPath = Bodies("join", "publisher")[0].first;
  Json::Value list;
  for (const Case& c : cases) {
    Json::Value p;
    p["id"] = c.feed;
    p["display"] = "member";
    list["publishers"].append(p);
  }
  list["videoroom"] = "event";
  gw_.PushEvent(PluginEvent(pubPath, "", list));
  ASSERT_TRUE(WaitFor([&] { return Logged("enter 93 member"); })) << Log();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovel_rtc::MediaFlags media{true, true, false};
    ASSERT_TRUE(room_->SubscribeMedia(std::to_string(c.feed).c_str(), &media));
    auto mineNow = [&] {
      std::vector<std::pair<std::string, Json::Value>> out;
      for (auto& b : Bodies("join"))
        if (b.second["ptype"] != "publisher" && b.second["ptype"] != "muxed-listener" && caseOf(b.second) == &c)
          out.push_back(b);
      return out;
    };
    ASSERT_TRUE(WaitFor([&] { return static_cast<int>(mineNow().size()) >= c.joins; })) << Log();
    Pump(300);
    auto mine = mineNow();
    ASSERT_EQ(static_cast<int>(mine.size()), c.joins);
    EXPECT_EQ(mine[0].second["ptype"].asString(), "listener");
    EXPECT_EQ(mine[0].second["feed"].asInt64(), c.feed);
    EXPECT_EQ(mine[0].second["private_id"].asInt64(), 55);
    EXPECT_EQ(mine[0].second["room"].asInt64(), 1234);
    if (c.joins == 2) {
      EXPECT_EQ(mine[1].first, mine[0].first);  // the same handle
      EXPECT_EQ(mine[1].second["ptype"].asString(), "subscriber");
      ASSERT_TRUE(mine[1].second["streams"].isArray());
      EXPECT_EQ(mine[1].second["streams"][0]["feed"].asInt64(), c.feed);
      EXPECT_EQ(mine[1].second["private_id"].asInt64(), 55);
    }
    std::string handle = mine[0].first.substr(mine[0].first.rfind('/') + 1);
    if (c.report)
      EXPECT_TRUE(WaitFor([&] { return Logged("open " + handle + " member " + c.report); }, 5000)) << Log();
    else
      for (const auto& e : log_) EXPECT_NE(e.rfind("open " + handle, 0), 0u) << e;
    // The extra listener ends by its handle id; an unknown handle id ends nothing.
    EXPECT_FALSE(room_->UnSubscribeMedia("1"));
    EXPECT_TRUE(room_->UnSubscribeMedia(handle.c_str()));
  }
}

// The muxed listener: feeds asked for before "muxed-created" wait and go out in one "add";
// "muxed-attached" confirms them (a missing flag counts as true); asking again configures the
// feed (OnMemberSwitch 0, or 6 when the gateway refuses); a member leaving drops its feed
// without any request.
TEST_F(RoomScriptedTest, MuxedListenerAddsPendingFeedsConfiguresAndForgetsLeavers) {
  std::atomic<bool> holdCreated{true};
  std::string muxedPath, muxedTransaction;
  std::atomic<bool> refuseConfigure{false};
  SetAnswer([&](const std::string& path, const Json::Value& body) {
    Json::Value d;
    if (body["ptype"] == "muxed-listener") {
      if (holdCreated) {
        muxedPath = path;  // answered later by the test
        return Json::Value();
      }
      d["videoroom"] = "muxed-created";
    } else if (body["request"] == "add") {
      d["videoroom"] = "muxed-attached";
      for (const auto& l : body["listeners"]) {
        Json::Value f;
        f["id"] = l["feed"];
        if (l["feed"].asInt64() == 77) f["audio"] = true, f["video"] = false;  // 77: no data flag
        d["feeds"].append(f);
      }
    } else if (body["request"] == "configure") {
      if (refuseConfigure) return ErrorData(424, "refused");
      d["videoroom"] = "event";
      d["configured"] = "ok";
    } else {
      return Json::Value();
    }
    return d;
  });
  JoinRoom();
  ASSERT_TRUE(WaitFor([&] { return !Bodies("join", "muxed-listener").empty(); })) << Log();
  auto mj = Bodies("join", "muxed-listener")[0].second;
  EXPECT_EQ(mj["private_id"].asInt64(), 55);
  EXPECT_EQ(mj["room"].asInt64(), 1234);

  // Asked before the muxed join finished: pending, nothing sent.
  tovel_rtc::MediaFlags av{true, true, false}, audioOnly{true, false, false};
  EXPECT_TRUE(room_->SetMemberMedia("77", &av));
  EXPECT_TRUE(room_->SetMemberMedia("78", &audioOnly));
  EXPECT_FALSE(room_->SetMemberMedia("99", &av));  // not a member
  EXPECT_FALSE(room_->SetMemberMedia("1001", &av));  // the own id is no member
  Pump(200);
  EXPECT_TRUE(Bodies("add").empty());

  // "muxed-created" arrives: one "add" with both feeds.
  Json::Value created;
  created["videoroom"] = "muxed-created";
  // The client matches events by transaction: send it with the join's own transaction.
  for (const auto& r : gw_.requests())
    if (r.isObject() && r["body"]["ptype"] == "muxed-listener")
      gw_.PushEvent(PluginEvent(muxedPath, r["transaction"].asString(), created));
  ASSERT_TRUE(WaitFor([&] { return !Bodies("add").empty(); })) << Log();
  Pump(300);
  auto adds = Bodies("add");
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(adds[0].second["listeners"].size(), 2u);
  EXPECT_EQ(adds[0].second["listeners"][0]["feed"].asInt64(), 77);
  EXPECT_TRUE(adds[0].second["listeners"][0]["video"].asBool());
  EXPECT_EQ(adds[0].second["listeners"][1]["feed"].asInt64(), 78);
  EXPECT_FALSE(adds[0].second["listeners"][1]["video"].asBool());

  // Confirmed by "muxed-attached": 77 as the gateway gave it (audio, no video, data absent =
  // true), 78 with every flag absent = all true.
  tovel_rtc::MediaFlags got;
  ASSERT_TRUE(WaitFor([&] { return room_->GetMemberMedia("77", &got) && !got.video; })) << Log();
  EXPECT_TRUE(got.audio);
  EXPECT_TRUE(got.data);
  ASSERT_TRUE(room_->GetMemberMedia("78", &got));
  EXPECT_TRUE(got.audio && got.video && got.data);
  EXPECT_FALSE(room_->GetMemberMedia("99", &got));

  // Asking again configures the feed.
  EXPECT_TRUE(room_->SetMemberMedia("77", &audioOnly));
  ASSERT_TRUE(WaitFor([&] { return Logged("switch 77 0"); })) << Log();
  auto confs = Bodies("configure");
  ASSERT_FALSE(confs.empty());
  EXPECT_EQ(confs.back().second["feed"].asInt64(), 77);
  EXPECT_FALSE(confs.back().second["video"].asBool());
  refuseConfigure = true;
  EXPECT_TRUE(room_->SetMemberMedia("78", &av));
  ASSERT_TRUE(WaitFor([&] { return Logged("switch 78 6"); })) << Log();

  // A member leaves: its feed is forgotten, no request goes out.
  size_t requests = gw_.requests().size();
  Json::Value leaving;
  leaving["videoroom"] = "event";
  leaving["leaving"] = 77;
  std::string pubPath = Bodies("join", "publisher")[0].first;
  gw_.PushEvent(PluginEvent(pubPath, "", leaving));
  ASSERT_TRUE(WaitFor([&] { return Logged("leave 77"); })) << Log();
  EXPECT_FALSE(room_->GetMemberMedia("77", &got));
  EXPECT_EQ(room_->GetMembers(nullptr, 0), 1);
  for (size_t i = requests; i < gw_.requests().size(); ++i)
    EXPECT_NE(gw_.requests()[i]["janus"].asString(), "message") << gw_.requests()[i].toStyledString();
}

// Garbage from the gateway and events for handles that are gone are logged and ignored: the
// room keeps working and the observer sees nothing made up.
TEST_F(RoomScriptedTest, GarbageAndEventsForClosedHandlesAreIgnored) {
  SetAnswer([](const std::string&, const Json::Value& body) {
    if (body["ptype"] == "muxed-listener") return ErrorData(430, "Invalid element (ptype)");
    return Json::Value();
  });
  JoinRoom();
  std::string pubPath = Bodies("join", "publisher")[0].first;
  size_t events = log_.size();

  auto event = [&](const std::string& path, const Json::Value& data) { gw_.PushEvent(PluginEvent(path, "", data)); };
  Json::Value d;
  // Members that do not exist, lists of the wrong type, unknown kinds.
  d = Json::Value();
  d["videoroom"] = "event";
  d["leaving"] = 4242;
  event(pubPath, d);
  d = Json::Value();
  d["videoroom"] = "event";
  d["unpublished"] = "nobody";
  event(pubPath, d);
  d = Json::Value();
  d["videoroom"] = "event";
  d["publishers"] = "not a list";
  event(pubPath, d);
  d = Json::Value();
  d["videoroom"] = "event";
  d["publishers"].append(Json::Value("not an object"));
  d["publishers"].append(Json::Value());
  Json::Value again;
  again["id"] = 77;
  again["display"] = "carol";
  d["publishers"].append(again);  // already a member: no second enter
  event(pubPath, d);
  d = Json::Value();
  d["videoroom"] = 12;
  event(pubPath, d);
  event(pubPath, Json::Value("plugin data that is a string"));
  d = Json::Value();
  d["videoroom"] = "event";
  d["error"] = "something";
  event(pubPath, d);
  // Events for a handle that never was or has been closed.
  d = Json::Value();
  d["videoroom"] = "event";
  d["leaving"] = 77;
  event("/janus/1/999999", d);
  Json::Value raw;
  raw["janus"] = "hangup";
  raw["sender"] = 999999;
  gw_.PushEvent(raw);
  raw = Json::Value();
  raw["janus"] = "webrtcup";
  raw["sender"] = "not a number";
  gw_.PushEvent(raw);
  gw_.PushEvent(Json::Value("a bare string"));
  gw_.PushEvent(Json::Value(Json::arrayValue));
  Json::Value noPlugin;
  noPlugin["janus"] = "event";
  noPlugin["sender"] = Json::Int64(atoll(pubPath.c_str() + pubPath.rfind('/') + 1));
  noPlugin["plugindata"] = 5;
  gw_.PushEvent(noPlugin);

  // A last real event shows that everything before it was read and passed over.
  d = Json::Value();
  d["videoroom"] = "event";
  Json::Value erin;
  erin["id"] = 79;
  erin["display"] = "erin";
  d["publishers"].append(erin);
  event(pubPath, d);
  ASSERT_TRUE(WaitFor([&] { return Logged("enter 79 erin"); })) << Log();
  std::vector<std::string> after(log_.begin() + events, log_.end());
  ASSERT_EQ(after.size(), 1u) << Log();
  EXPECT_EQ(room_->GetMembers(nullptr, 0), 3);

  // Operations on members that do not exist fail cleanly.
  tovel_rtc::MediaFlags av{true, true, false}, none{false, false, false}, out;
  EXPECT_FALSE(room_->SubscribeMedia("4242", &av));
  EXPECT_FALSE(room_->SubscribeMedia("77", &none));
  EXPECT_FALSE(room_->GetMemberStream("4242", &out));
  EXPECT_FALSE(room_->SetMemberStream("4242", &av));
  EXPECT_FALSE(room_->SetVolume("4242", 0.5f));
  // Statistics of other members come from the one muxed handle, so StartMemberStats looks up
  // no member here and is not part of this list.
  EXPECT_EQ(room_->GetMemberStats("4242"), nullptr);
  tovel_rtc::IdName who;
  EXPECT_FALSE(room_->GetMember("4242", &who));

  // A member leaves, then its feed's events still arrive for its closed handle: ignored.
  ASSERT_TRUE(room_->SubscribeMedia("77", &av));
  ASSERT_TRUE(WaitFor([&] { return Bodies("join", "listener").size() >= 1; })) << Log();
  std::string listenerPath = Bodies("join", "listener")[0].first;
  d = Json::Value();
  d["videoroom"] = "event";
  d["leaving"] = 77;
  event(pubPath, d);
  ASSERT_TRUE(WaitFor([&] { return Logged("leave 77"); })) << Log();
  std::string handle = listenerPath.substr(listenerPath.rfind('/') + 1);
  EXPECT_FALSE(room_->UnSubscribeMedia(handle.c_str()));  // it ended with the member
  d = Json::Value();
  d["videoroom"] = "event";
  d["error"] = "late";
  event(listenerPath, d);
  Json::Value jsepEvent = PluginEvent(listenerPath, "", Json::Value(Json::objectValue));
  jsepEvent["jsep"]["type"] = "offer";
  jsepEvent["jsep"]["sdp"] = "v=0 garbage";
  gw_.PushEvent(jsepEvent);
  d = Json::Value();
  d["videoroom"] = "event";
  d["publishers"].append(again);
  event(pubPath, d);
  ASSERT_TRUE(WaitFor([&] { return std::count(log_.begin(), log_.end(), "enter 77 carol") == 2; })) << Log();

  // The room is destroyed on the gateway: OnRoomClose, the room closes itself, and events that
  // still arrive for its handle change nothing.
  d = Json::Value();
  d["videoroom"] = "destroyed";
  d["room"] = 1234;
  event(pubPath, d);
  ASSERT_TRUE(WaitFor([&] { return Logged("roomclose 1234"); })) << Log();
  EXPECT_EQ(room_->GetMembers(nullptr, 0), 0);
  size_t closedAt = log_.size();
  d = Json::Value();
  d["videoroom"] = "event";
  d["publishers"].append(erin);
  event(pubPath, d);
  Pump(500);
  EXPECT_EQ(log_.size(), closedAt) << Log();
}


// Hostile plugin answers (with info logging on, as in the field): each is logged and taken as
// the failure of its request; nothing throws, nothing overflows. A join answer that is not an
// object closes the room; a listener join answer with an object "error" fails that listener
// (2); one whose "id"/"display" are not text is only logged; publisher ids beyond 64 bits are
// refused (a number is never a member, a text of 30 digits names no feed to subscribe to).
TEST_F(RoomScriptedTest, HostilePluginAnswersAreLoggedAndRefused) {
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  struct JoinCase {
    const char* name;
    Json::Value data;
  };
  Json::Value list(Json::arrayValue);
  list.append(1);
  Json::Value hugeId;
  hugeId["videoroom"] = "joined";
  Json::Reader().parse("123456789012345678901234567890", hugeId["id"]);
  const JoinCase joins[] = {
      {"string", Json::Value("joined")}, {"array", list}, {"number", Json::Value(42)}, {"id beyond 64 bits", hugeId}};
  for (const JoinCase& c : joins) {
    SCOPED_TRACE(c.name);
    SetJoinData(c.data);
    log_.clear();
    room_.reset(new tovel_rtc::RoomService("me", 1234, true, "", 1));
    room_->SetObserver(new Recorder(&log_));
    ASSERT_TRUE(tovel_rtc::RoomService::ConnectUri(gw_.http_url().c_str()));
    ASSERT_TRUE(WaitFor([&] { return Logged("roomclose 1234"); })) << Log();
    for (const auto& e : log_) EXPECT_NE(e.rfind("join ", 0), 0u) << e;
  }
  SetJoinData(Json::Value());

  Json::Value attached;
  attached["videoroom"] = "attached";
  attached["id"]["not"] = "text";
  attached["display"].append("neither");
  Json::Value objectError = ErrorData(428, "");
  objectError["error"] = Json::Value(Json::objectValue);
  objectError["error"]["why"] = 1;
  objectError["error_code"] = Json::UInt64(1ULL << 40);  // no int either
  std::atomic<int> which{0};
  SetAnswer([&](const std::string&, const Json::Value& body) {
    if (body["ptype"] == "muxed-listener") return ErrorData(430, "Invalid element (ptype)");
    if (body["request"] != "join") return Json::Value();
    return which == 0 ? attached : objectError;
  });
  log_.clear();
  JoinRoom();
  tovel_rtc::MediaFlags av{true, true, false};
  ASSERT_TRUE(room_->SubscribeMedia("77", &av));
  ASSERT_TRUE(WaitFor([&] { return Bodies("join", "listener").size() == 1; })) << Log();
  Pump(300);
  which = 1;
  ASSERT_TRUE(room_->SubscribeMedia("78", &av));
  ASSERT_TRUE(WaitFor([&] { return Bodies("join", "listener").size() == 2; })) << Log();
  std::string second = Bodies("join", "listener")[1].first;
  std::string handle = second.substr(second.rfind('/') + 1);
  ASSERT_TRUE(WaitFor([&] { return Logged("open " + handle + " dave 2"); })) << Log();
  for (const auto& e : log_) EXPECT_FALSE(e.rfind("open ", 0) == 0 && e.compare(e.size() - 2, 2, " 0") == 0) << e;

  // Publisher ids beyond 64 bits: a number is refused as a member; a text is a member (ids
  // may be texts) whose digits name no feed.
  Json::Value publishers;
  publishers["videoroom"] = "event";
  Json::Value big;
  Json::Reader().parse("123456789012345678901234567890", big["id"]);
  big["display"] = "number";
  publishers["publishers"].append(big);
  Json::Value bigText;
  bigText["id"] = "123456789012345678901234567890";
  bigText["display"] = "text";
  publishers["publishers"].append(bigText);
  Json::Value erin;
  erin["id"] = 79;
  erin["display"] = "erin";
  publishers["publishers"].append(erin);
  gw_.PushEvent(PluginEvent(Bodies("join", "publisher").back().first, "", publishers));
  ASSERT_TRUE(WaitFor([&] { return Logged("enter 79 erin"); })) << Log();
  for (const auto& e : log_) EXPECT_EQ(e.find("number"), std::string::npos) << e;
  ASSERT_TRUE(Logged("enter 123456789012345678901234567890 text")) << Log();
  size_t listeners = Bodies("join", "listener").size();
  EXPECT_FALSE(room_->SubscribeMedia("123456789012345678901234567890", &av));
  EXPECT_FALSE(room_->SetMemberMedia("123456789012345678901234567890", &av));
  Pump(300);
  EXPECT_EQ(Bodies("join", "listener").size(), listeners);
  rtc::LogMessage::LogToDebug(getenv("TOVEL_TEST_VERBOSE") ? rtc::LS_INFO : rtc::LS_NONE);
}

// The own stream opens (0) only for an answer that can be used and that takes what we
// publish: an unreadable answer reports 4, an answer that refused the video ("m=video 0")
// or left the audio inactive on the bundle's port (the gateway's answer to a codec it cannot
// match) reports 2.
TEST_F(RoomScriptedTest, OwnStreamOpensOnlyForAUsableAnswer) {
  struct Case {
    const char* name;
    std::function<Json::Value(const Json::Value& offer)> answer;
    const char* report;
  };
  // Our own offer read back as the answer: every section on port 9 without "bundle-only"
  // (an answer never has it), the video section on port 0 when refused, the audio section's
  // direction "inactive" when asked.
  auto asAnswer = [](const Json::Value& offer, bool refuseVideo, bool inactiveAudio = false) {
    std::istringstream in(offer["sdp"].asString());
    std::string sdp;
    bool inAudio = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "a=bundle-only") continue;
      if (inAudio && inactiveAudio && (line == "a=sendonly" || line == "a=sendrecv" || line == "a=recvonly"))
        line = "a=inactive";
      if (line.rfind("m=", 0) == 0) {
        inAudio = line.rfind("m=audio ", 0) == 0;
        size_t port = line.find(' ');
        size_t portEnd = line.find(' ', port + 1);
        bool refused = refuseVideo && line.rfind("m=video ", 0) == 0;
        line.replace(port + 1, portEnd - port - 1, refused ? "0" : "9");
      }
      sdp += line + "\r\n";
    }
    Json::Value a;
    a["type"] = "answer";
    a["sdp"] = sdp;
    return a;
  };
  const Case cases[] = {
      {"garbage", [](const Json::Value&) { return Json::Value("garbage"); }, "4"},
      {"unparsable sdp",
       [](const Json::Value&) {
         Json::Value a;
         a["type"] = "answer";
         a["sdp"] = "v=0 nothing";
         return a;
       },
       "4"},
      {"video refused", [&](const Json::Value& o) { return asAnswer(o, true); }, "2"},
      {"audio inactive on port 9", [&](const Json::Value& o) { return asAnswer(o, false, true); }, "2"},
      {"usable", [&](const Json::Value& o) { return asAnswer(o, false); }, "0"},
  };
  SetAnswer([](const std::string&, const Json::Value& body) {
    if (body["ptype"] == "muxed-listener") return ErrorData(430, "Invalid element (ptype)");
    Json::Value d;
    if (body["request"] != "configure") return d;
    d["videoroom"] = "event";
    d["configured"] = "ok";
    return d;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetJsepAnswer(c.answer);
    log_.clear();
    JoinRoom();
    ASSERT_TRUE(room_->Publish(true, true));
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& e : log_)
        if (e.rfind("open 1001 ", 0) == 0) return true;
      return false;
    })) << Log();
    Pump(200);
    EXPECT_TRUE(Logged(std::string("open 1001 me ") + c.report)) << Log();
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(), [](const std::string& e) { return e.rfind("open 1001", 0) == 0; }),
              1) << Log();
    room_.reset();
  }
}

// Room codecs this build cannot send (the names are known, the encoders are not here) are
// refused at Publish with the reason logged, before any offer goes out.
TEST_F(RoomScriptedTest, CodecsThisBuildCannotSendAreRefusedAtPublish) {
  const struct {
    const char* audio;
    const char* video;
    const char* reason;
  } cases[] = {
      {"isac16", "vp8", "audio codec isac16 cannot be sent"},
      {"isac32", "vp8", "audio codec isac32 cannot be sent"},
      {"opus", "h265", "video codec h265 cannot be sent"},
  };
  const std::string audio = tovel_rtc::GetDefaultAudioCodec(), video = tovel_rtc::GetDefaultVideoCodec();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(tovel_rtc::DefaultAudioCodec(c.audio));
    ASSERT_TRUE(tovel_rtc::DefaultVideoCodec(c.video));
    tovel_test::LogTap tap;
    log_.clear();
    JoinRoom();
    EXPECT_FALSE(room_->Publish(true, true));
    EXPECT_TRUE(tap.Has(c.reason)) << tap.All();
    Pump(300);
    EXPECT_FALSE(Logged("open 1001 ")) << Log();
    room_.reset();
  }
  tovel_rtc::DefaultAudioCodec(audio.empty() ? "opus" : audio.c_str());
  tovel_rtc::DefaultVideoCodec(video.empty() ? "vp8" : video.c_str());
  // The same room with codecs this build sends publishes.
  log_.clear();
  JoinRoom();
  EXPECT_TRUE(room_->Publish(true, true));
  room_.reset();
}

// A gateway that refuses the muxed listener (430): the refusal is taken once (no new muxed
// join every 10 s) and SetMemberMedia receives the member through its own single-feed
// listener, with the events and the stream name the muxed listener gives. Statistics of the
// member come once per cycle; when the member leaves its stream closes (OnMemberClose 0), no
// statistics of it follow, and the video manager keeps no frame of it.
TEST_F(RoomScriptedTest, MuxedRefusedMembersComeThroughSingleFeedListeners) {
  std::vector<std::string> stats;
  SetAnswer([&](const std::string&, const Json::Value& body) {
    Json::Value d;
    if (body["ptype"] == "muxed-listener" || body["ptype"] == "listener") return ErrorData(430, "Invalid element (ptype)");
    if (body["request"] == "join" && body["ptype"] == "subscriber") {
      d["videoroom"] = "attached";
      d["id"] = body["streams"][0]["feed"];
      d["display"] = "carol";
    } else if (body["request"] == "start") {
      d["videoroom"] = "event";
      d["started"] = "ok";
    } else {
      return Json::Value();
    }
    return d;
  });
  room_.reset(new tovel_rtc::RoomService("me", 1234, true, "", 1));
  room_->SetObserver(new Recorder(&log_, &stats));
  ASSERT_TRUE(tovel_rtc::RoomService::ConnectUri(gw_.http_url().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Logged("enter 78 dave"); })) << Log();
  ASSERT_TRUE(room_->StartMemberStats("", 300));
  // Asked while the muxed join is under way, and asked after its refusal: both go through
  // single-feed listeners.
  tovel_rtc::MediaFlags av{true, true, false};
  ASSERT_TRUE(room_->SetMemberMedia("77", &av));
  ASSERT_TRUE(WaitFor([&] { return !Bodies("join", "muxed-listener").empty(); })) << Log();
  ASSERT_TRUE(WaitFor([&] { return Bodies("join", "subscriber").size() == 1; })) << Log();
  std::string listenerPath = Bodies("join", "subscriber")[0].first;
  EXPECT_EQ(Bodies("join", "subscriber")[0].second["streams"][0]["feed"].asInt64(), 77);
  Json::Value senderId = Json::Int64(atoll(listenerPath.c_str() + listenerPath.rfind('/') + 1));

  // The gateway's media side for feed 77.
  pctest::Peer sender("gateway", thread_);
  ASSERT_NO_FATAL_FAILURE(OfferGatewayMedia(sender, "janus", "janusv0", listenerPath, senderId));

  auto startJsep = [&]() -> std::string {
    for (const auto& r : gw_.requests())
      if (r.isObject() && r["body"]["request"] == "start" && r["jsep"]["type"] == "answer")
        return r["jsep"]["sdp"].asString();
    return "";
  };
  ASSERT_TRUE(WaitFor([&] { return !startJsep().empty(); })) << Log();
  auto setRemote = pctest::SetObserver::Create(thread_);
  sender.pc->SetRemoteDescription(setRemote.get(), webrtc::CreateSessionDescription("answer", startJsep()));
  ASSERT_TRUE(WaitFor([&] { return setRemote->done; }));
  ASSERT_TRUE(setRemote->ok) << setRemote->error;
  size_t fed = 0;
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  auto feedCandidates = [&] {
    auto reqs = gw_.requests();
    auto paths = gw_.request_paths();
    for (; fed < reqs.size(); ++fed) {
      const Json::Value& r = reqs[fed];
      if (!r.isObject() || r["janus"] != "trickle" || paths[fed] != listenerPath) continue;
      const Json::Value& cand = r["candidate"];
      if (!cand.isObject() || !cand["candidate"].isString()) continue;
      std::unique_ptr<webrtc::IceCandidateInterface> ic(webrtc::CreateIceCandidate(
          cand["sdpMid"].asString(), cand["sdpMLineIndex"].asInt(), cand["candidate"].asString(), nullptr));
      if (ic) sender.pc->AddIceCandidate(ic.get());
    }
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        feedCandidates();
        return Logged("open 77 carol 0") && mgr->GetLastFrame("77", nullptr);
      },
      30000))
      << Log();
  EXPECT_EQ(mgr->GetLastFrame("77", nullptr)->width(), 320);
  tovel_rtc::MediaFlags got;
  ASSERT_TRUE(room_->GetMemberStream("77", &got));
  EXPECT_TRUE(got.video);

  // Statistics of 77, once per cycle: once bytes have come, no report of 77 says 0.
  auto statsOf77 = [&] {
    std::vector<long long> out;
    for (const auto& l : stats)
      if (l.rfind("77 ", 0) == 0) out.push_back(atoll(l.c_str() + 3));
    return out;
  };
  ASSERT_TRUE(WaitFor([&] {
    feedCandidates();
    auto v = statsOf77();
    return v.size() >= 6 && v.back() > 0;
  })) << Log();
  auto v = statsOf77();
  bool flowing = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (flowing) {
      EXPECT_GT(v[i], 0) << "report " << i << " of 77 is empty";
    }
    flowing = flowing || v[i] > 0;
  }
  ASSERT_NE(room_->GetMemberStats("77"), nullptr);
  EXPECT_GT(room_->GetMemberStats("77")->bsRecv, 0);
  // One muxed join in all, and no second one at its 10 s re-check.
  EXPECT_EQ(Bodies("join", "muxed-listener").size(), 1u);

  // The member leaves: its stream closes, its statistics and its last frame are gone.
  Json::Value leaving;
  leaving["videoroom"] = "event";
  leaving["leaving"] = 77;
  gw_.PushEvent(PluginEvent(Bodies("join", "publisher")[0].first, "", leaving));
  ASSERT_TRUE(WaitFor([&] { return Logged("leave 77"); })) << Log();
  EXPECT_TRUE(Logged("close 77 0")) << Log();
  EXPECT_EQ(mgr->GetLastFrame("77", nullptr), nullptr);
  EXPECT_FALSE(room_->GetMemberStream("77", &got));
  size_t statsAtLeave = statsOf77().size();
  Pump(1200);
  EXPECT_EQ(statsOf77().size(), statsAtLeave);
  sender.pc->Close();
  sender.pc = nullptr;
}

// The muxed listener with real media: the test plays the gateway's media side with a peer
// connection of its own that sends the stand-in camera in a stream labelled "fed77" (feed 77).
// Its offer reaches the muxed handle after "add"; the handle answers with "start"; candidates
// go both ways as trickles. The stream opens for member 77 (OnMemberOpen 0), its frames reach
// the video manager under the member's stream name, and the member leaving closes it
// (OnMemberClose 0).
TEST_F(RoomScriptedTest, MuxedListenerReceivesAFeedsMediaAndClosesItWhenTheMemberLeaves) {
  std::mutex stash;
  std::string answerSdp;
  SetAnswer([&](const std::string&, const Json::Value& body) {
    Json::Value d;
    if (body["ptype"] == "muxed-listener") {
      d["videoroom"] = "muxed-created";
    } else if (body["request"] == "add") {
      d["videoroom"] = "muxed-attached";
      for (const auto& l : body["listeners"]) {
        Json::Value f;
        f["id"] = l["feed"];
        d["feeds"].append(f);
      }
    } else if (body["request"] == "start") {
      d["videoroom"] = "event";
      d["started"] = "ok";
    } else {
      return Json::Value();
    }
    return d;
  });
  // The answer comes as the "jsep" of the "start" message: read it from the recorded requests.
  auto startJsep = [&]() -> std::string {
    for (const auto& r : gw_.requests())
      if (r.isObject() && r["body"]["request"] == "start" && r["jsep"]["type"] == "answer")
        return r["jsep"]["sdp"].asString();
    return "";
  };
  JoinRoom();
  ASSERT_TRUE(WaitFor([&] { return !Bodies("join", "muxed-listener").empty(); })) << Log();
  std::string muxedPath = Bodies("join", "muxed-listener")[0].first;
  Json::Value senderId = Json::Int64(atoll(muxedPath.c_str() + muxedPath.rfind('/') + 1));
  tovel_rtc::MediaFlags av{true, true, false};
  ASSERT_TRUE(room_->SetMemberMedia("77", &av));
  ASSERT_TRUE(WaitFor([&] { return !Bodies("add").empty(); })) << Log();

  // The gateway's media side.
  pctest::Peer sender("gateway", thread_);
  ASSERT_NO_FATAL_FAILURE(OfferGatewayMedia(sender, "fed77", "fed77v", muxedPath, senderId));

  // Answer back, then the handle's trickled candidates into the sender.
  ASSERT_TRUE(WaitFor([&] { return !startJsep().empty(); })) << Log();
  auto setRemote = pctest::SetObserver::Create(thread_);
  sender.pc->SetRemoteDescription(setRemote.get(), webrtc::CreateSessionDescription("answer", startJsep()));
  ASSERT_TRUE(WaitFor([&] { return setRemote->done; }));
  ASSERT_TRUE(setRemote->ok) << setRemote->error;
  size_t fed = 0;
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto reqs = gw_.requests();
        auto paths = gw_.request_paths();
        for (; fed < reqs.size(); ++fed) {
          const Json::Value& r = reqs[fed];
          if (!r.isObject() || r["janus"] != "trickle" || paths[fed] != muxedPath) continue;
          const Json::Value& cand = r["candidate"];
          if (!cand.isObject() || !cand["candidate"].isString()) continue;
          std::unique_ptr<webrtc::IceCandidateInterface> ic(webrtc::CreateIceCandidate(
              cand["sdpMid"].asString(), cand["sdpMLineIndex"].asInt(), cand["candidate"].asString(), nullptr));
          if (ic) sender.pc->AddIceCandidate(ic.get());
        }
        return Logged("open 77 carol 0") && mgr->GetLastFrame("77", nullptr);
      },
      30000))
      << Log();
  EXPECT_TRUE(sender.connected());
  tovel_rtc::FrameBufferRef frame = mgr->GetLastFrame("77", nullptr);
  EXPECT_EQ(frame->width(), 320);
  tovel_rtc::MediaFlags got;
  ASSERT_TRUE(room_->GetMemberStream("77", &got));
  EXPECT_TRUE(got.video);

  // The member leaves: its stream is closed and forgotten.
  Json::Value leaving;
  leaving["videoroom"] = "event";
  leaving["leaving"] = 77;
  gw_.PushEvent(PluginEvent(Bodies("join", "publisher")[0].first, "", leaving));
  ASSERT_TRUE(WaitFor([&] { return Logged("leave 77"); })) << Log();
  EXPECT_TRUE(Logged("close 77 0")) << Log();
  EXPECT_FALSE(room_->GetMemberStream("77", &got));
  EXPECT_EQ(mgr->GetLastFrame("77", nullptr), nullptr);  // no frame kept of a departed stream
  sender.pc->Close();
  sender.pc = nullptr;
}

// The media sections of a description: [0] the session part, then one text per m-line.
std::vector<std::string> SdpSections(const std::string& sdp) {
  std::vector<std::string> out(1);
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("m=", 0) == 0) out.emplace_back();
    out.back() += line + "\n";
  }
  return out;
}

std::string Joined(const std::vector<std::string>& sections) {
  std::string s;
  for (const auto& t : sections) s += t;
  return s;
}

std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A subscription offer the handle cannot take (a hostile or broken gateway) is refused before
// the peer connection sees it: the reason is logged, the room reports the member's stream as
// failed (OnMemberOpen 3) and no answer goes out. The first form, a media section repeated
// under its mid while the gateway's media flows, crashed the member inside the media engine.
TEST_F(RoomScriptedTest, SubscriptionOffersOfForbiddenFormsAreRefused) {
  SetAnswer([&](const std::string&, const Json::Value& body) {
    Json::Value d;
    if (body["request"] == "join" && body["ptype"] == "listener") {
      d["videoroom"] = "attached";
      d["id"] = body["feed"];
      d["display"] = "carol";
    } else if (body["request"] == "start") {
      d["videoroom"] = "event";
      d["started"] = "ok";
    } else {
      return Json::Value();
    }
    return d;
  });
  JoinRoom();
  tovel_test::LogTap tap;
  // Opens an extra listener of member 77; the path of its handle.
  auto subscribe = [&]() -> std::string {
    size_t joins = Bodies("join", "listener").size();
    tovel_rtc::MediaFlags av{true, true, false};
    EXPECT_TRUE(room_->SubscribeMedia("77", &av));
    EXPECT_TRUE(WaitFor([&] { return Bodies("join", "listener").size() == joins + 1; })) << Log();
    auto bodies = Bodies("join", "listener");
    return bodies.size() > joins ? bodies.back().first : "";
  };
  auto handleOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  auto answerFrom = [&](const std::string& path) -> std::string {
    auto reqs = gw_.requests();
    auto paths = gw_.request_paths();
    for (size_t i = 0; i < reqs.size(); ++i)
      if (paths[i] == path && reqs[i]["body"]["request"] == "start" && reqs[i]["jsep"]["type"] == "answer")
        return reqs[i]["jsep"]["sdp"].asString();
    return "";
  };
  auto refused = [&](const std::string& path) { return Logged("open " + handleOf(path) + " carol 3"); };

  // The repeated section with media: a gateway side that sends the camera, and an offer that
  // repeats its video section under the same mid.
  std::string offer;
  {
    std::string path = subscribe();
    ASSERT_FALSE(path.empty());
    pctest::Peer sender("gateway", thread_);
    ASSERT_NO_FATAL_FAILURE(OfferGatewayMedia(sender, "janus", "janusv0", path, Json::Int64(atoll(handleOf(path).c_str())),
                                              [&](const std::string& sdp) {
                                                offer = sdp;
                                                auto sections = SdpSections(sdp);
                                                sections.push_back(sections[1]);
                                                return Joined(sections);
                                              }));
    ASSERT_TRUE(WaitFor([&] { return refused(path) || !answerFrom(path).empty(); })) << Log();
    if (!answerFrom(path).empty()) {
      // Taken: the media goes ahead as a gateway would send it (this is where it crashed).
      auto sections = SdpSections(answerFrom(path));
      sections.resize(2);
      auto setRemote = pctest::SetObserver::Create(thread_);
      sender.pc->SetRemoteDescription(setRemote.get(), webrtc::CreateSessionDescription("answer", Joined(sections)));
      size_t fed = 0;
      WaitFor(
          [&] {
            auto reqs = gw_.requests();
            auto paths = gw_.request_paths();
            for (; fed < reqs.size(); ++fed) {
              const Json::Value& cand = reqs[fed]["candidate"];
              if (paths[fed] != path || reqs[fed]["janus"] != "trickle" || !cand["candidate"].isString()) continue;
              std::unique_ptr<webrtc::IceCandidateInterface> ic(webrtc::CreateIceCandidate(
                  cand["sdpMid"].asString(), cand["sdpMLineIndex"].asInt(), cand["candidate"].asString(), nullptr));
              if (ic) sender.pc->AddIceCandidate(ic.get());
            }
            return tovel_rtc::IVideoMgr::current()->GetLastFrame(handleOf(path).c_str(), nullptr) != nullptr;
          },
          10000);
    }
    EXPECT_TRUE(refused(path)) << Log();
    EXPECT_TRUE(answerFrom(path).empty());
    EXPECT_TRUE(tap.Has("repeated")) << Log();
    sender.pc->Close();
    sender.pc = nullptr;
  }
  ASSERT_FALSE(offer.empty());

  // The other forms, each on a listener of its own.
  const size_t midAt = offer.find("a=mid:");
  ASSERT_NE(midAt, std::string::npos) << offer;
  const std::string mid = offer.substr(midAt, offer.find_first_of("\r\n", midAt) - midAt);
  const size_t bundleAt = offer.find("a=group:BUNDLE");
  ASSERT_NE(bundleAt, std::string::npos) << offer;
  const std::string bundle = offer.substr(bundleAt, offer.find_first_of("\r\n", bundleAt) - bundleAt);
  struct Case {
    const char* name;
    std::string type;
    std::string sdp;
    const char* reason;  // a part of the logged reason
  };
  std::string manyAttributes = offer;
  for (int i = 0; i < 600; ++i) manyAttributes += "a=x-filler:" + std::to_string(i) + "\r\n";
  std::vector<std::string> many = SdpSections(offer);
  for (int i = 1; i < 70; ++i) many.push_back(Replaced(many[1], mid, "a=mid:m" + std::to_string(i)));
  const Case cases[] = {
      {"two mids in one section", "offer", Replaced(offer, mid, mid + "\r\na=mid:1"), "2 mids"},
      {"no mid", "offer", Replaced(offer, mid + "\r\n", ""), "0 mids"},
      {"too many sections", "offer", Joined(many), "media sections"},
      {"too many attributes", "offer", manyAttributes, "lines in section"},
      {"media the gateway wants from us", "offer", Replaced(Replaced(offer, "a=sendrecv", "a=recvonly"), "a=sendonly", "a=recvonly"),
       "direction"},
      {"two directions", "offer", Replaced(offer, mid, mid + "\r\na=inactive"), "more than one direction"},
      {"unknown kind", "offer", Replaced(offer, "m=video", "m=text"), "media kind"},
      {"bundle of an unknown mid", "offer", Replaced(offer, bundle, bundle + " nosuch"), "bundle"},
      {"an answer for an offer", "answer", offer, "not expected"},
      {"a mid with blanks", "offer", Replaced(offer, mid, "a=mid:a b"), "unusable mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = subscribe();
    ASSERT_FALSE(path.empty());
    Json::Value ev = PluginEvent(path, "", Json::Value(Json::objectValue));
    ev["plugindata"]["data"]["videoroom"] = "event";
    ev["jsep"]["type"] = c.type;
    ev["jsep"]["sdp"] = c.sdp;
    gw_.PushEvent(ev);
    EXPECT_TRUE(WaitFor([&] { return refused(path); })) << Log();
    EXPECT_TRUE(tap.Has(c.reason)) << c.reason;
    Pump(100);
    EXPECT_TRUE(answerFrom(path).empty());
  }
}

}  // namespace
