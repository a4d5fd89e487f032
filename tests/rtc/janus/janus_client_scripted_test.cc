// The Janus client against a scripted gateway, for what a real gateway will not do on
// demand: retryable errors, failing long polls, unreadable or hostile answers, odd sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "janus_test_util.h"
#include "support/scripted_gateway.h"

using namespace janus_test;
using tovel_rtc::JanusClient2;
using tovel_rtc::JanusRequest;
using Reply = tovel_test::ScriptedGateway::HttpReply;

namespace {

// Yields an empty string for a value that is no object and for a "janus" member that is absent or
// no string. The isObject() test comes first because jsoncpp rejects a string key on arrays and
// scalars.
std::string Verb(const Json::Value& req) {
  return req.isObject() && req["janus"].isString() ? req["janus"].asString() : "";
}

// A client connected to `gw` with one attached handler.
struct Session {
  // The handler is attached before Connect(), so it waits in the client and gets its handle once
  // the session exists. The constructor blocks until that has been reported or WaitFor gives up.
  Session(tovel_test::ScriptedGateway* gw, bool websocket, int plugin_type = 1)
      : client(JanusThread()), signals(&client), handler(new Handler(plugin_type, &journal)) {
    // Both long-poll delays drop to 20 ms, which keeps tests with several polls short. The timing
    // test further down builds its own client because it measures the default delays.
    client.SetLongPollDelays(20, 20);
    client.AttachPlugin(handler.get());
    client.Connect(websocket ? gw->ws_url() : gw->http_url());
    // INT_MIN is the handler's value before any attach result. `attached` therefore says that a
    // result came, success or failure, and tests assert it before they go on.
    attached = WaitFor([&] { return handler->attached_result != INT_MIN; });
  }
  // A plugin request named `name` whose results `done` records.
  void Send(const char* name, DoneRecorder* done) {
    // The request goes to the client as a raw pointer and is not deleted here. Watch() precedes
    // StartRequest() so that a quick result finds the recorder already connected.
    auto* req = new JanusRequest(handler.get(), name);
    done->Watch(req);
    client.StartRequest(req);
  }
  JanusClient2 client;
  SignalRecorder signals;
  // Declared before `handler`, which is given its address: members are built in this order and
  // destroyed in reverse, so the journal exists for as long as this reference to the handler does.
  std::vector<std::string> journal;
  rtc::scoped_refptr<Handler> handler;
  bool attached = false;
};

// --- HTTP -----------------------------------------------------------------------------------

TEST(ScriptedHttp, RetryableErrorsAreSentAgainWithTheSameTransaction) {
  JanusThread();
  // The client sends a request at most four times, the first attempt plus three repeats. With 2
  // failures the third send is accepted; with 10 the fourth 455 is final and the request ends with
  // result 2.
  struct Case {
    int failures;        // answers of 455 before the gateway accepts
    size_t sends;        // times the request goes out
    int final_result;
  } cases[] = {{0, 1, 0}, {2, 3, 0}, {3, 4, 0}, {10, 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    tovel_test::ScriptedGateway gw;
    std::atomic<int> refused{0};
    gw.set_post_script([&](const std::string&, const Json::Value& req) -> std::optional<Reply> {
      // Returning nullopt leaves a request to the gateway's ordinary answer, so "create" and
      // "attach" succeed and a message is accepted once enough refusals were given.
      if (Verb(req) != "message" || refused >= c.failures) return std::nullopt;
      ++refused;
      Json::Value err;
      err["janus"] = "error";
      err["transaction"] = req["transaction"];
      err["error"]["code"] = 455;
      err["error"]["reason"] = "Invalid request path";
      return Reply{200, Compact(err)};
    });
    ASSERT_TRUE(gw.Start());
    Session s(&gw, false);
    ASSERT_TRUE(s.attached);
    auto* req = new JanusRequest(s.handler.get(), "hello");
    // Copied before the request is handed over, since the test has no claim on the object
    // afterwards and needs the id to compare with what the gateway logged.
    std::string transaction = req->transaction;
    DoneRecorder done;
    done.Watch(req);
    s.client.StartRequest(req);
    // Waits for one of the two end results and not for the first entry, so some other result
    // recorded earlier would not end the wait too soon.
    ASSERT_TRUE(WaitFor([&] { return done.Has(0) || done.Has(2); }));
    EXPECT_EQ(done.results.back(), c.final_result);
    // The gateway's log is the evidence for the repeats: each logged message must carry the
    // original transaction and body, so a repeat cannot pass as a new request.
    size_t sends = 0;
    for (const auto& r : gw.requests())
      if (Verb(r) == "message") {
        ++sends;
        EXPECT_EQ(r["transaction"].asString(), transaction);
        EXPECT_EQ(r["body"]["request"].asString(), "hello");
      }
    EXPECT_EQ(sends, c.sends);
    // Once the repeats are used up, the gateway's own code reaches the caller in the result data,
    // next to the client's general result 2.
    if (c.final_result == 2) {
      EXPECT_EQ(done.datas.back()["code"].asInt(), 455);
    }
  }
}

TEST(ScriptedHttp, FiveFailedLongPollsInARowEndTheSession) {
  JanusThread();
  struct Case {
    const char* pattern;  // one letter per poll: F fails (in varied ways), S succeeds
    // A success sets the count of failures back to zero. In "FFFFSFFFFF" four failures are
    // forgotten at the S and five more are needed, 4 + 1 + 5 = 10; in "SFSFFFFF" the lone F is
    // forgotten too, 3 + 5 = 8.
    int polls_at_end;
  } cases[] = {{"FFFFF", 5}, {"FFFFSFFFFF", 10}, {"SFSFFFFF", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    tovel_test::ScriptedGateway gw;
    std::atomic<int> index{0};
    const std::string pattern = c.pattern;
    gw.set_poll_script([&](const std::string&) -> std::optional<Reply> {
      int i = index++;
      // A poll beyond the pattern stays open without an outcome, yet it is counted, so one poll
      // too many shows up in poll_count().
      if (i >= static_cast<int>(pattern.size())) return Reply{200, "", true};  // hold it
      // A bare keep-alive object, with no events and no array around it, is enough to count as a
      // successful poll.
      if (pattern[i] == 'S') return Reply{200, "{\"janus\":\"keepalive\"}"};
      static const Reply failures[] = {{500, "{\"janus\":\"error\"}"}, {404, ""}, {200, "<html>"},
                                       {200, ""}, {204, ""}};
      // The poll's index picks the kind of failure, so "FFFFF" runs through the five kinds once:
      // two error statuses, an unreadable page, an empty 200 and an empty 204. They must weigh the
      // same in the count.
      return failures[i % 5];
    });
    ASSERT_TRUE(gw.Start());
    Session s(&gw, false);
    ASSERT_TRUE(s.attached);
    ASSERT_TRUE(WaitFor([&] { return !s.signals.reasons.empty(); }));
    // Comparing the whole vector also proves that the end was signalled once. The reason -1 stands
    // for the failed polls, apart from the reasons a failed "create" or "destroy" gives.
    EXPECT_EQ(s.signals.reasons, std::vector<int>{-1});
    EXPECT_EQ(gw.poll_count(), c.polls_at_end);
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_EQ(s.handler->closed, 1);
    // Ten times the 20 ms delay set by Session, long enough for a retry that was still scheduled
    // to reach the gateway and raise the count.
    Pump(200);
    EXPECT_EQ(gw.poll_count(), c.polls_at_end);  // no poll after the end
  }
}

// With the client's own delays: a long poll answered with an array hands its events over in
// order (dropping entries that are no events) and the next poll follows at once; after the
// gateway's idle keep-alive it follows 100 ms later; a failed one is retried after 2000 ms.
TEST(ScriptedHttp, LongPollEventsInOrderThenRearmedOrRetriedAfterTheirDelays) {
  JanusThread();
  using Clock = std::chrono::steady_clock;
  tovel_test::ScriptedGateway gw;
  // Zero means that the test has not learned the handle yet. The script needs it as the sender of
  // its events, so it answers with keep-alives until a value is stored.
  std::atomic<long long> handle{0};
  // Guards `polls` and `phase`, which the script changes while the test waits on them.
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> polls;
  std::string phase = "idle";  // idle -> events -> failed -> held
  gw.set_poll_script([&](const std::string& path) -> std::optional<Reply> {
    std::lock_guard<std::mutex> l(mu);
    // The arrival time is taken before the answer is chosen, so the distance between two entries
    // covers the earlier answer and the client's delay after it.
    polls.emplace_back(path, Clock::now());
    if (phase == "idle" && handle == 0) return Reply{200, "{\"janus\":\"keepalive\"}"};
    if (phase == "idle") {
      phase = "events";
      Json::Value events(Json::arrayValue);
      // The finished array alternates: event 1, a number, event 2, a text, event 3, a null. A
      // client that stopped at the first odd entry would deliver one event where three are
      // expected.
      for (int i = 1; i <= 3; ++i) {
        Json::Value ev;
        ev["janus"] = "event";
        ev["sender"] = Json::Int64(handle.load());
        ev["plugindata"]["plugin"] = "janus.plugin.scripted";
        ev["plugindata"]["data"]["n"] = i;
        events.append(ev);
        // Between them, entries that are not events of any handle are dropped.
        Json::Value junk[] = {Json::Value(5), Json::Value("text"), Json::Value(), Json::Value(Json::arrayValue)};
        events.append(junk[i - 1]);
      }
      return Reply{200, Compact(events)};
    }
    if (phase == "events") {
      phase = "failed";
      return Reply{500, ""};
    }
    // Reached by the poll that follows the failed one. Holding it open keeps further polls from
    // being added, so the log ends with the events, failed and held polls in that order.
    phase = "held";
    return Reply{200, "", true};
  });
  ASSERT_TRUE(gw.Start());
  JanusClient2 client(JanusThread());
  std::vector<std::string> journal;
  rtc::scoped_refptr<Handler> handler(new Handler(1, &journal));
  client.AttachPlugin(handler.get());
  client.Connect(gw.http_url());
  ASSERT_TRUE(WaitFor([&] { return handler->attached_result == 0; }));
  // Storing the id releases the script from its idle phase: the next poll to arrive gets the
  // events. How many keep-alives came before depends on timing.
  handle = std::stoll(handler->GetHandleId());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    // The generous limit leaves room for the 2000 ms retry delay, which has to pass before the
    // held poll can arrive.
    return phase == "held";
  }, 20000));
  EXPECT_EQ(handler->events.size(), 3u);
  for (size_t i = 0; i < handler->events.size(); ++i) EXPECT_EQ(handler->events[i]["n"].asInt(), int(i + 1));

