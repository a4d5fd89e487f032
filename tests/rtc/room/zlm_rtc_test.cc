// Media-server connections: the URL forms, the two request forms of the offer
// against a loopback media-server stand-in that answers with a real peer
// connection, the answers a server may get wrong, and the connection map.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/janus/janus_test_util.h"
#include "support/log_tap.h"
#include "support/media_server_standin.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/api/test/fakepeerconnectionfactory.h"
#include "webrtc/media/devices/standin_devices.h"

using janus_test::JanusThread;
using janus_test::WaitFor;
using tovel_rtc::MediaFlags;
using tovel_rtc::ZlmAddress;

namespace {

// The initialiser runs before main starts the tests, so the variable is in the environment before
// any test body makes a connection. The last argument makes setenv replace a value inherited from
// the shell; the bool only records whether the call succeeded.
const bool g_loopback_ice = setenv("TOVEL_ICE_LOOPBACK", "1", 1) == 0;

// Shared by Record, which appends, and HasEvent, which searches. SetUp empties it, so a test sees
// only its own events. It has no lock and therefore counts on events and checks taking place on
// one thread.
std::vector<std::string> g_events;

// Flattens an event to "id|code|text", for example "s1|401|iceConnectionChange connected", so that
// one string comparison covers all three parts. Both id and text must be non-null, since they are
// turned into std::string.
void Record(const char* id, int code, const char* text, void*) {
  g_events.push_back(std::string(id) + "|" + std::to_string(code) + "|" + text);
}

// Matches a substring in any recorded event, not a whole entry. Thus "one|401|iceConnectionChange"
// accepts every ICE state, and an id that ends in the searched one would match too; ids within a
// test should differ enough to avoid that.
bool HasEvent(const std::string& text) {
  for (const auto& e : g_events)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

// Sets audio and video only; the data flag keeps the default that MediaFlags gives it.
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
    // A fresh address for each row, because a URL without a scheme does not write the secure flag;
    // a shared one would carry true over from an earlier https row.
    ZlmAddress a;
    EXPECT_EQ(tovel_rtc::ParseRtcUrl(a, c.url), c.ok) << c.url;
    // What a failed parse leaves in the address is not pinned down, so the empty strings in those
    // rows are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.app, c.app) << c.url;
    EXPECT_EQ(a.stream, c.stream) << c.url;
    EXPECT_EQ(a.secure, c.secure) << c.url;
  }
  // Without a scheme the secure flag keeps what it was.
  ZlmAddress a;
  // Set to true, the opposite of what the schemeless table rows end with, so a parser that reset
  // the flag would be caught.
  a.secure = true;
  ASSERT_TRUE(tovel_rtc::ParseRtcUrl(a, "h/live/s"));
  EXPECT_TRUE(a.secure);
}

TEST(ZlmUrl, RequestUrlsOfBothServerKinds) {
  // The two forms carry the names differently. The first puts app, stream and type in the query of
  // ApiUrl and has no stream URL. The second puts only the action in the ApiUrl path and names the
  // stream through StreamUrl, which keeps the webrtc scheme even though ApiUrl uses https.
  ZlmAddress zlm{"h:80", "live", "s", false, false};
  ZlmAddress srs{"h:1985", "live", "s", true, true};
  EXPECT_EQ(tovel_rtc::ApiUrl(zlm, "push"), "http://h:80/index/api/webrtc?app=live&stream=s&type=push");
  EXPECT_EQ(tovel_rtc::ApiUrl(srs, "unplay"), "https://h:1985/rtc/v1/unplay/");
  EXPECT_EQ(tovel_rtc::StreamUrl(srs), "webrtc://h:1985/live/s");
  EXPECT_EQ(tovel_rtc::StreamUrl(zlm), "");
  // Built in 256 bytes: a longer URL is cut, never written past.
  ZlmAddress big{std::string(400, 'h'), "live", "s", false, false};
  EXPECT_EQ(tovel_rtc::ApiUrl(big, "play").size(), 255u);
  // Names from a page or script cannot add or change query parameters.
  ZlmAddress odd{"h", "a&type=play", "s x#1=%", false, false};
  // After escaping, the only raw "&" and "=" left are the separators ApiUrl writes itself. The
  // percent sign must be escaped as well (to %25), or a name that already holds an escape would
  // decode to something else.
  EXPECT_EQ(tovel_rtc::ApiUrl(odd, "push"), "http://h/index/api/webrtc?app=a%26type%3Dplay&stream=s%20x%231%3D%25&type=push");
}

