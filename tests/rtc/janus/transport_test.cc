// The two transports on their own, against the scripted gateway: the asynchronous HTTP
// request and the WebSocket client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "tovel_rtc/janus/async_http_request.h"
#include "janus_test_util.h"
#include "support/scripted_gateway.h"
#include "tovel_rtc/janus/websocketclient.h"

using namespace janus_test;
using Reply = tovel_test::ScriptedGateway::HttpReply;

namespace {

class HttpDone : public sigslot::has_slots<> {
 public:
  void OnDone(tovel_rtc::AsyncHttpRequest* r) {
    ++count;
    thread = rtc::Thread::Current();
    status = r->status();
    error = r->error();
    body = r->response_body();
    parsed_ok = tovel_rtc::ParseJsonResponse(r, &parsed);
  }
  int count = 0;
  rtc::Thread* thread = nullptr;
  int status = 0;
  int error = 0;
  std::string body;
  bool parsed_ok = false;
  Json::Value parsed;
};

tovel_rtc::AsyncHttpRequest* NewPost(int port, HttpDone* done, rtc::Thread* owner = nullptr) {
  auto* r = new tovel_rtc::AsyncHttpRequest("janus-client", owner ? owner : JanusThread());
  r->SignalWorkDone.connect(done, &HttpDone::OnDone);
  r->set_host("127.0.0.1");
  r->set_port(port);
  r->set_method("POST");
  r->set_path("/janus");
  r->set_body("{\"janus\":\"create\",\"transaction\":\"t\"}\n", "text/json");
  return r;
}

TEST(AsyncHttpRequest, CompletesOnceWithWhatTheServerAnswered) {
  JanusThread();
  struct Case {
    Reply reply;
    int timeout_ms;
    int status;
    bool parsed;
    bool error;
  } cases[] = {
      {{200, "{\"janus\":\n\"success\",\n\"data\":{\"id\":1}}"}, 5000, 200, true, false},  // lines joined
      {{204, ""}, 5000, 204, false, false},
      {{200, ""}, 5000, 200, false, false},
      {{200, "{\"janus\":"}, 5000, 200, false, false},
      {{200, "", true}, 300, 500, false, true},  // never answered: timed out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    tovel_test::ScriptedGateway gw;
    gw.set_post_script([&](const std::string&, const Json::Value&) -> std::optional<Reply> { return c.reply; });
    ASSERT_TRUE(gw.Start());
    HttpDone done;
    auto* r = NewPost(gw.http_port(), &done);
    r->set_timeout(c.timeout_ms);
    r->Start();
    r->Release();
    ASSERT_TRUE(WaitFor([&] { return done.count > 0; }));
    Pump(100);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.thread, JanusThread()) << "completion is signalled on the request's thread";
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.parsed_ok, c.parsed);
    EXPECT_EQ(done.error != 0, c.error);
    if (c.parsed) {
      EXPECT_EQ(done.parsed["janus"].asString(), "success");
    }
    ASSERT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(gw.requests()[0]["janus"].asString(), "create");
  }
}

TEST(AsyncHttpRequest, StartDelayLaunchesFromTheQueue) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  HttpDone done;
  auto* r = NewPost(gw.http_port(), &done);
  r->set_start_delay(100);
  r->Start();
  r->Release();
  EXPECT_FALSE(gw.WaitForRequests(1, 50));  // nothing goes out until the thread runs it
  ASSERT_TRUE(WaitFor([&] { return done.count == 1; }));
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.parsed_ok);
}

// The owner's thread is not pumped (as the main thread while it draws a frame): the request
// still goes out; only its answer waits for the thread.
TEST(AsyncHttpRequest, GoesOutWhileItsThreadIsBusyAndIsAnsweredOnIt) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  HttpDone done;
  auto* r = NewPost(gw.http_port(), &done);
  r->Start();
  r->Release();
  EXPECT_TRUE(gw.WaitForRequests(1, 5000));
  EXPECT_EQ(done.count, 0);
  ASSERT_TRUE(WaitFor([&] { return done.count == 1; }));
  EXPECT_EQ(done.thread, JanusThread());
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.parsed_ok);
}