  // Held until the test ends, since the checks below keep references into `polls`. Being declared
  // last, the lock is released before the client and the gateway are destroyed.
  std::lock_guard<std::mutex> l(mu);
  // Events, failed and held make three; there may be no keep-alive poll at all. The index
  // arithmetic below relies on this minimum.
  ASSERT_GE(polls.size(), 3u);
  const std::string prefix = "/janus/" + client.session_id() + "?rid=";
  std::set<std::string> rids;
  for (const auto& p : polls) {
    SCOPED_TRACE(p.first);
    // A match at position 0 means that the path starts with the prefix. It is an ASSERT because
    // the substr() after it cuts off exactly that length.
    ASSERT_EQ(p.first.rfind(prefix, 0), 0u);
    std::string rest = p.first.substr(prefix.size());
    // Sixteen characters of request id and the eight of "&maxev=5" make 24. The checks below split
    // the rest at position 16 and need this length.
    ASSERT_EQ(rest.size(), 16u + strlen("&maxev=5"));
    EXPECT_EQ(rest.substr(16), "&maxev=5");
    for (char c : rest.substr(0, 16)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
    rids.insert(rest.substr(0, 16));
  }
  EXPECT_EQ(rids.size(), polls.size()) << "every poll draws its own request id";
  // Time from the arrival of poll i-1 to that of poll i, that is, the wait after the answer to
  // poll i-1. Needs i >= 1.
  auto gap_ms = [&](size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(polls[i].second - polls[i - 1].second).count();
  };
  // With n = 5, polls 0 and 1 got keep-alives, 2 the events, 3 the failure, and 4 is held. The
  // loop then checks gaps 1 and 2, and the last two expectations gaps 3 and 4. With n = 3 the loop
  // does not run. The limits 95 and 1950 sit just under the nominal 100 and 2000 ms.
  size_t n = polls.size();
  // Polls before the last two were answered with a keep-alive, the one before the failed poll
  // with events.
  for (size_t i = 1; i + 2 < n; ++i) EXPECT_GE(gap_ms(i), 95) << "after the keep-alive of poll " << i - 1;
  EXPECT_LT(gap_ms(n - 2), 95) << "after the events";
  EXPECT_GE(gap_ms(n - 1), 1950) << "after the failed poll";
}

// A "create" that fails reports why through SignalDisConnect: the gateway's error code, 3 for
// the network or HTTP, 4 for an unreadable answer, 0 for a success without an id. The client
// stays unconnected and its waiting handlers wait for the next session.
TEST(ScriptedHttp, AFailedCreateGivesItsReasonAndKeepsTheWaitingHandlers) {
  JanusThread();
  // The last two rows share reason 0: an id that is not a number counts like a missing one,
  // although the answer itself says success.
  struct Case {
    Reply reply;
    int reason;
  } cases[] = {
      {{200, "{\"janus\":\"error\",\"transaction\":\"x\",\"error\":{\"code\":490,\"reason\":\"no\"}}"}, 490},
      {{500, ""}, 3},
      {{200, "not json"}, 4},
      {{200, "{\"janus\":\"success\",\"transaction\":\"x\",\"data\":{}}"}, 0},
      {{200, "{\"janus\":\"success\",\"transaction\":\"x\",\"data\":{\"id\":\"abc\"}}"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    tovel_test::ScriptedGateway gw;
    // While set, "create" gets the row's reply. Clearing it later lets the same gateway and client
    // go through a normal connect.
    std::atomic<bool> refuse{true};
    gw.set_post_script([&](const std::string&, const Json::Value& req) -> std::optional<Reply> {
      if (Verb(req) != "create" || !refuse) return std::nullopt;
      Reply r = c.reply;
      // The answer names the request's transaction, as a gateway's would.
      size_t at = r.body.find("\"x\"");
      // Compact() of a JSON string includes its quotes, so the three characters of the quoted x
      // are replaced as a whole. Bodies without the placeholder pass unchanged, and working on a
      // copy leaves the row as it was.
      if (at != std::string::npos) r.body.replace(at, 3, Compact(req["transaction"]));
      return r;
    });
    ASSERT_TRUE(gw.Start());
    JanusClient2 client(JanusThread());
    SignalRecorder signals(&client);
    std::vector<std::string> journal;
    rtc::scoped_refptr<Handler> handler(new Handler(1, &journal));
    client.AttachPlugin(handler.get());
    client.Connect(gw.http_url());
    ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
    EXPECT_EQ(signals.reasons, std::vector<int>{c.reason});
    EXPECT_TRUE(signals.sessions.empty());
    EXPECT_FALSE(client.IsConnected());
    // Long polls need a session id, so a failed "create" must not start one.
    EXPECT_EQ(gw.poll_count(), 0);
    // Still the initial value: the handler was told neither of a success nor of a failure, and so
    // it can be attached later.
    EXPECT_EQ(handler->attached_result, INT_MIN);

    // The second Connect() reuses the client without attaching the handler again, which shows that
    // the failure left it in the waiting list.
    refuse = false;
    client.Connect(gw.http_url());
    ASSERT_TRUE(WaitFor([&] { return handler->attached_result != INT_MIN; }));
    EXPECT_EQ(handler->attached_result, 0) << "the handler waited for this session";
    EXPECT_EQ(signals.sessions.size(), 1u);
  }
}

// Whatever the answer to "destroy", the session is over locally with reason 0.
TEST(ScriptedHttp, AFailedDestroyStillEndsTheSession) {
  JanusThread();
  // An HTTP error, an unreadable body and an answer that does not come at all. The last one ends
  // through the request time-out.
  const Reply replies[] = {{500, ""}, {200, "not json"}, {200, "", true}};
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body + " " + std::to_string(reply.status));
    tovel_test::ScriptedGateway gw;
    gw.set_post_script([&](const std::string&, const Json::Value& req) -> std::optional<Reply> {
      if (Verb(req) != "destroy") return std::nullopt;
      return reply;
    });
    ASSERT_TRUE(gw.Start());
    Session s(&gw, false);
    // Shortened after the session was set up, so that "create" and "attach" run with the default
    // time-outs and the unanswered "destroy" gives up after 300 ms.
    s.client.SetRequestTimeouts(300, 45000);
    ASSERT_TRUE(s.attached);
    s.client.Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !s.signals.reasons.empty(); }));
    EXPECT_EQ(s.signals.reasons, std::vector<int>{0});
    EXPECT_FALSE(s.client.IsConnected());
    EXPECT_TRUE(s.client.session_id().empty());
    EXPECT_EQ(s.handler->closed, 1);
  }
}