// Only the redundant-audio codec's rtpmap line goes, line end and all; lines
// that merely contain the letters stay.
TEST(ZlmUrl, OnlyTheFirstRedCodecLineGoes) {
  // Each row fixes one limit of the match: both line-end styles, only the first of two matching
  // lines, any letter case, and a last line without a line end. The codec name must end at the
  // slash, so "redx/90000" stays, and a payload number is required, so "a=rtpmap: red/1" stays.
  // The fmtp line of a removed payload type is also left in place.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"v=0\r\na=rtpmap:63 red/48000/2\r\na=x\r\n", "v=0\r\na=x\r\n"},
      {"v=0\na=rtpmap:1 red/90000\na=rtpmap:2 red/90000\n", "v=0\na=rtpmap:2 red/90000\n"},
      {"a=rtpmap:63 RED/48000/2\r\nv=0\r\n", "v=0\r\n"},
      {"v=0\r\na=rtpmap:63 red/48000/2", "v=0\r\n"},
      {"v=0\r\na=ssrc:1 cname:credible\r\na=rtpmap:63 red/48000/2\r\n", "v=0\r\na=ssrc:1 cname:credible\r\n"},
      {"v=0\r\na=mid:red\r\na=fmtp:63 111/111\r\n", "v=0\r\na=mid:red\r\na=fmtp:63 111/111\r\n"},
      {"v=0\r\na=rtpmap:96 redx/90000\r\na=rtpmap: red/1\r\n", "v=0\r\na=rtpmap:96 redx/90000\r\na=rtpmap: red/1\r\n"},
      {"red first\nv=0\n", "red first\nv=0\n"},
      {"v=0\nlast red", "v=0\nlast red"},
      {"", ""},
  };
  for (auto c : cases) {
    // StripRedLine edits its argument in place; working on a copy keeps c.in intact for the
    // failure message.
    std::string sdp = c.in;
    tovel_rtc::StripRedLine(sdp);
    EXPECT_EQ(sdp, c.out) << c.in;
  }
}

// Every connection test runs with both forms of connection: [ZlmRtc] Mode 1
// (a peer connection of its own, the default) and 0 (a plugin handler).
int g_mode = 1;
// Answers with g_mode for this one setting and hands back the caller's default for every other, so
// the tests run with the built-in defaults. The parameter list has no context pointer, which is
// why the mode travels through a global.
int ReadMode(const char* section, const char* key, int def) {
  return std::string(section) == "ZlmRtc" && std::string(key) == "Mode" ? g_mode : def;
}

bool HasFrame(const std::string& name) {
  int64_t stamp = -1;
  // The stamp is only there to receive the out-parameter; a non-null frame is the whole answer, so
  // this says that a frame has been shown under the name, not how recent it is.
  return tovel_rtc::IVideoMgr::current()->GetLastFrame(name.c_str(), &stamp) != nullptr;
}

// At least one "a=ice-pwd:" in the text, and each followed by the mask.
bool EveryIcePasswordMasked(const std::string& text) {
  const std::string key = "a=ice-pwd:";
  int found = 0;
  // Looks at the three characters right after each key. A key at the very end of the text is no
  // special case: compare accepts a start equal to the length, finds nothing there and reports a
  // mismatch.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1), ++found)
    if (text.compare(at + key.size(), 3, "***") != 0) return false;
  // Text without a single password line counts as a failure, otherwise a log that never held a
  // description would pass the check.
  return found > 0;
}

// Runs each test once per connection form, with the Mode value as parameter. SetUp installs the
// config reader and the event callback, and TearDown removes them, so a test body only has to
// start its server and make connections.
class ZlmRtcTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    JanusThread();
    webrtc::standin::ResetDevices();
    ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(2));
    g_events.clear();
    g_mode = GetParam();
    tovel_rtc::SetZlmConfigReader(ReadMode);
    tovel_rtc::SetZlmEventCallback(Record, nullptr);
  }
  // Also runs after a failed ASSERT or a skip, so it closes whatever a test left open. By then the
  // body's locals, the server among them, are already destroyed. Pumping comes before the callback
  // is removed so that work started by the close can run with everything still installed. The
  // factory is reset to keep one test's replacement out of the next, and the device goes last.
  void TearDown() override {
    tovel_rtc::RtcCloseAll();
    janus_test::Pump(200);
    tovel_rtc::SetZlmEventCallback(nullptr, nullptr);
    tovel_rtc::SetZlmConfigReader(nullptr);
    tovel_rtc::SetZlmPeerConnectionFactory(nullptr);
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
  }
  // Lets a test choose its expectation where the two forms behave differently.
  bool plugin_form() const { return GetParam() == 0; }
};