// The program exits while a request is on its way: its owner's thread is gone before the
// transfer ends. The answer, when it comes, finds nobody and touches nothing of that thread.
TEST(AsyncHttpRequest, AnAnswerAfterItsThreadEndedIsDropped) {
  tovel_test::ScriptedGateway gw;
  gw.set_post_script([](const std::string&, const Json::Value&) {
    Reply hang;
    hang.hang = true;
    return std::optional<Reply>(hang);
  });
  ASSERT_TRUE(gw.Start());
  auto owner = std::make_unique<rtc::Thread>();
  ASSERT_TRUE(owner->Start());
  HttpDone done;
  auto* r = NewPost(gw.http_port(), &done, owner.get());
  owner->Invoke<void>([r] { r->Start(); });
  ASSERT_TRUE(gw.WaitForRequests(1, 5000));
  owner.reset();
  gw.Stop();  // the connection closes: the transfer ends with an error, for nobody
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(done.count, 0);
#ifdef __SANITIZE_ADDRESS__
  __lsan_ignore_object(r);  // left to the exit with its transfer, as the program's would be
#endif
}

TEST(AsyncHttpRequest, ARefusedConnectionIsANetworkError) {
  JanusThread();
  int port;
  {
    tovel_test::ScriptedGateway gone;
    ASSERT_TRUE(gone.Start());
    port = gone.http_port();
  }
  HttpDone done;
  auto* r = NewPost(port, &done);
  r->Start();
  r->Release();
  ASSERT_TRUE(WaitFor([&] { return done.count == 1; }));
  EXPECT_NE(done.error, 0);
  EXPECT_FALSE(done.parsed_ok);
}

class WsRecorder : public sigslot::has_slots<> {
 public:
  void OnData(rtc::WebSocketClient*, char* data, int length, bool binary) {
    messages.emplace_back(data, static_cast<size_t>(length));
    binaries.push_back(binary);
  }
  void OnState(rtc::WebSocketClient*, int state, int code) { states.emplace_back(state, code); }
  std::vector<std::string> messages;
  std::vector<bool> binaries;
  std::vector<std::pair<int, int>> states;
};

struct WsFixture {
  explicit WsFixture(tovel_test::ScriptedGateway* gw, const std::string& url = "")
      : ws(new rtc::WebSocketClient(JanusThread())) {
    ws->SignalData.connect(&rec, &WsRecorder::OnData);
    ws->SignalState.connect(&rec, &WsRecorder::OnState);
    ws->Open((url.empty() ? gw->ws_url() : url).c_str());
  }
  bool WaitOpen() { return WaitFor([&] { return ws->state() == rtc::WebSocketClient::kOpen; }); }
  WsRecorder rec;
  rtc::scoped_refptr<rtc::WebSocketClient> ws;
};

TEST(WebSocketClient, UpgradeRequestAndFramesQueuedBeforeIt) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  // A host name goes through the resolver.
  WsFixture f(&gw, "ws://localhost:" + std::to_string(gw.ws_port()) + "/janus?x=1");
  EXPECT_TRUE(f.ws->SendText("{\"n\":1}"));  // still connecting: queued
  EXPECT_TRUE(f.ws->SendText("{\"n\":2}"));
  ASSERT_TRUE(f.WaitOpen());
  ASSERT_TRUE(gw.WaitForRequests(2, 5000));
  auto reqs = gw.requests();
  EXPECT_EQ(reqs[0]["n"].asInt(), 1);
  EXPECT_EQ(reqs[1]["n"].asInt(), 2);
  std::string head = gw.last_upgrade_request();
  for (const char* line : {"GET /janus HTTP/1.1\r\n", "Connection: Upgrade\r\n", "Upgrade: websocket\r\n",
                           "User-Agent: Mozilla/5.0\r\n", "Sec-WebSocket-Version: 13\r\n",
                           "Sec-WebSocket-Protocol: janus-protocol\r\n", "Sec-WebSocket-Key: "})
    EXPECT_NE(head.find(line), std::string::npos) << line;
  EXPECT_NE(head.find("Host: localhost:" + std::to_string(gw.ws_port()) + "\r\n"), std::string::npos);
  // Connecting is reported once: the step after the name is resolved keeps the state.
  EXPECT_EQ(f.rec.states, (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}}));
}

