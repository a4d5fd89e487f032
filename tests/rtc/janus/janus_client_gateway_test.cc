// The Janus client against a real gateway started by the test, over both transports.
#include <gtest/gtest.h>

#include <algorithm>

#include "janus_test_util.h"
#include "support/janus_gateway.h"

using namespace janus_test;
using tovel_rtc::JanusClient2;
using tovel_rtc::JanusRequest;

namespace {

class GatewayTransport : public ::testing::TestWithParam<bool> {
 protected:
  bool websocket() const { return GetParam(); }
  std::string Url(const tovel_test::JanusGateway& gw) const { return websocket() ? gw.ws_url() : gw.http_url(); }
};

size_t IndexOf(const std::vector<std::string>& journal, const std::string& prefix) {
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].rfind(prefix, 0) == 0) return i;
  return journal.size();
}

TEST_P(GatewayTransport, SessionHandleJoinDetachDestroy) {
  JanusThread();
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  std::vector<std::string> journal;
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  rtc::scoped_refptr<Handler> handler(new Handler(7, &journal));

  // Attached before the session exists: it waits for "create".
  ASSERT_TRUE(client.AttachPlugin(handler.get()));
  EXPECT_FALSE(client.AttachPlugin(handler.get()));  // twice
  client.Connect("  " + Url(gw) + "\r\n");
  EXPECT_EQ(client.transport(), websocket() ? JanusClient2::kTransportWebSocket : JanusClient2::kTransportHttp);
  ASSERT_TRUE(WaitFor([&] { return handler->attached_result != INT_MIN; })) << gw.LogTail();
  ASSERT_EQ(signals.sessions.size(), 1u);
  EXPECT_EQ(signals.sessions[0], client.session_id());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(handler->attached_result, 0);
  EXPECT_FALSE(handler->GetHandleId().empty());
  EXPECT_TRUE(client.IsAttached(handler.get()));
  EXPECT_EQ(client.FindPluginHandler(handler->GetHandleId()).get(), handler.get());
  EXPECT_FALSE(client.AttachPlugin(handler.get()));  // already attached

  auto* join = new JanusRequest(handler.get(), "join");
  join->message["body"]["room"] = 1234;
  join->message["body"]["ptype"] = "publisher";
  join->message["body"]["display"] = "tovel";
  DoneRecorder done(&journal);
  done.Watch(join);
  ASSERT_TRUE(client.StartRequest(join));
  ASSERT_TRUE(WaitFor([&] { return !handler->events.empty(); })) << gw.LogTail();
  EXPECT_EQ(handler->events[0]["videoroom"].asString(), "joined");
  ASSERT_TRUE(done.Has(0));
  EXPECT_EQ(done.datas.back()["videoroom"].asString(), "joined");
  // The request hears of its result before the handler hears of the event.
  EXPECT_LT(IndexOf(journal, "done:0"), IndexOf(journal, "event:"));
  if (done.results.size() > 1) {
    EXPECT_EQ(done.results.front(), 1);  // the ack
  }

  ASSERT_TRUE(client.DetachPlugin(handler.get()));
  ASSERT_TRUE(WaitFor([&] { return handler->detached_result != INT_MIN; }));
  EXPECT_EQ(handler->detached_result, 0);
  EXPECT_FALSE(client.IsAttached(handler.get()));

  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
  EXPECT_EQ(signals.reasons, std::vector<int>{0});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.session_id().empty());
  EXPECT_EQ(client.pending_request_count(), 0u);
  EXPECT_EQ(handler->closed, 0);  // detached before: nothing left to close
}

TEST_P(GatewayTransport, KilledGatewayEndsTheSessionWithTheTransportsReason) {
  JanusThread();
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  if (gw.external()) GTEST_SKIP() << "cannot kill an external gateway";
  std::vector<std::string> journal;
  JanusClient2 client(JanusThread());
  client.SetLongPollDelays(50, 100);
  SignalRecorder signals(&client);
  rtc::scoped_refptr<Handler> handler(new Handler(1, &journal));
  client.AttachPlugin(handler.get());
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] { return handler->attached_result == 0; })) << gw.LogTail();
  Pump(200);  // a long poll is outstanding (HTTP)

  ASSERT_TRUE(gw.Kill());
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }, 20000));
  // HTTP: five failed long polls in a row; WebSocket: the socket closed.
  EXPECT_EQ(signals.reasons, std::vector<int>{websocket() ? 1 : -1});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(handler->closed, 1);  // attached handlers are closed with the session
  EXPECT_EQ(client.pending_request_count(), 0u);
  Pump(300);
  EXPECT_EQ(signals.reasons.size(), 1u);

  // The same client makes a new session once the gateway is back.
  ASSERT_TRUE(gw.Restart()) << gw.LogTail();
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] { return signals.sessions.size() == 2; })) << gw.LogTail();
  EXPECT_TRUE(client.IsConnected());
}