// The generator turns the parameter into a readable suffix, so a failing case is listed as
// PluginHandler instead of an index. Suffixes must be unique and contain only characters that
// gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(BothForms, ZlmRtcTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("OwnPeerConnection") : std::string("PluginHandler");
                         });

TEST_P(ZlmRtcTest, TheMapWithoutAServer) {
  tovel_test::LogTap log;
  // The URL lacks a stream part, so publishing returns an empty result before anything is stored;
  // the RtcCloseAll count of 0 below confirms that the map stayed empty.
  EXPECT_FALSE(tovel_rtc::RtcPublish(Media(true, true), false, "x", "h/live"));
  EXPECT_TRUE(log.Has("url error:h/live"));
  EXPECT_EQ(tovel_rtc::RtcCloseAll(), 0);
  EXPECT_FALSE(tovel_rtc::RtcExist("x"));
  EXPECT_FALSE(tovel_rtc::RtcClose("x"));
  EXPECT_TRUE(log.Has("id x not exist"));
  EXPECT_FALSE(tovel_rtc::RtcSetMedia(Media(true, true), "x"));
  // The two flags differ on purpose: a failed RtcGetMedia that wrote either all true or all false
  // would be noticed.
  MediaFlags untouched = Media(true, false);
  EXPECT_FALSE(tovel_rtc::RtcGetMedia("x", &untouched));
  EXPECT_TRUE(untouched.audio && !untouched.video);
}

// Publish in the ZLMediaKit form and play in the SRS form: both connect to the
// stand-in's peer connections; play receives its stream and its frames show
// under the id; closing tells an SRS server to stop, a ZLMediaKit server
// nothing.
TEST_P(ZlmRtcTest, PublishAndPlayConnectThroughOneHttpExchange) {
  tovel_test::LogTap log;
  tovel_test::MediaServerStandIn server(JanusThread());
  ASSERT_TRUE(server.Start());
  const std::string base = "webrtc://" + server.host() + "/live/";
  // With a null id the stream name becomes the id, here "s1". The false argument selects the
  // ZLMediaKit request form, and the true in the subscribe call below selects SRS.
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
  // Checked only once both connections are up, so any error reported on the way there is already
  // in the list.
  for (const auto& e : g_events) EXPECT_EQ(e.find("|400|"), std::string::npos) << e;
  EXPECT_TRUE(WaitFor([] { return HasFrame("watch"); }, 30000)) << "no received frame under the id";
  EXPECT_TRUE(WaitFor([] { return HasFrame("s1"); }, 30000)) << "no camera frame under the id";
  // Descriptions are logged without their ICE passwords.
  EXPECT_TRUE(log.Has("createOffer success, sdp="));
  // Searches the whole captured log, not just the createOffer line, so one unmasked password
  // anywhere in it fails the test.
  EXPECT_TRUE(EveryIcePasswordMasked(log.All()));

  MediaFlags media;
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("watch", &media));
  EXPECT_TRUE(media.audio && media.video && !media.data);
  // Turns video off for the player only. Reading "s1" afterwards shows that the flags belong to
  // one connection and are not shared.
  ASSERT_TRUE(tovel_rtc::RtcSetMedia(Media(true, false), "watch"));
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("watch", &media));
  EXPECT_TRUE(media.audio && !media.video);
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("s1", &media));
  EXPECT_TRUE(media.audio && media.video);

  // Everything above holds for either kind of server; what follows needs the recorded requests.
  // Both connections are still open at this point and are left to TearDown.
  if (server.external()) GTEST_SKIP() << "the requests of a server started apart are not recorded";
  // The two offers, in whichever order they went out.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Puts the publish first so the checks below can use fixed positions. This reorders the local
  // copy only, which is why the session lookup further down asks the server again for the real
  // arrival order: if play came first its session is "srs-1", otherwise "srs-2".
  if (requests[0].target == "/rtc/v1/play/") std::swap(requests[0], requests[1]);
  EXPECT_EQ(requests[0].target, "/index/api/webrtc?app=live&stream=s1&type=push");
  EXPECT_EQ(requests[0].content_type, "text/plain");
  // The ZLMediaKit form posts the bare description as text, so its body begins with the first SDP
  // line, while the SRS form wraps the description in JSON next to the two URLs.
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
  // Two offers plus one stop make three.
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 3; }, 10000));
  // The wait above ends as soon as the third request arrives. Pumping on gives a wrongly sent
  // fourth one, such as a stop for "s1", time to show up before the count is checked again.
  janus_test::Pump(300);
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/rtc/v1/unplay/");
  ASSERT_TRUE(Json::Reader().parse(requests[2].body, body));
  EXPECT_EQ(body["sessionid"].asString(), play_session);
  EXPECT_EQ(body["streamurl"].asString(), "webrtc://" + server.host() + "/live/s1");
}

