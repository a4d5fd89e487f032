// Media-server connections: the URL forms, the two request forms of the offer
// against a loopback media-server stand-in that answers with a real peer
// connection, the answers a server may get wrong, and the connection map.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "rtc/janus/janus_test_util.h"
#include "support/log_tap.h"
#include "support/media_server_standin.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "webrtc/media/devices/standin_devices.h"

using janus_test::JanusThread;
using janus_test::WaitFor;
using tovel_rtc::MediaFlags;
using tovel_rtc::ZlmAddress;

namespace {

const bool g_loopback_ice = setenv("TOVEL_ICE_LOOPBACK", "1", 1) == 0;

std::vector<std::string> g_events;

void Record(const char* id, int code, const char* text, void*) {
  g_events.push_back(std::string(id) + "|" + std::to_string(code) + "|" + text);
}

bool HasEvent(const std::string& text) {
  for (const auto& e : g_events)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

MediaFlags Media(bool audio, bool video) {
  MediaFlags m;
  m.audio = audio;
  m.video = video;
  return m;
}

TEST(ZlmUrl, ServerUrlsParseByTable) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* app;
    const char* stream;
    bool secure;
  } cases[] = {
      {"webrtc://h/live/s", true, "h", "live", "s", false},
      {"https://h:443/live/s?x=1", true, "h:443", "live", "s", true},
      {"webrtcs://h/live/s", true, "h", "live", "s", true},
      {"WEBRTCS://h/live/s", true, "h", "live", "s", true},
      {"HTTPS://h/a/b/c", true, "h", "a", "b/c", true},
      {"rtcs://h/a/b", true, "h", "a", "b", false},  // the scheme must be longer than "rtcs"
      {"http://127.0.0.1:8080/app/stream?secret=1&x=2", true, "127.0.0.1:8080", "app", "stream", false},
      {"h/live/s", true, "h", "live", "s", false},
      {"h/live/", true, "h", "live", "", false},
      {"h/live", false, "", "", "", false},
      {"webrtc://h", false, "", "", "", false},
      {"", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    ZlmAddress a;
    EXPECT_EQ(tovel_rtc::ParseRtcUrl(a, c.url), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.app, c.app) << c.url;
    EXPECT_EQ(a.stream, c.stream) << c.url;
    EXPECT_EQ(a.secure, c.secure) << c.url;
  }
  // Without a scheme the secure flag keeps what it was.
  ZlmAddress a;
  a.secure = true;
  ASSERT_TRUE(tovel_rtc::ParseRtcUrl(a, "h/live/s"));
  EXPECT_TRUE(a.secure);
}

TEST(ZlmUrl, RequestUrlsOfBothServerKinds) {
  ZlmAddress zlm{"h:80", "live", "s", false, false};
  ZlmAddress srs{"h:1985", "live", "s", true, true};
  EXPECT_EQ(tovel_rtc::ApiUrl(zlm, "push"), "http://h:80/index/api/webrtc?app=live&stream=s&type=push");
  EXPECT_EQ(tovel_rtc::ApiUrl(srs, "unplay"), "https://h:1985/rtc/v1/unplay/");
  EXPECT_EQ(tovel_rtc::StreamUrl(srs), "webrtc://h:1985/live/s");
  EXPECT_EQ(tovel_rtc::StreamUrl(zlm), "");
  // Built in 256 bytes: a longer URL is cut, never written past.
  ZlmAddress big{std::string(400, 'h'), "live", "s", false, false};
  EXPECT_EQ(tovel_rtc::ApiUrl(big, "play").size(), 255u);
}

TEST(ZlmUrl, TheFirstRedLineGoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"v=0\r\na=rtpmap:63 red/48000/2\r\na=x\r\n", "v=0\r\na=x\r\n"},
      {"v=0\na=rtpmap:1 red/90000\na=rtpmap:2 red/90000\n", "v=0\na=rtpmap:2 red/90000\n"},
      {"red first\nv=0\n", "\nv=0\n"},
      {"v=0\nno such codec\n", "v=0\nno such codec\n"},
      {"v=0\nlast red", "v=0"},
  };
  for (auto c : cases) {
    std::string sdp = c.in;
    tovel_rtc::StripRedLine(sdp);
    EXPECT_EQ(sdp, c.out) << c.in;
  }
}

class ZlmRtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JanusThread();
    webrtc::standin::ResetDevices();
    ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(2));
    g_events.clear();
    tovel_rtc::SetZlmEventCallback(Record, nullptr);
  }
  void TearDown() override {
    tovel_rtc::RtcCloseAll();
    janus_test::Pump(200);
    tovel_rtc::SetZlmEventCallback(nullptr, nullptr);
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
  }
};

TEST_F(ZlmRtcTest, TheMapWithoutAServer) {
  tovel_test::LogTap log;
  EXPECT_FALSE(tovel_rtc::RtcPublish(Media(true, true), false, "x", "h/live"));
  EXPECT_TRUE(log.Has("url error:h/live"));
  EXPECT_EQ(tovel_rtc::RtcCloseAll(), 0);
  EXPECT_FALSE(tovel_rtc::RtcExist("x"));
  EXPECT_FALSE(tovel_rtc::RtcClose("x"));
  EXPECT_TRUE(log.Has("id x not exist"));
  EXPECT_FALSE(tovel_rtc::RtcSetMedia(Media(true, true), "x"));
  MediaFlags untouched = Media(true, false);
  EXPECT_FALSE(tovel_rtc::RtcGetMedia("x", &untouched));
  EXPECT_TRUE(untouched.audio && !untouched.video);
}

// Publish in the ZLMediaKit form and play in the SRS form: both connect to the
// stand-in's peer connections; play receives its stream; closing tells an SRS
// server to stop, a ZLMediaKit server nothing.
TEST_F(ZlmRtcTest, PublishAndPlayConnectThroughOneHttpExchange) {
  tovel_test::MediaServerStandIn server(JanusThread());
  ASSERT_TRUE(server.Start());
  const std::string base = "webrtc://" + server.host() + "/live/";
  auto pushed = tovel_rtc::RtcPublish(Media(true, true), false, nullptr, (base + "s1").c_str());
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, "s1");
  auto played = tovel_rtc::RtcSubscribe(Media(true, true), true, "watch", (base + "s1").c_str());
  ASSERT_TRUE(played);
  EXPECT_EQ(*played, "watch");
  EXPECT_TRUE(tovel_rtc::RtcExist("s1") && tovel_rtc::RtcExist("watch"));

  ASSERT_TRUE(WaitFor([] { return HasEvent("s1|401|iceConnectionChange connected"); }, 30000));
  ASSERT_TRUE(WaitFor([] { return HasEvent("watch|201|OnAddStream"); }, 30000));
  ASSERT_TRUE(WaitFor([] { return HasEvent("watch|401|iceConnectionChange connected"); }, 30000));
  for (const auto& e : g_events) EXPECT_EQ(e.find("|400|"), std::string::npos) << e;

  MediaFlags media;
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("watch", &media));
  EXPECT_TRUE(media.audio && media.video && !media.data);
  ASSERT_TRUE(tovel_rtc::RtcSetMedia(Media(true, false), "watch"));
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("watch", &media));
  EXPECT_TRUE(media.audio && !media.video);
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("s1", &media));
  EXPECT_TRUE(media.audio && media.video);

  if (server.external()) GTEST_SKIP() << "the requests of a server started apart are not recorded";
  // The two offers, in whichever order they went out.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  if (requests[0].target == "/rtc/v1/play/") std::swap(requests[0], requests[1]);
  EXPECT_EQ(requests[0].target, "/index/api/webrtc?app=live&stream=s1&type=push");
  EXPECT_EQ(requests[0].content_type, "text/plain");
  EXPECT_EQ(requests[0].body.compare(0, 4, "v=0\r"), 0) << requests[0].body;
  EXPECT_EQ(requests[1].target, "/rtc/v1/play/");
  EXPECT_EQ(requests[1].content_type, "text/json");
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(requests[1].body, body));
  EXPECT_EQ(body["streamurl"].asString(), "webrtc://" + server.host() + "/live/s1");
  EXPECT_EQ(body["api"].asString(), "http://" + server.host() + "/rtc/v1/play/");
  EXPECT_EQ(body["sdp"].asString().compare(0, 3, "v=0"), 0);
  // Sessions are numbered in the order the offers arrived.
  const std::string play_session = server.requests()[0].target == "/rtc/v1/play/" ? "srs-1" : "srs-2";

  EXPECT_TRUE(tovel_rtc::RtcClose("s1"));
  EXPECT_TRUE(tovel_rtc::RtcClose("watch"));
  EXPECT_FALSE(tovel_rtc::RtcExist("watch"));
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 3; }, 10000));
  janus_test::Pump(300);
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/rtc/v1/unplay/");
  ASSERT_TRUE(Json::Reader().parse(requests[2].body, body));
  EXPECT_EQ(body["sessionid"].asString(), play_session);
  EXPECT_EQ(body["streamurl"].asString(), "webrtc://" + server.host() + "/live/s1");
}

