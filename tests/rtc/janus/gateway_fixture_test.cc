// The gateway fixture itself: a generated configuration starts a gateway that speaks the
// Janus API on both transports, and a killed gateway comes back on the same ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <cstdlib>
#include <optional>

#include "support/janus_gateway.h"
#include "support/scripted_gateway.h"

namespace {

// Checks the gateway helpers themselves: JanusGateway, which starts a gateway or uses one named by
// the environment, and ScriptedGateway, which gives prepared answers inside the test. The first
// two tests post a "create" over loopback HTTP and read the reply through Parse. The last one
// changes process-wide environment variables, so it saves them first and puts them back at the
// end.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  tovel_test::ParseJson(text, &v);
  return v;
}

TEST(GatewayFixture, StartsAnswersInfoAndRestartsOnTheSamePorts) {
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  // The steps below kill and restart the gateway, which the fixture refuses to do for an external
  // one.
  if (gw.external()) GTEST_SKIP() << "external gateway";
  httplib::Client http("127.0.0.1", gw.http_port());
  auto res = http.Post("/janus", "{\"janus\":\"create\",\"transaction\":\"abcdefghijkl\"}", "text/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  Json::Value v = Parse(res->body);
  EXPECT_EQ(v["janus"].asString(), "success");
  EXPECT_TRUE(v["data"]["id"].isIntegral());
  // Compact JSON as configured.
  EXPECT_EQ(res->body.find(": "), std::string::npos);

  // Copied before the kill so that the ports after the restart are compared with the old values.
  int http_port = gw.http_port(), ws_port = gw.ws_port();
  ASSERT_TRUE(gw.Kill());
  // Shows that the old process has really let go of its port; otherwise the checks after the
  // restart could be met by a gateway that never stopped.
  EXPECT_FALSE(tovel_test::LoopbackPortOpen(http_port));
  ASSERT_TRUE(gw.Restart()) << gw.LogTail();
  EXPECT_EQ(gw.http_port(), http_port);
  EXPECT_EQ(gw.ws_port(), ws_port);
  EXPECT_TRUE(tovel_test::LoopbackPortOpen(ws_port));
}

TEST(GatewayFixture, ScriptedGatewayAnswersLikeAGateway) {
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  httplib::Client http("127.0.0.1", gw.http_port());
  auto res = http.Post("/janus", "{\"janus\":\"create\",\"transaction\":\"t1\"}", "text/json");
  ASSERT_TRUE(res);
  Json::Value v = Parse(res->body);
  EXPECT_EQ(v["janus"].asString(), "success");
  EXPECT_EQ(v["transaction"].asString(), "t1");
  // Stops the test on a wrong count, since the next line indexes the first path.
  ASSERT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(gw.request_paths()[0], "/janus");
}

// TOVEL_TEST_JANUS_HTTP and TOVEL_TEST_JANUS_WS together name a gateway to use instead of
// starting one; one of them alone is not enough.
TEST(GatewayFixture, EnvironmentNamesAnExternalGateway) {
  // An empty optional means the variable was unset, which differs from set to "", so the restore
  // loop can unset it again. The value is copied because later setenv calls may invalidate
  // getenv's pointer.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"TOVEL_TEST_JANUS_HTTP", {}}, {"TOVEL_TEST_JANUS_WS", {}}};
  for (auto& v : saved)
    if (const char* e = std::getenv(v.name)) v.value = e;
  tovel_test::ScriptedGateway other;
  ASSERT_TRUE(other.Start());
  // A nullptr leaves the variable unset, "" sets it to nothing, and "set" stands for the scripted
  // gateway's real URL. The last case shows that an empty HTTP address counts as missing even with
  // a WebSocket one.
  struct Case {
    const char* http;
    const char* ws;
    bool external;
  } cases[] = {{"set", "set", true}, {"set", nullptr, false}, {nullptr, "set", false}, {"", "set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.http ? c.http : "(unset)") + " " + (c.ws ? c.ws : "(unset)"));
    // Looks at the first character: "set" yields the URL, while "" starts with the terminator and
    // yields an empty value.
    if (c.http) setenv("TOVEL_TEST_JANUS_HTTP", *c.http ? other.http_url().c_str() : "", 1);
    else unsetenv("TOVEL_TEST_JANUS_HTTP");
    if (c.ws) setenv("TOVEL_TEST_JANUS_WS", other.ws_url().c_str(), 1);
    else unsetenv("TOVEL_TEST_JANUS_WS");
    // Built only after both variables are in place, because external() is asked before Start.
    tovel_test::JanusGateway gw;
    EXPECT_EQ(gw.external(), c.external);
    if (!c.external) continue;  // would start a gateway of its own
    ASSERT_TRUE(gw.Start());
    EXPECT_EQ(gw.http_url(), other.http_url());
    EXPECT_EQ(gw.ws_url(), other.ws_url());
    // The fixture did not start this gateway, so it will neither stop nor restart it.
    EXPECT_FALSE(gw.Kill());
    EXPECT_FALSE(gw.Restart());
  }
  for (const auto& v : saved) {
    if (v.value) setenv(v.name, v.value->c_str(), 1);
    else unsetenv(v.name);
  }
}

}  // namespace