// A handler that detaches itself when closed, as the room handlers do.
class SelfDetaching : public RecordingHandler {
 public:
  SelfDetaching(JanusClient2* client, std::vector<std::string>* journal) : RecordingHandler(1, journal), client_(client) {}
  // The base class records the call first. The detach then re-enters the client while it is
  // closing its handlers, so the client must cope with a handler leaving in the middle of that.
  void Close() override {
    RecordingHandler::Close();
    client_->DetachPlugin(this);
  }

 private:
  // Not owned. The client has to be alive whenever Close() runs.
  JanusClient2* client_;
};

// Ending a session (asked twice, as quitting does: once on the quit, once in the teardown):
// its handles detach first, the session is destroyed once, and nothing follows it.
TEST(ScriptedHttp, EndingASessionDetachesThenDestroysOnceAndSendsNothingAfter) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  std::vector<std::string> journal;
  // RefCountedObject supplies the AddRef() and Release() that scoped_refptr calls.
  rtc::scoped_refptr<rtc::RefCountedObject<SelfDetaching>> handler(
      new rtc::RefCountedObject<SelfDetaching>(&client, &journal));
  client.SetLongPollDelays(20, 20);
  client.AttachPlugin(handler.get());
  client.Connect(gw.http_url());
  ASSERT_TRUE(WaitFor([&] { return handler->attached_result == 0; }));
  // Both ids are saved now because the client forgets its session id when the session ends, and
  // the expected paths are built from them.
  std::string session = client.session_id();
  std::string handle = handler->GetHandleId();
  // Marks where the log stands after the attach, so the check below looks at the requests of the
  // ending alone.
  size_t before = gw.requests().size();

  client.Disconnect();
  // The second call must add neither another "destroy" nor another signal; the exact comparisons
  // below would show either.
  client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
  EXPECT_EQ(signals.reasons, std::vector<int>{0});
  EXPECT_EQ(handler->closed, 1);
  client.DetachPlugin(handler.get());  // the room closing its handler afterwards
  // Leaves 300 ms for a stray request to reach the gateway before its log is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto requests = gw.requests();
  auto paths = gw.request_paths();
  std::vector<std::string> sent;
  // Requests and paths share their index. Entries without a verb and keep-alives are skipped, as
  // their number depends on timing and not on the ending.
  for (size_t i = before; i < requests.size(); ++i)
    if (Verb(requests[i]) != "" && Verb(requests[i]) != "keepalive") sent.push_back(Verb(requests[i]) + " " + paths[i]);
  EXPECT_EQ(sent, (std::vector<std::string>{"detach /janus/" + session + "/" + handle, "destroy /janus/" + session}));
}