TEST(WebSocketClient, MessagesWholeFragmentedSplitAndControl) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  WsFixture f(&gw);
  ASSERT_TRUE(f.WaitOpen());
  using G = tovel_test::ScriptedGateway;
  // Two whole frames and the start of a third in one write; the rest later.
  std::string third = G::Frame(1, "third");
  ASSERT_TRUE(gw.WsSendRaw(G::Frame(1, "one") + G::Frame(2, std::string("\0\1", 2)) + third.substr(0, 3)));
  ASSERT_TRUE(WaitFor([&] { return f.rec.messages.size() == 2; }));
  Pump(50);
  EXPECT_EQ(f.rec.messages.size(), 2u);
  ASSERT_TRUE(gw.WsSendRaw(third.substr(3)));
  ASSERT_TRUE(WaitFor([&] { return f.rec.messages.size() == 3; }));
  EXPECT_EQ(f.rec.messages[0], "one");
  EXPECT_EQ(f.rec.messages[1], std::string("\0\1", 2));
  EXPECT_TRUE(f.rec.binaries[1]);
  EXPECT_EQ(f.rec.messages[2], "third");

  // A 16-bit length frame whose header, length and payload arrive separately.
  std::string big = G::Frame(1, std::string(300, 'b'));
  for (auto piece : {big.substr(0, 2), big.substr(2, 2), big.substr(4, 100), big.substr(104)}) {
    ASSERT_TRUE(gw.WsSendRaw(piece));
    Pump(20);
  }
  ASSERT_TRUE(WaitFor([&] { return f.rec.messages.size() == 4; }));
  EXPECT_EQ(f.rec.messages[3], std::string(300, 'b'));

  // Three fragments, with a ping between them, make one text message; the ping is answered.
  ASSERT_TRUE(gw.WsSendRaw(G::Frame(1, "frag-", false) + G::Frame(9, "") + G::Frame(0, "ment-", false) +
                           G::Frame(0, "ed", true)));
  ASSERT_TRUE(WaitFor([&] { return f.rec.messages.size() == 5; }));
  EXPECT_EQ(f.rec.messages[4], "frag-ment-ed");
  EXPECT_FALSE(f.rec.binaries[4]);
  ASSERT_TRUE(gw.WaitForRequests(1, 5000));
  EXPECT_TRUE(gw.requests()[0]["pong"].asBool());
  EXPECT_EQ(gw.request_paths()[0], "ws-pong");

  // Close() is silent; afterwards nothing can be sent.
  f.ws->Close();
  Pump(50);
  EXPECT_EQ(f.rec.states.back(), (std::pair<int, int>{2, 0}));
  EXPECT_FALSE(f.ws->SendText("late"));
}

TEST(WebSocketClient, AnOversizeFrameClosesTheConnection) {
  JanusThread();
  using G = tovel_test::ScriptedGateway;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one frame", G::Frame(1, std::string(1001, 'z'))},
      {"fragments adding up", G::Frame(1, std::string(600, 'z'), false) + G::Frame(0, std::string(401, 'z'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovel_test::ScriptedGateway gw;
    ASSERT_TRUE(gw.Start());
    WsFixture f(&gw);
    f.ws->set_max_payload(1000);
    ASSERT_TRUE(f.WaitOpen());
    ASSERT_TRUE(gw.WsSendRaw(c.bytes));
    ASSERT_TRUE(WaitFor([&] { return f.rec.states.back().first == 0; }));
    EXPECT_EQ(f.rec.states.back(), (std::pair<int, int>{0, 1}));
    EXPECT_TRUE(f.rec.messages.empty());
  }
}

}  // namespace