// What a server may answer wrongly: each gives event 400 and the connection
// stays in the map until it is closed.
TEST_F(ZlmRtcTest, UnusableAnswersGiveEvent400) {
  tovel_test::MediaServerStandIn server(JanusThread());
  if (server.external()) GTEST_SKIP() << "needs the stand-in's own scripted answers";
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* stream;
    int status;
    const char* body;
    const char* event;
  } cases[] = {
      {"nosdp", 200, "{\"code\":-1,\"msg\":\"no such stream\"}", "nosdp|400|{\"code\":-1,\"msg\":\"no such stream\"}"},
      {"garbage", 200, "{\"code\":0,\"sdp\":\"this is no description\"}", "garbage|400|create answer sdp error"},
      {"status", 500, "{\"sdp\":\"v=0\"}", "status|400|null"},
      {"notjson", 200, "<html>", "notjson|400|null"},
      {"array", 200, "[1,2]", "array|400|[1,2]"},
  };
  server.set_script([&](const tovel_test::MediaServerStandIn::Request& r)
                        -> std::optional<tovel_test::MediaServerStandIn::Reply> {
    for (const Case& c : cases)
      if (r.target.find("stream=" + std::string(c.stream) + "&") != std::string::npos)
        return tovel_test::MediaServerStandIn::Reply{c.status, c.body};
    return std::nullopt;
  });
  for (const Case& c : cases) {
    std::string url = "webrtc://" + server.host() + "/live/" + c.stream;
    ASSERT_TRUE(tovel_rtc::RtcEcho(Media(true, false), nullptr, url.c_str()));
    EXPECT_TRUE(WaitFor([&] { return HasEvent(c.event); }, 20000)) << c.event;
    EXPECT_TRUE(tovel_rtc::RtcExist(c.stream));
  }
  EXPECT_EQ(tovel_rtc::RtcCloseAll(), 5);
  EXPECT_FALSE(tovel_rtc::RtcExist("nosdp"));
}

// A second connection under an id releases the first without closing it: an
// SRS server hears no stop for it.
TEST_F(ZlmRtcTest, ReplacingAnIdReleasesWithoutClosing) {
  tovel_test::MediaServerStandIn server(JanusThread());
  if (server.external()) GTEST_SKIP() << "needs the stand-in's recorded requests";
  ASSERT_TRUE(server.Start());
  const std::string url = "webrtc://" + server.host() + "/live/same";
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, true), true, "one", url.c_str()));
  ASSERT_TRUE(WaitFor([] { return HasEvent("one|401|iceConnectionChange"); }, 30000));
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, false), true, "one", url.c_str()));
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 2; }, 10000));
  janus_test::Pump(500);
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/rtc/v1/publish/");
  MediaFlags media;
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("one", &media));
  EXPECT_TRUE(media.audio && !media.video) << "the second connection holds the id";
  EXPECT_TRUE(tovel_rtc::RtcClose("one"));
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 3; }, 10000));
  EXPECT_EQ(server.requests()[2].target, "/rtc/v1/unpublish/");
}

}  // namespace