// The gateway ends the session (its admin API here; a time-out or a quick restart in a
// class): the next request hears 458. The client reports it once, forgets its handles without
// sending anything more to the lost session (closing them sends no "detach"), counts itself
// disconnected, and a Connect to the same address builds a new session.
TEST_P(GatewayTransport, LostSessionIsReportedOnceAndConnectBuildsANewOne) {
  JanusThread();
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  if (!gw.has_admin()) GTEST_SKIP() << "needs the gateway's admin API (TOVEL_TEST_JANUS_ADMIN and its secret)";
  std::vector<std::string> journal;
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  // The room closes its handles when the session ends, as this slot does.
  struct Closer : sigslot::has_slots<> {
    std::vector<rtc::scoped_refptr<DetachingHandler>> handlers;
    void OnDisconnect(int) {
      for (auto& h : handlers) h->Close();
    }
  } closer;
  client.SignalDisConnect.connect(&closer, &Closer::OnDisconnect);
  for (int i = 0; i < 2; ++i) {
    closer.handlers.push_back(new rtc::RefCountedObject<DetachingHandler>(&client, 7, &journal));
    client.AttachPlugin(closer.handlers.back().get());
  }
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] {
    return closer.handlers[0]->attached_result == 0 && closer.handlers[1]->attached_result == 0;
  })) << gw.LogTail();
  std::string lost = client.session_id();
  ASSERT_TRUE(gw.DestroySession(lost)) << gw.LogTail();

  auto* join = new JanusRequest(closer.handlers[0].get(), "join");
  join->message["body"]["room"] = 1234;
  join->message["body"]["ptype"] = "publisher";
  DoneRecorder done;
  done.Watch(join);
  ASSERT_TRUE(client.StartRequest(join));
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); })) << gw.LogTail();
  Pump(1500);  // a loop would show here as more reports
  EXPECT_EQ(signals.reasons, std::vector<int>{458});
  EXPECT_EQ(done.results, std::vector<int>{2});
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.session_id().empty());
  EXPECT_EQ(client.pending_request_count(), 0u);
  for (auto& h : closer.handlers) {
    EXPECT_GE(h->closed, 1);
    EXPECT_FALSE(client.IsAttached(h.get()));
  }

  // A Connect to the same address makes a new session, and handles attach again.
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] { return signals.sessions.size() == 2; })) << gw.LogTail();
  EXPECT_NE(client.session_id(), lost);
  rtc::scoped_refptr<Handler> again(new Handler(7, &journal));
  client.AttachPlugin(again.get());
  ASSERT_TRUE(WaitFor([&] { return again->attached_result != INT_MIN; })) << gw.LogTail();
  EXPECT_EQ(again->attached_result, 0);
  EXPECT_EQ(signals.reasons, std::vector<int>{458});
  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return signals.reasons.size() == 2; }));
}

// A Connect to the same address while connected asks whether the session still lives: when
// the gateway dropped it without a word (a user entering the class again), the loss is
// reported once and a new session is made at once.
TEST_P(GatewayTransport, ConnectAgainAfterASilentLossMakesANewSession) {
  JanusThread();
  tovel_test::JanusGateway gw;
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  if (!gw.has_admin()) GTEST_SKIP() << "needs the gateway's admin API (TOVEL_TEST_JANUS_ADMIN and its secret)";
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); })) << gw.LogTail();
  const std::string first = client.session_id();
  // On a live session it changes nothing.
  client.Connect(Url(gw));
  Pump(500);
  EXPECT_EQ(client.session_id(), first);
  EXPECT_TRUE(signals.reasons.empty());

  ASSERT_TRUE(gw.DestroySession(first)) << gw.LogTail();
  client.Connect(Url(gw));
  ASSERT_TRUE(WaitFor([&] { return signals.sessions.size() == 2 && client.IsConnected(); })) << gw.LogTail();
  EXPECT_NE(client.session_id(), first);
  Pump(1000);  // a loop would show here
  EXPECT_EQ(signals.reasons, std::vector<int>{458});
  EXPECT_EQ(signals.sessions.size(), 2u);
  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return signals.reasons.size() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, GatewayTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WebSocket" : "Http"; });

// Over WebSocket only keep-alives hold the session; the gateway's time-out is short here.
TEST(GatewayWebSocket, KeepAlivesHoldTheSessionAndALostSessionGives458) {
  JanusThread();
  tovel_test::JanusGatewayOptions options;
  options.session_timeout_s = 2;
  tovel_test::JanusGateway gw(options);
  ASSERT_TRUE(gw.Start()) << gw.LogTail();
  if (gw.external()) GTEST_SKIP() << "needs the gateway's short session time-out";

  JanusClient2 kept(JanusThread());
  kept.SetKeepAliveInterval(500);
  SignalRecorder kept_signals(&kept);
  JanusClient2 idle(JanusThread());
  idle.SetKeepAliveInterval(600000);
  SignalRecorder idle_signals(&idle);
  kept.Connect(gw.ws_url());
  idle.Connect(gw.ws_url());
  ASSERT_TRUE(WaitFor([&] { return kept.IsConnected() && idle.IsConnected(); })) << gw.LogTail();

  // Well past the time-out (the gateway checks sessions every couple of seconds).
  Pump(6000);
  std::vector<std::string> journal;
  rtc::scoped_refptr<Handler> kept_handler(new Handler(1, &journal));
  rtc::scoped_refptr<Handler> idle_handler(new Handler(1, &journal));
  kept.AttachPlugin(kept_handler.get());
  idle.AttachPlugin(idle_handler.get());
  ASSERT_TRUE(WaitFor([&] { return kept_handler->attached_result != INT_MIN && !idle_signals.reasons.empty(); }))
      << gw.LogTail();
  EXPECT_EQ(kept_handler->attached_result, 0);
  EXPECT_TRUE(kept_signals.reasons.empty());
  EXPECT_TRUE(kept.IsConnected());

  // The idle session is gone on the gateway: its error 458 (session_id a JSON number) is
  // reported once; the handle that was waiting for its attach never belonged to it and is
  // attached in a new session.
  EXPECT_EQ(idle_signals.reasons, std::vector<int>{458});
  ASSERT_TRUE(WaitFor([&] { return idle.IsAttached(idle_handler.get()); })) << gw.LogTail();
  EXPECT_EQ(idle_handler->attached_result, 0);
  EXPECT_TRUE(idle.IsConnected());
  EXPECT_EQ(idle_signals.sessions.size(), 2u);
  Pump(300);
  EXPECT_EQ(idle_signals.reasons, std::vector<int>{458});
}

}  // namespace