// Echo: the server sends back what it gets; the local and the returned video
// show under "<id>_l" and "<id>_r". An SRS publish is stopped with an
// "unpublish" request on close.
TEST_P(ZlmRtcTest, EchoShowsBothSidesAndSrsPublishIsStopped) {
  tovel_test::MediaServerStandIn server(JanusThread());
  ASSERT_TRUE(server.Start());
  const std::string base = "webrtc://" + server.host() + "/live/";
  auto echo = tovel_rtc::RtcEcho(Media(true, true), "me", (base + "e1").c_str());
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "me");
  EXPECT_TRUE(tovel_rtc::RtcExist("me"));
  // Audio only and in the SRS form, whereas RtcEcho takes no such flag and uses the ZLMediaKit
  // request, as the targets below show.
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, false), true, "pub", (base + "p1").c_str()));
  ASSERT_TRUE(WaitFor([] { return HasEvent("me|201|OnAddStream"); }, 30000));
  ASSERT_TRUE(WaitFor([] { return HasEvent("me|401|iceConnectionChange connected"); }, 30000));
  EXPECT_TRUE(WaitFor([] { return HasFrame("me_l") && HasFrame("me_r"); }, 30000));
  // An echo shows its video only under the two suffixed names; a frame under the bare id would
  // mean it was treated as a plain publish or play.
  EXPECT_FALSE(HasFrame("me"));
  ASSERT_TRUE(WaitFor([] { return HasEvent("pub|401|iceConnectionChange connected"); }, 30000));
  MediaFlags media;
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("pub", &media));
  EXPECT_TRUE(media.audio && !media.video);

  if (server.external()) GTEST_SKIP() << "the requests of a server started apart are not recorded";
  EXPECT_TRUE(tovel_rtc::RtcClose("me"));
  EXPECT_TRUE(tovel_rtc::RtcClose("pub"));
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == 3; }, 10000));
  janus_test::Pump(300);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  int echoes = 0, publishes = 0;
  // The first two requests may arrive in either order, so they are counted, not indexed; each
  // comparison adds 0 or 1. A repeated target would give counts of 2 and 0 and fail.
  for (size_t i = 0; i < 2; ++i) {
    echoes += requests[i].target == "/index/api/webrtc?app=live&stream=e1&type=echo";
    publishes += requests[i].target == "/rtc/v1/publish/";
  }
  EXPECT_EQ(echoes, 1);
  EXPECT_EQ(publishes, 1);
  EXPECT_EQ(requests[2].target, "/rtc/v1/unpublish/");
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(requests[2].body, body));
  EXPECT_EQ(body["streamurl"].asString(), "webrtc://" + server.host() + "/live/p1");
  EXPECT_EQ(body["api"].asString(), "http://" + server.host() + "/rtc/v1/unpublish/");
  // The session number depends on which offer arrived first, so only its presence is checked.
  EXPECT_FALSE(body["sessionid"].asString().empty());
}