TEST(ScriptedHttp, UnreadableOrFailedAnswersCompleteTheRequest) {
  JanusThread();
  // Result 3 means that HTTP or the network failed, 4 that the answer could not be used. The
  // status counts before the body: a 500 with a readable success is still 3. A readable "ack"
  // under status 202 is 4, and so are 5000 nested brackets.
  struct Case {
    Reply reply;
    int result;
    const char* reason;
  } cases[] = {
      {{200, "not json"}, 4, "parse error"},
      {{200, "[1,2,3]"}, 4, "parse error"},
      {{200, "{\"foo\":1}"}, 4, "parse error"},
      {{200, ""}, 4, "parse error"},
      {{202, "{\"janus\":\"ack\"}"}, 4, "parse error"},
      {{200, std::string(5000, '[')}, 4, "parse error"},
      {{404, ""}, 3, "http error 404"},
      {{500, "{\"janus\":\"success\"}"}, 3, "http error 500"},
      {{200, "", true}, 3, "net error 28"},  // never answered: the request's time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 40) + " " + std::to_string(c.reply.status));
    tovel_test::ScriptedGateway gw;
    gw.set_post_script([&](const std::string&, const Json::Value& req) -> std::optional<Reply> {
      if (Verb(req) != "message") return std::nullopt;
      return c.reply;
    });
    ASSERT_TRUE(gw.Start());
    Session s(&gw, false);
    // Applied once "create" and "attach" are under way or done, so that the short limit is there
    // for the message the script leaves unanswered.
    s.client.SetRequestTimeouts(300, 45000);
    ASSERT_TRUE(s.attached);
    DoneRecorder done;
    s.Send("hello", &done);
    ASSERT_TRUE(WaitFor([&] { return !done.results.empty(); }));
    // Gives a second completion time to appear, so the size check proves that the request finished
    // exactly once.
    Pump(50);
    ASSERT_EQ(done.results.size(), 1u);
    EXPECT_EQ(done.results[0], c.result);
    // For failures the client finds itself, the code in the data repeats the result. A gateway
    // error differs: there the result is 2 and the code is the gateway's.
    EXPECT_EQ(done.datas[0]["code"].asInt(), c.result);
    EXPECT_EQ(done.datas[0]["reason"].asString(), c.reason);
    // A failed request concerns its caller alone; the session survives it, unlike a run of failed
    // polls.
    EXPECT_TRUE(s.client.IsConnected());
  }
}

