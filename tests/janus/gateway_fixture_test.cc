// The gateway fixture itself: a generated configuration starts a gateway that speaks the
// Janus API on both transports, and a killed gateway comes back on the same ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include "support/janus_gateway.h"
#include "support/scripted_gateway.h"

namespace {

// Drops the reader's verdict and error text, so a body that is not JSON shows up only in the value
// checks of the calling test.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  r->parse(text.data(), text.data() + text.size(), &v, &errs);
  return v;
}

TEST(GatewayFixture, StartsAnswersInfoAndRestartsOnTheSamePorts) {
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  // Everything below kills and restarts the gateway process, so the test ends here when gw reports
  // an external one.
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

  // Copied before the kill, so the comparisons after Restart are made against the ports of the
  // first start.
  int http_port = gw.http_port(), ws_port = gw.ws_port();
  ASSERT_TRUE(gw.Kill());
  // The port must be seen closed in between; otherwise the old process could still be the one
  // answering after Restart.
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
  // An ASSERT, because the next line indexes the first element and needs the test to stop on an
  // empty list.
  ASSERT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(gw.request_paths()[0], "/janus");
}

}  // namespace