// What a server may answer wrongly: each gives event 400 and the connection
// stays in the map until it is closed. Bodies are logged with ICE passwords
// masked.
TEST_P(ZlmRtcTest, UnusableAnswersGiveEvent400) {
  tovel_test::LogTap log;
  tovel_test::MediaServerStandIn server(JanusThread());
  if (server.external()) GTEST_SKIP() << "needs the stand-in's own scripted answers";
  ASSERT_TRUE(server.Start());
  // The event field is the full "id|400|text" entry. A JSON body without a usable sdp string comes
  // back as compact JSON with its members in name order, hence "note" before "sdp" in the
  // sdpnumber row. A status of 500 or a body that is not JSON gives the text "null", even when the
  // failed reply contains an sdp member.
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
      {"sdpnumber", 200, "{\"sdp\":5,\"note\":\"a=ice-pwd:hidden1\"}",
       "sdpnumber|400|{\"note\":\"a=ice-pwd:hidden1\",\"sdp\":5}"},
      // Readable, but the media engine must not see it: two sections under one mid.
      {"repeated", 200,
       "{\"code\":0,\"sdp\":\"v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\\r\\na=mid:0\\r\\nm=video 9 UDP/TLS/RTP/SAVPF 96\\r\\na=mid:0\\r\\n\"}",
       "repeated|400|refused answer sdp: section 1 (video): mid"},
  };
  server.set_script([&](const tovel_test::MediaServerStandIn::Request& r)
                        -> std::optional<tovel_test::MediaServerStandIn::Reply> {
    // The "&" after the name ends the match at the full stream name, so no stream can pick up the
    // reply of another whose name starts the same way. It relies on the echo URL placing type
    // after stream.
    for (const Case& c : cases)
      if (r.target.find("stream=" + std::string(c.stream) + "&") != std::string::npos)
        return tovel_test::MediaServerStandIn::Reply{c.status, c.body};
    return std::nullopt;
  });
  for (const Case& c : cases) {
    std::string url = "webrtc://" + server.host() + "/live/" + c.stream;
    // The null id makes the stream name the id, which is what ties each event in the table to its
    // row.
    ASSERT_TRUE(tovel_rtc::RtcEcho(Media(true, false), nullptr, url.c_str()));
    EXPECT_TRUE(WaitFor([&] { return HasEvent(c.event); }, 20000)) << c.event;
    EXPECT_TRUE(tovel_rtc::RtcExist(c.stream));
  }
  EXPECT_TRUE(log.Has("got resp "));
  // The sdpnumber row expects this password in its event text, so masking applies to the log alone
  // and not to what the callback receives.
  EXPECT_FALSE(log.Has("hidden1")) << "a password in the log";
  // One connection per table row, all seven still in the map after their errors. Adding a row
  // means changing this number.
  EXPECT_EQ(tovel_rtc::RtcCloseAll(), 7);
  EXPECT_FALSE(tovel_rtc::RtcExist("nosdp"));
}

// A second connection under an id releases the first without an explicit
// close. The plugin form then leaves the server's session alone; the own
// peer connection form closes itself when released, which ends its session.
TEST_P(ZlmRtcTest, ReplacingAnIdReleasesTheFirstConnection) {
  tovel_test::MediaServerStandIn server(JanusThread());
  if (server.external()) GTEST_SKIP() << "needs the stand-in's recorded requests";
  ASSERT_TRUE(server.Start());
  const std::string url = "webrtc://" + server.host() + "/live/same";
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, true), true, "one", url.c_str()));
  // The first connection must have got as far as ICE, and so have its answer, before it is
  // replaced; without a session there would be nothing for its release to stop.
  ASSERT_TRUE(WaitFor([] { return HasEvent("one|401|iceConnectionChange"); }, 30000));
  // Entries from this index on were recorded after the replacement began, which lets the last wait
  // ignore the first connection's earlier events under the same id.
  const size_t mark = g_events.size();
  ASSERT_TRUE(tovel_rtc::RtcPublish(Media(true, false), true, "one", url.c_str()));
  // Two publishes in either form, plus the one unpublish that the own peer connection form sends
  // when released: 2 or 3.
  const size_t after_replace = plugin_form() ? 2 : 3;
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == after_replace; }, 10000));
  janus_test::Pump(500);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), after_replace);
  int publishes = 0, stops = 0;
  for (const auto& r : requests) {
    publishes += r.target == "/rtc/v1/publish/";
    stops += r.target == "/rtc/v1/unpublish/";
  }
  EXPECT_EQ(publishes, 2);
  EXPECT_EQ(stops, plugin_form() ? 0 : 1);
  MediaFlags media;
  // The first connection was made with video and the second without, so the flags tell which of
  // them the map now holds.
  ASSERT_TRUE(tovel_rtc::RtcGetMedia("one", &media));
  EXPECT_TRUE(media.audio && !media.video) << "the second connection holds the id";
  // The second connection has its answer (and so its session) once its ICE checks.
  ASSERT_TRUE(WaitFor([&] {
    // HasEvent would search from the beginning and could be satisfied by the first connection's
    // checking event, so this looks for the exact entry from mark onwards.
    return std::find(g_events.begin() + static_cast<long>(mark), g_events.end(),
                     "one|401|iceConnectionChange checking") != g_events.end();
  }, 30000)) << ::testing::PrintToString(g_events);
  EXPECT_TRUE(tovel_rtc::RtcClose("one"));
  // An explicit close stops the session in both forms, so one more request follows: 3 in total for
  // the plugin form, 4 for the other.
  ASSERT_TRUE(WaitFor([&] { return server.requests().size() == after_replace + 1; }, 10000));
  EXPECT_EQ(server.requests().back().target, "/rtc/v1/unpublish/");
}