TEST(ScriptedHttp, ARelayHostCarriesTheGatewayHostInThePath) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  client.SetProxy("127.0.0.1");
  // The .invalid domain is reserved and does not resolve, so a connection can come about only
  // through the relay host. The URL's port is kept, and the host moves into the path: /janus
  // becomes /gateway.invalid/janus.
  std::string url = "http://gateway.invalid:" + std::to_string(gw.http_port()) + "/janus";
  client.Connect(url);
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
  // GetHost() keeps naming the gateway and not the relay that the connection goes to.
  EXPECT_EQ(client.GetHost(), "gateway.invalid");
  ASSERT_TRUE(WaitFor([&] { return gw.poll_count() > 0; }));
  EXPECT_EQ(gw.request_paths()[0], "/gateway.invalid/janus");
  // A null pointer removes the relay, which then reads back as an empty string.
  client.SetProxy(nullptr);
  EXPECT_EQ(client.GetProxy(), "");
}

TEST(ScriptedHttp, LateAnswersForAClearedSessionAreDropped) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  std::atomic<bool> slow{false};
  gw.set_post_script([&](const std::string&, const Json::Value& req) -> std::optional<Reply> {
    if (Verb(req) == "message") slow = true;
    return std::nullopt;
  });
  ASSERT_TRUE(gw.Start());
  Session s(&gw, false);
  ASSERT_TRUE(s.attached);
  DoneRecorder done;
  s.Send("hello", &done);
  s.client.Clear();  // the answer and its event come for nobody
  // Clear() drops the request without completing it, which is why the recorder is still empty
  // after the answer has had 300 ms to arrive.
  EXPECT_EQ(s.client.pending_request_count(), 0u);
  Pump(300);
  EXPECT_TRUE(done.results.empty());
  EXPECT_TRUE(s.handler->events.empty());
}

// --- WebSocket ------------------------------------------------------------------------------

TEST(ScriptedWebSocket, AnEventBeforeItsAckCompletesTheRequestFirst) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  gw.set_ws_script([&](const Json::Value& req) -> std::optional<std::vector<std::string>> {
    if (Verb(req) != "message") return std::nullopt;
    Json::Value ev, ack;
    ev["janus"] = "event";
    ev["sender"] = req["handle_id"];
    // The event carries the request's transaction, so it can complete the request without an "ack"
    // before it.
    ev["transaction"] = req["transaction"];
    ev["plugindata"]["plugin"] = "x";
    ev["plugindata"]["data"]["ok"] = true;
    ev["jsep"]["type"] = "offer";
    ev["jsep"]["sdp"] = "v=0";
    ack["janus"] = "ack";
    ack["transaction"] = req["transaction"];
    return std::vector<std::string>{Compact(ev), Compact(ack)};
  });
  ASSERT_TRUE(gw.Start());
  Session s(&gw, true);
  ASSERT_TRUE(s.attached);
  // Sharing the journal with the handler puts the request's result and the handler's callbacks
  // into one sequence, where their order can be checked.
  DoneRecorder done(&s.journal);
  s.Send("hello", &done);
  ASSERT_TRUE(WaitFor([&] { return !s.handler->jseps.empty(); }));
  Pump(100);
  EXPECT_EQ(done.results, std::vector<int>{0});  // the late ack finds no request
  // Looks at the last three entries, so whatever was journaled before the message does not matter.
  // The request's result comes first, then the event data, then the jsep.
  std::vector<std::string> tail(s.journal.end() - 3, s.journal.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"done:0", "event:{\"ok\":true}", "jsep"}));
  EXPECT_EQ(s.client.pending_request_count(), 0u);

  // Requests over WebSocket carry the ids as JSON integers and no line feed.
  auto requests = gw.requests();
  // The message is expected to be the last request logged: WebSocket sessions have no long polls
  // that could follow it.
  const Json::Value& sent = requests.back();
  EXPECT_TRUE(sent["session_id"].isUInt64());
  EXPECT_TRUE(sent["handle_id"].isUInt64());
  // The handler keeps its id as text while the wire carries a number; comparing the texts shows
  // that no digit was lost.
  EXPECT_EQ(std::to_string(sent["handle_id"].asUInt64()), s.handler->GetHandleId());
}