// A peer connection that never confirms its local description: the wait for
// it ends after ten seconds with event 400 and no offer goes out.
class StalledPeerConnection : public webrtc::PeerConnectionInterface {
 public:
  // Wraps a working connection and holds a reference to it. All calls but SetLocalDescription are
  // forwarded, so the offer is created as usual and only the step after it stalls.
  explicit StalledPeerConnection(rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc) : pc_(std::move(pc)) {}
  // Never passes the description on, so the wrapped connection's local description is not set
  // either. The call hands over ownership of desc, hence the delete. The observer is kept
  // referenced so that it stays alive, still waiting, and is not destroyed by a dropped last
  // reference.
  void SetLocalDescription(webrtc::SetSessionDescriptionObserver* observer,
                           webrtc::SessionDescriptionInterface* desc) override {
    kept_observer_ = observer;  // never told
    delete desc;
  }
  rtc::scoped_refptr<webrtc::StreamCollectionInterface> local_streams() override { return pc_->local_streams(); }
  rtc::scoped_refptr<webrtc::StreamCollectionInterface> remote_streams() override { return pc_->remote_streams(); }
  bool AddStream(webrtc::MediaStreamInterface* s) override { return pc_->AddStream(s); }
  void RemoveStream(webrtc::MediaStreamInterface* s) override { pc_->RemoveStream(s); }
  rtc::scoped_refptr<webrtc::DataChannelInterface> CreateDataChannel(const std::string& label,
                                                                     const webrtc::DataChannelInit* config) override {
    return pc_->CreateDataChannel(label, config);
  }
  bool GetStats(webrtc::StatsObserver* o, webrtc::MediaStreamTrackInterface* t, StatsOutputLevel l) override {
    return pc_->GetStats(o, t, l);
  }
  void CreateOffer(webrtc::CreateSessionDescriptionObserver* o, const webrtc::MediaConstraintsInterface* c) override {
    pc_->CreateOffer(o, c);
  }
  void CreateOffer(webrtc::CreateSessionDescriptionObserver* o, const RTCOfferAnswerOptions& options) override {
    pc_->CreateOffer(o, options);
  }
  void CreateAnswer(webrtc::CreateSessionDescriptionObserver* o, const webrtc::MediaConstraintsInterface* c) override {
    pc_->CreateAnswer(o, c);
  }
  void SetRemoteDescription(webrtc::SetSessionDescriptionObserver* o, webrtc::SessionDescriptionInterface* d) override {
    pc_->SetRemoteDescription(o, d);
  }
  const webrtc::SessionDescriptionInterface* local_description() const override { return pc_->local_description(); }
  const webrtc::SessionDescriptionInterface* remote_description() const override { return pc_->remote_description(); }
  bool UpdateIce(const IceServers& s, const webrtc::MediaConstraintsInterface* c) override { return pc_->UpdateIce(s, c); }
  bool AddIceCandidate(const webrtc::IceCandidateInterface* c) override { return pc_->AddIceCandidate(c); }
  SignalingState signaling_state() override { return pc_->signaling_state(); }
  IceConnectionState ice_connection_state() override { return pc_->ice_connection_state(); }
  IceGatheringState ice_gathering_state() override { return pc_->ice_gathering_state(); }
  void Close() override { pc_->Close(); }