TEST(ScriptedWebSocket, Error458IsRecognisedForTheCurrentSessionOnly) {
  JanusThread();
  // The session id is compared by value, whether it comes as a number or as text. An id one
  // higher, or none at all, leaves the session alone.
  struct Case {
    const char* session;  // "same" (number), "same-text", "other", "none"
    bool disconnect;
  } cases[] = {{"same", true}, {"same-text", true}, {"other", false}, {"none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    tovel_test::ScriptedGateway gw;
    gw.set_ws_script([&](const Json::Value& req) -> std::optional<std::vector<std::string>> {
      if (Verb(req) != "message") return std::nullopt;
      Json::Value err;
      err["janus"] = "error";
      err["transaction"] = req["transaction"];
      std::string which = c.session;
      if (which == "same") err["session_id"] = req["session_id"];
      if (which == "same-text") err["session_id"] = std::to_string(req["session_id"].asUInt64());
      if (which == "other") err["session_id"] = Json::UInt64(req["session_id"].asUInt64() + 1);
      err["error"]["code"] = 458;
      err["error"]["reason"] = "No such session";
      return std::vector<std::string>{Compact(err)};
    });
    ASSERT_TRUE(gw.Start());
    Session s(&gw, true);
    ASSERT_TRUE(s.attached);
    DoneRecorder done;
    s.Send("hello", &done);
    ASSERT_TRUE(WaitFor([&] { return !done.results.empty(); }));
    // The request itself fails with result 2 in all four rows; the session id decides just whether
    // the session ends as well.
    EXPECT_EQ(done.results, std::vector<int>{2});
    EXPECT_EQ(s.signals.reasons, c.disconnect ? std::vector<int>{458} : std::vector<int>{});
    // The lost session is forgotten with its handle, which is closed without a word to the
    // gateway; another session's error changes nothing.
    EXPECT_EQ(s.client.IsConnected(), !c.disconnect);
    EXPECT_EQ(s.client.session_id().empty(), c.disconnect);
    EXPECT_EQ(s.handler->closed, c.disconnect ? 1 : 0);
    EXPECT_EQ(s.client.IsAttached(s.handler.get()), !c.disconnect);
    EXPECT_EQ(s.client.pending_request_count(), 0u);
    s.client.DetachPlugin(s.handler.get());  // what the room does when it closes
    Pump(200);
    size_t detaches = 0;
    for (const auto& r : gw.requests()) detaches += Verb(r) == "detach";
    // A lost session has no handle left to detach, so the gateway hears nothing. In the surviving
    // session the same call sends one "detach".
    EXPECT_EQ(detaches, c.disconnect ? 0u : 1u);
    EXPECT_EQ(s.signals.reasons.size(), c.disconnect ? 1u : 0u);
  }
}

// A request still out when the session is ended by its own "destroy" may be answered 458 by a
// gateway that ran the destroy first: the session ends as asked, with reason 0, not as lost.
TEST(ScriptedWebSocket, Error458AfterOurOwnDestroyEndsTheSessionWithReasonZero) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  std::mutex mu;
  // Null until the message arrives. The test waits for it to become an object, which makes sure
  // that the gateway has the message before the "destroy" is sent.
  Json::Value held;  // the message the gateway answers only after the destroy
  gw.set_ws_script([&](const Json::Value& req) -> std::optional<std::vector<std::string>> {
    std::lock_guard<std::mutex> l(mu);
    if (Verb(req) == "message") {
      held = req;
      // An empty list means that nothing is sent back, whereas nullopt would let the gateway give
      // its ordinary answer.
      return std::vector<std::string>{};
    }
    if (Verb(req) != "destroy") return std::nullopt;
    Json::Value err;
    err["janus"] = "error";
    err["transaction"] = held["transaction"];
    err["session_id"] = req["session_id"];
    err["error"]["code"] = 458;
    err["error"]["reason"] = "No such session";
    Json::Value ok;
    ok["janus"] = "success";
    ok["transaction"] = req["transaction"];
    ok["session_id"] = req["session_id"];
    // The error goes out first, so the client sees 458 for its current session while its "destroy"
    // is still unanswered.
    return std::vector<std::string>{Compact(err), Compact(ok)};
  });
  ASSERT_TRUE(gw.Start());
  Session s(&gw, true);
  ASSERT_TRUE(s.attached);
  DoneRecorder done;
  s.Send("hello", &done);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return held.isObject();
  }));
  s.client.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return !s.signals.reasons.empty(); }));
  Pump(200);
  // One signal with reason 0: the 458 neither replaced the reason nor added a second signal,
  // though it did complete the message with result 2.
  EXPECT_EQ(s.signals.reasons, std::vector<int>{0});
  EXPECT_EQ(done.results, std::vector<int>{2});
  EXPECT_FALSE(s.client.IsConnected());
  EXPECT_EQ(s.client.pending_request_count(), 0u);
}

TEST(ScriptedWebSocket, HostileMessagesAreDroppedAndTheSessionGoesOn) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  Session s(&gw, true);
  ASSERT_TRUE(s.attached);
  const std::string h = s.handler->GetHandleId();
  // Broken JSON, valid JSON of the wrong type, wrong member types, and well-formed messages for a
  // sender or transaction the client does not know. None of them may end the session.
  const char* texts[] = {
      "not json",
      "",
      "[]",
      "42",
      "null",
      "{\"janus\":7}",
      "{\"janus\":null,\"sender\":[1],\"transaction\":{}}",
      "{\"janus\":\"event\",\"sender\":\"abc\",\"plugindata\":[1]}",
      "{\"janus\":\"event\",\"sender\":99999,\"plugindata\":{\"data\":{\"a\":1}}}",
      "{\"janus\":\"success\",\"transaction\":5,\"data\":[]}",
      "{\"janus\":\"success\",\"transaction\":\"nosuchtrans\"}",
      "{\"janus\":\"ack\",\"transaction\":\"nosuchtrans\"}",
      "{\"janus\":\"error\",\"error\":\"bad\",\"session_id\":\"x\"}",
      "{\"janus\":\"error\",\"error\":{\"code\":\"458\"},\"session_id\":[]}",
      "{\"janus\":\"keepalive\"}",
      "{\"janus\":\"whatever\",\"sender\":1}",
      "{\"janus\":\"detached\",\"sender\":-1}",
      "{\"janus\":\"event\",\"transaction\":\"nosuchtrans\",\"plugindata\":{\"data\":\"text\"}}",
  };
  for (const char* t : texts) ASSERT_TRUE(gw.WsSendText(t)) << t;
  // Wrong member types addressed to the real handle reach it with safe values.
  ASSERT_TRUE(gw.WsSendText("{\"janus\":\"hangup\",\"sender\":" + h + ",\"reason\":{}}"));
  ASSERT_TRUE(gw.WsSendText("{\"janus\":\"media\",\"sender\":" + h + ",\"type\":5,\"receiving\":\"true\"}"));
  // The sender is sent as text here and still finds the handler, and the text "true" counts as
  // true: this is the message behind the entry "audio:1".
  ASSERT_TRUE(gw.WsSendText("{\"janus\":\"media\",\"sender\":\"" + h + "\",\"type\":\"audio\",\"receiving\":\"true\"}"));
  ASSERT_TRUE(gw.WsSendText("{\"janus\":\"trickle\",\"sender\":" + h + "}"));
  ASSERT_TRUE(gw.WsSendText("{\"janus\":\"event\",\"sender\":" + h + ",\"plugindata\":{\"data\":5},\"jsep\":3}"));
  ASSERT_TRUE(gw.WsSendText(std::string(100000, '[')));
  ASSERT_TRUE(gw.WsSendRaw(tovel_test::ScriptedGateway::Frame(2, "\x01\x02binary")));
  ASSERT_TRUE(gw.WsSendRaw(tovel_test::ScriptedGateway::Frame(7, "reserved opcode")));

  // The session still works.
  DoneRecorder done;
  // Messages on one connection arrive in order, so when this request is answered the client has
  // already been through everything sent above, and the journal can be checked without another
  // wait.
  s.Send("after", &done);
  ASSERT_TRUE(WaitFor([&] { return done.Has(0); }));
  EXPECT_TRUE(s.client.IsConnected());
  EXPECT_TRUE(s.signals.reasons.empty());
  EXPECT_TRUE(s.client.IsAttached(s.handler.get()));
  // Searches the whole journal, so the checks below say that an entry exists but nothing about its
  // place.
  auto has = [&](const std::string& entry) {
    return std::find(s.journal.begin(), s.journal.end(), entry) != s.journal.end();
  };
  // The hangup's object-valued reason reached the handler as a null string, the trickle without a
  // candidate as JSON null, and the event's plain number 5 as its data.
  EXPECT_TRUE(has("hangup:(null)"));
  EXPECT_TRUE(has("audio:1"));
  EXPECT_TRUE(has("trickle:null"));
  EXPECT_TRUE(has("event:5"));
}

TEST(ScriptedWebSocket, SocketEndingsGiveTheirReasons) {
  JanusThread();
  using Upgrade = tovel_test::ScriptedGateway::Upgrade;
  // Reason 1 belongs to a socket that ended after it was open, reason 3 to an upgrade that did not
  // succeed. The "upper-case value" row gets a session first and so ends with 1.
  struct Case {
    const char* name;
    Upgrade upgrade;
    std::string after_open;  // raw bytes from the server once the session exists
    bool close_tcp;
    int reason;
  } cases[] = {
      {"close frame", Upgrade::kGood, tovel_test::ScriptedGateway::Frame(8, ""), false, 1},
      {"tcp closed", Upgrade::kGood, "", true, 1},
      {"huge frame", Upgrade::kGood, std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10), false, 1},
      {"upper-case value", Upgrade::kUppercaseValue, tovel_test::ScriptedGateway::Frame(8, ""), false, 1},
      {"wrong accept", Upgrade::kBadAccept, "", false, 3},
      {"refused", Upgrade::kRefuse, "", false, 3},
      {"lower-case header name", Upgrade::kLowercaseHeaderName, "", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovel_test::ScriptedGateway gw;
    gw.set_upgrade(c.upgrade);
    ASSERT_TRUE(gw.Start());
    JanusClient2 client(JanusThread());
    SignalRecorder signals(&client);
    client.Connect(gw.ws_url());
    // Rows with reason 1 need a session before the server acts, or the test would hit the
    // handshake instead. The others fail during the upgrade and have nothing to wait for but the
    // signal.
    if (c.reason == 1) {
      ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
      if (!c.after_open.empty()) {
        ASSERT_TRUE(gw.WsSendRaw(c.after_open));
      }
      if (c.close_tcp) gw.WsCloseConnection();
    }
    ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
    EXPECT_EQ(signals.reasons, std::vector<int>{c.reason});
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.session_id().empty());
  }
  // Nothing listens: the connection fails as a closed socket.
  int port;
  {
    // Started just to obtain a port, then destroyed at the end of the block, so that nothing
    // listens there when the client connects.
    tovel_test::ScriptedGateway gone;
    ASSERT_TRUE(gone.Start());
    port = gone.ws_port();
  }
  JanusClient2 client(JanusThread());
  SignalRecorder signals(&client);
  client.Connect("ws://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitFor([&] { return !signals.reasons.empty(); }));
  // A refused TCP connection counts as a closed socket, reason 1, and not as a failed upgrade,
  // reason 3.
  EXPECT_EQ(signals.reasons, std::vector<int>{1});
}