 private:
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> kept_observer_;
};

// Forwards everything to the wrapped factory and changes only the connections it hands out, so
// streams, sources and tracks remain those of the inner factory.
class StallingFactory : public webrtc::PeerConnectionFactoryInterface {
 public:
  explicit StallingFactory(rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> f) : f_(std::move(f)) {}
  void SetOptions(const Options& o) override { f_->SetOptions(o); }
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> CreatePeerConnection(
      const webrtc::PeerConnectionInterface::RTCConfiguration& config, const webrtc::MediaConstraintsInterface* c,
      std::unique_ptr<cricket::PortAllocator> a, std::unique_ptr<webrtc::DtlsIdentityStoreInterface> d,
      webrtc::PeerConnectionObserver* observer) override {
    // The caller's observer goes to the inner connection, which therefore reports its events
    // directly and not through the wrapper.
    auto pc = f_->CreatePeerConnection(config, c, std::move(a), std::move(d), observer);
    // A failed creation is passed on as null; wrapping it would hide the failure and make the
    // first forwarded call use a null pointer.
    if (!pc) return nullptr;
    // RefCountedObject supplies the reference counting that the interface leaves abstract; the
    // returned scoped_refptr takes the first reference.
    return new rtc::RefCountedObject<StalledPeerConnection>(pc);
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> CreateLocalMediaStream(const std::string& l) override {
    return f_->CreateLocalMediaStream(l);
  }
  rtc::scoped_refptr<webrtc::AudioSourceInterface> CreateAudioSource(const webrtc::MediaConstraintsInterface* c) override {
    return f_->CreateAudioSource(c);
  }
  rtc::scoped_refptr<webrtc::VideoSourceInterface> CreateVideoSource(cricket::VideoCapturer* v,
                                                                     const webrtc::MediaConstraintsInterface* c) override {
    return f_->CreateVideoSource(v, c);
  }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateVideoTrack(const std::string& l,
                                                                   webrtc::VideoSourceInterface* s) override {
    return f_->CreateVideoTrack(l, s);
  }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateAudioTrack(const std::string& l,
                                                                   webrtc::AudioSourceInterface* s) override {
    return f_->CreateAudioTrack(l, s);
  }
  webrtc::VoiceEngine* GetVoiceEngine() override { return f_->GetVoiceEngine(); }

 private:
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> f_;
};

TEST_P(ZlmRtcTest, LocalDescriptionThatNeverSettlesEndsTheWait) {
  if (plugin_form()) GTEST_SKIP() << "the plugin form sends its offer without waiting";
  tovel_test::MediaServerStandIn server(JanusThread());
  if (server.external()) GTEST_SKIP() << "needs the stand-in's recorded requests";
  ASSERT_TRUE(server.Start());
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> stalling(
      new rtc::RefCountedObject<StallingFactory>(webrtc::CreateFakePeerConnectionFactory(JanusThread())));
  // Must be in place before RtcSubscribe, so that the connection is created through the stalling
  // factory.
  tovel_rtc::SetZlmPeerConnectionFactory(stalling.get());
  tovel_test::LogTap log;
  const std::string url = "webrtc://" + server.host() + "/live/stall";
  ASSERT_TRUE(tovel_rtc::RtcSubscribe(Media(true, false), false, nullptr, url.c_str()));
  // The limit is well above the ten seconds the code itself waits, so a slow machine does not fail
  // the test.
  EXPECT_TRUE(WaitFor([] { return HasEvent("stall|400|set local description timeout"); }, 60000));
  EXPECT_TRUE(log.Has("SetLocalDescription gave no result in 10 s"));
  // Gives an offer sent late, after the timeout event, the chance to reach the server before the
  // empty request list is checked.
  janus_test::Pump(300);
  EXPECT_TRUE(server.requests().empty());
  // As with a bad answer, the failure leaves the entry in the map, and the caller still has to
  // close it.
  EXPECT_TRUE(tovel_rtc::RtcExist("stall"));
  EXPECT_TRUE(tovel_rtc::RtcClose("stall"));
}

}  // namespace