TEST(ScriptedWebSocket, KeepAlivesGoOutAndTheirAcksFinishThem) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  JanusClient2 client(JanusThread());
  // Set before Connect(), so the 50 ms interval applies from the start of the session.
  client.SetKeepAliveInterval(50);
  client.Connect(gw.ws_url());
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
  auto keepalives = [&] {
    int n = 0;
    for (const auto& r : gw.requests()) n += Verb(r) == "keepalive";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return keepalives() >= 3; }));
  // Shorter than the 50 ms interval: the acks of earlier keep-alives can arrive while at most one
  // new one goes out. If acks did not finish them, three or more would be pending by now.
  Pump(20);
  EXPECT_LE(client.pending_request_count(), 1u);  // at most the one just sent
  for (const auto& r : gw.requests()) {
    if (Verb(r) != "keepalive") continue;
    // size() of a JSON object counts its members, so an added member such as a handle id would be
    // noticed.
    EXPECT_EQ(r.size(), 3u);  // janus, session_id, transaction
    EXPECT_TRUE(r["session_id"].isUInt64());
  }
}

TEST(ScriptedWebSocket, WorkPostedFromOtherThreadsRunsOnTheJanusThread) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  Session s(&gw, true);
  ASSERT_TRUE(s.attached);

  DoneRecorder done;
  // Joined at once, so both StartRequest() calls have returned before the wait begins and the
  // references captured by the thread stay valid.
  std::thread([&] {
    auto* req = new JanusRequest(s.handler.get(), "from-another-thread");
    done.Watch(req);  // connected before it is handed over
    EXPECT_TRUE(s.client.StartRequest(req));
    // A null request is turned down with false and leaves the client usable, as the following
    // steps show.
    EXPECT_FALSE(s.client.StartRequest(nullptr));
  }).join();
  ASSERT_TRUE(WaitFor([&] { return done.Has(0); }));
  // The request was started elsewhere, yet its callbacks must run on the Janus thread, where
  // handlers and the client's state are used.
  for (rtc::Thread* t : done.threads) EXPECT_EQ(t, JanusThread());

  std::thread([&] { s.client.PostCloseHandler(s.handler.get()); }).join();
  ASSERT_TRUE(WaitFor([&] { return s.handler->closed == 1; }));
  EXPECT_EQ(s.handler->close_thread, JanusThread());

  // The argument becomes the reason that is signalled.
  std::thread([&] { s.client.PostDisconnect(4); }).join();
  ASSERT_TRUE(WaitFor([&] { return !s.signals.reasons.empty(); }));
  EXPECT_EQ(s.signals.reasons, std::vector<int>{4});
  EXPECT_FALSE(s.client.IsConnected());
  // PostCloseHandler() closed the handler but left it attached, and this handler does not detach
  // itself, so ending the session closes it a second time: 1 + 1 = 2.
  EXPECT_EQ(s.handler->closed, 2);  // closed again by the clear of the session
}

TEST(ScriptedWebSocket, DetachWhileTheAttachIsUnderWaySendsADetachForTheNewHandle) {
  JanusThread();
  tovel_test::ScriptedGateway gw;
  ASSERT_TRUE(gw.Start());
  JanusClient2 client(JanusThread());
  client.Connect(gw.ws_url());
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
  std::vector<std::string> journal;
  rtc::scoped_refptr<Handler> handler(new Handler(7, &journal));
  // The client is already connected, so the "attach" is sent at once instead of waiting for a
  // session. No waiting happens between the two calls, so the detach comes before the handle is
  // known.
  ASSERT_TRUE(client.AttachPlugin(handler.get()));  // goes out now
  ASSERT_TRUE(client.DetachPlugin(handler.get()));  // withdrawn before the answer
  auto detaches = [&] {
    std::vector<Json::Value> out;
    for (const auto& r : gw.requests())
      if (Verb(r) == "detach") out.push_back(r);
    return out;
  };
  // The "detach" can be sent only when the answer to the "attach" has brought the handle id.
  // Without it the gateway would keep a handle that nobody uses.
  ASSERT_TRUE(WaitFor([&] { return detaches().size() == 1; }));
  EXPECT_TRUE(detaches()[0]["handle_id"].isUInt64());
  // Neither an attach result nor a close is journaled: withdrawing the handler cut it off from the
  // answer.
  EXPECT_TRUE(journal.empty());  // the handler never hears of it
  EXPECT_FALSE(client.IsAttached(handler.get()));
}

}  // namespace
