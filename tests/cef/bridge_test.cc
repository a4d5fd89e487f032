// The page bridge's renderer half on the in-process back end: exception texts, ids, the
// value rules both ways, replies, registrations per browser and per frame, and which
// frames get the bridge at all.
#include <memory>

#include "cef_test_util.h"
#include "tovel_cef/tovel_binding.h"

using namespace cef_test;

namespace {

// Opens a browser with a RecordingClient in place of the program's own handler, so each request
// stays unanswered until a test replies to it by hand.
class RecordedPage {
 public:
  explicit RecordedPage(const std::string& url = "http://127.0.0.1:8000/lobby.html") : client_(new RecordingClient()) {
    // The lambda writes browser_ through a reference and the next statement reads it, so this
    // relies on the call returning after the lambda has run.
    Page::cef_internal_post_and_wait([&] {
      browser_ = CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client_, url, CefBrowserSettings());
    });
    WaitFor([&] { return cef_in_process::LoadCount(browser_) >= 1; });
    cef_in_process::Flush();
  }
  ~RecordedPage() {
    browser_->GetHost()->CloseBrowser(true);
    cef_in_process::Flush();
  }
  cef_in_process::CallResult Call(const std::string& name, const CefV8ValueList& args) {
    // The arguments are copied into the lambda, so it does not depend on the caller's list staying
    // alive.
    return cef_in_process::CallGlobal(browser_->GetMainFrame(), name, [args] { return args; });
  }
  // The request list of the n-th request as text.
  std::string Sent(size_t n) {
    CefRefPtr<CefProcessMessage> m = client_->Wait(n);
    if (!m) return "<none>";
    return EntryText(*m->GetArgumentList(), 1);
  }
  CefRefPtr<RecordingClient> client_;
  CefRefPtr<CefBrowser> browser_;
};

}  // namespace

TEST(Bridge, RefusedCallsThrowTheirTextAndUseNoId) {
  RecordedPage page;
  auto first = page.Call("TLInvoke", {Req(S("X"), Arr({}))});
  ASSERT_TRUE(first.found);
  ASSERT_TRUE(first.exception.empty());
  // This id is the baseline: the accepted call after the table must get exactly the next one.
  int id = first.value->GetIntValue();
  EXPECT_GE(id, 1);

  // The Recorder is a temporary, but its function shares ownership of the call log and so stays
  // usable after this line.
  CefRefPtr<CefV8Value> fn = Recorder().Function();
  struct Case {
    const char* function;
    CefV8ValueList args;
    const char* text;
  } cases[] = {
      {"TLInvoke", {}, "not implement function"},
      {"TLInvoke", {S("X")}, "not implement function"},
      {"TLInvoke", {Req(S("X"), Arr({})), I(1)}, "not implement function"},
      {"TLInvoke", {Req(S("X"), nullptr)}, "Invalid arguments; object member args must have type array"},
      {"TLInvoke", {Req(S("X"), S("[]"))}, "Invalid arguments; object member args must have type array"},
      {"TLInvoke", {Req(nullptr, Arr({}))}, "Invalid arguments; object member name is required and must have type string"},
      {"TLInvoke", {Req(I(3), Arr({}))}, "Invalid arguments; object member name is required and must have type string"},
      {"TLInvoke", {Req(S("X"), Arr({}), Undef())}, "Invalid arguments; object member 'onSuccess' must have type function"},
      {"TLInvoke", {Req(S("X"), Arr({}), fn, I(5))}, "Invalid arguments; object member 'onFailure' must have type function"},
      {"TLCall", {S("App.Quit")}, "not implement function"},
      {"TLCall", {I(1), I(2)}, "not implement function"},
      {"TLRegisterCallback", {S("a")}, "not implement function"},
      {"TLRegisterCallback", {S("a"), I(5)}, "not implement function"},
      {"TLRegisterCallback", {S("a"), fn, fn}, "not implement function"},
  };
  for (const Case& c : cases) {
    // A refused call still counts as found: the function exists on the page and throws, which is
    // different from a frame without the bridge.
    auto r = page.Call(c.function, c.args);
    EXPECT_TRUE(r.found);
    // The reference points into the array, so the pointer difference is the row's index: the third
    // row prints 2.
    EXPECT_EQ(r.exception, c.text) << c.function << " case " << (&c - cases);
  }
  // TLInvoke and TLCall draw from one counter. The first id came from TLInvoke, so this TLCall
  // must get id + 1; a refused call that took a number would make it larger.
  auto next = page.Call("TLCall", {S("X"), I(1)});
  EXPECT_EQ(next.value->GetIntValue(), id + 1) << "refused calls used up ids";
  // Index 1 is the second accepted request. Waiting for it and flushing before the count means a
  // stray message from a refused call would show up as a third.
  page.client_->Wait(1);
  cef_in_process::Flush();
  EXPECT_EQ(page.client_->Count(), 2u) << "a refused call sent something";
}

TEST(Bridge, PageValuesBecomeListEntriesByRuleP) {
  RecordedPage page;
  CefRefPtr<CefV8Value> fn = Recorder().Function();
  struct Case {
    const char* function;
    CefV8ValueList args;
    const char* sent;
  } cases[] = {
      {"TLInvoke", {Req(S("X"), Arr({I(1), Null(), S("a")}))}, "[\"X\",1,null,\"a\"]"},
      {"TLCall", {S("X"), I(1), Null(), S("a")}, "[\"X\",1,\"a\",null]"},
      {"TLCall", {S("X"), I(5), fn}, "[\"X\",5,null]"},
      {"TLCall", {S("X"), Arr({}), I(5)}, "[\"X\",null,5]"},
      {"TLInvoke", {Req(S("X"), Arr({Arr({I(1), I(2)}), Arr({})}))}, "[\"X\",[1,2],null]"},
      {"TLInvoke", {Req(S("X"), Arr({CefV8Value::CreateDate(CefTime{1577836800750.0})}))}, "[\"X\",d1577836800]"},
      {"TLInvoke", {Req(S("X"), Arr({B(true), D(2.5), D(2147483648.0), D(-0.0), I(-7)}))},
       "[\"X\",true,d2.5,d2147483648,d-0,-7]"},
      {"TLInvoke", {Req(S("X"), Arr({fn, Undef(), CefV8Value::CreateObject(), S("")}))}, "[\"X\",null,null,null,\"\"]"},
  };
  // Each row sends one request, so row and message numbers advance together.
  size_t n = 0;
  for (const Case& c : cases) {
    auto r = page.Call(c.function, c.args);
    // A call that threw would leave Sent waiting a full minute for a message, so the test stops
    // here instead.
    ASSERT_TRUE(r.exception.empty()) << r.exception;
    EXPECT_EQ(page.Sent(n++), c.sent) << "case " << (&c - cases);
  }
}

TEST(Bridge, DeeplyNestedArraysArePassedAsNullNotRecursedWithoutEnd) {
  RecordedPage page;
  CefRefPtr<CefV8Value> deep = Arr({I(1)});
  // Wraps the array 10000 more times, giving 10001 levels around the single value 1.
  for (int i = 0; i < 10000; ++i) deep = Arr({deep});
  auto r = page.Call("TLInvoke", {Req(S("X"), Arr({deep, I(2)}))});
  ASSERT_TRUE(r.exception.empty());
  std::string sent = page.Sent(0);
  // The 2 after the deep array must still arrive in its place, so the cut affects the nested value
  // alone.
  EXPECT_NE(sent.find(",2]"), std::string::npos) << sent.substr(0, 200);
  // Neither the name X nor the sibling 2 contains the digit 1, so finding one could only mean the
  // innermost value.
  EXPECT_EQ(sent.find("1"), std::string::npos) << "the innermost value came through";
}

TEST(Bridge, RepliesReachTheRequestsFunctionsOnce) {
  RecordedPage page;
  Recorder ok, fail, cb, tap;
  // Replies travel in a message named "TLInvoke", and a page function registered under that name
  // receives them as id, code and value.
  page.Call("TLRegisterCallback", {S("TLInvoke"), tap.Function()});
  int only_failure = page.Call("TLInvoke", {Req(S("X"), Arr({}), nullptr, fail.Function())}).value->GetIntValue();
  int both = page.Call("TLInvoke", {Req(S("X"), Arr({}), ok.Function(), fail.Function())}).value->GetIntValue();
  int call = page.Call("TLCall", {S("X"), I(1), cb.Function()}).value->GetIntValue();
  // Reply sends to the frame remembered from the last request received, so all three requests must
  // be in before the first reply.
  page.client_->Wait(2);

  // This request has no onSuccess, so even code 0 goes to onFailure, with the code as first
  // argument.
  page.client_->Reply(only_failure, 0, [](CefListValue& l) { l.SetString(2, "v"); });
  EXPECT_EQ(fail.Wait(0), "0|\"v\"");
  page.client_->Reply(both, -1, [](CefListValue& l) { l.SetString(2, "e"); });
  EXPECT_EQ(fail.Wait(1), "-1|\"e\"");
  page.client_->Reply(both, 0, [](CefListValue& l) { l.SetInt(2, 9); });  // a second reply: nothing
  page.client_->Reply(call, 0, [](CefListValue& l) { l.SetBool(2, true); });
  EXPECT_EQ(cb.Wait(0), "0|true");
  page.client_->Reply(9999, 0, [](CefListValue& l) { l.SetNull(2); });  // unknown id: nothing
  cef_in_process::Flush();
  // The failure reply used up the request with both functions, so the later code 0 reply must not
  // reach its onSuccess.
  EXPECT_TRUE(ok.Calls().empty());
  EXPECT_EQ(fail.Calls().size(), 2u);
  // The "TLInvoke" registration sees every reply, pending or not.
  ASSERT_EQ(tap.Calls().size(), 5u);
  // Index 2 is the third reply sent, the repeated one for the same request: code 0 and value 9.
  EXPECT_EQ(tap.Calls()[2], std::to_string(both) + "|0|9");
  EXPECT_EQ(tap.Calls()[4], "9999|0|null");
}

TEST(Bridge, EventEntriesBecomePageValuesByRuleV) {
  Page page("http://127.0.0.1:8000/lobby.html");
  Recorder rec;
  page.Call("TLRegisterCallback", {S("Test.Values"), rec.Function()});
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetNull(0);
  p->SetBool(1, true);
  p->SetInt(2, 3);
  p->SetDouble(3, 2.5);
  p->SetString(4, "s");
  CefRefPtr<CefListValue> inner = CefListValue::Create();
  inner->SetInt(0, 1);
  CefRefPtr<CefListValue> inner2 = CefListValue::Create();
  inner2->SetInt(0, 2);
  inner->SetList(1, inner2);
  p->SetList(5, inner);
  // An empty list reaches the page as undefined, and so do the binary and dictionary entries
  // below; non-empty lists keep their nesting.
  p->SetList(6, CefListValue::Create());
  p->SetBinary(7, {1, 2});
  p->SetDictionary(8);
  tovel_cef::CefHandler::GetInstance()->SendEvent("Test.Values", p);
  EXPECT_EQ(rec.Wait(), "null|true|3|2.5|\"s\"|[1,[2]]|undefined|undefined|undefined");
}

TEST(Bridge, RegistrationsArePerBrowserAndGoWithTheirFrame) {
  Page a("http://127.0.0.1:8000/lobby.html");
  Page b("http://127.0.0.1:8000/lobby.html");
  Recorder first, second, other, child;
  a.Call("TLRegisterCallback", {S("RoomService.OnInRoom"), first.Function()});
  // Same browser and same name, so this function takes the place of the first one.
  a.Call("TLRegisterCallback", {S("RoomService.OnInRoom"), second.Function()});
  b.Call("TLRegisterCallback", {S("RoomService.OnInRoom"), other.Function()});
  tovel_cef::in_room_callback(1);
  EXPECT_EQ(second.Wait(), "true");
  EXPECT_EQ(other.Wait(), "true");
  EXPECT_TRUE(first.Calls().empty()) << "the first registration was not replaced";

  // A sub-frame of the same origin registers the same name after the main frame; when
  // it goes, so does the name's registration in that browser.
  CefRefPtr<CefFrame> sub = cef_in_process::AddFrame(a.main(), "http://127.0.0.1:8000/panel.html");
  ASSERT_TRUE(sub);
  a.Call("TLRegisterCallback", {S("RoomService.OnInRoom"), child.Function()}, sub);
  tovel_cef::in_room_callback(0);
  EXPECT_EQ(child.Wait(), "false");
  cef_in_process::RemoveFrame(sub);
  tovel_cef::in_room_callback(1);
  // The third call in the other browser (true, false, true) proves the last event went out, which
  // gives meaning to the silence checked below.
  EXPECT_EQ(other.Wait(2), "true");
  cef_in_process::Flush();
  EXPECT_EQ(child.Calls().size(), 1u);
  // The main frame's function heard the first event and nothing later: the sub-frame replaced it,
  // and removing the sub-frame does not bring it back.
  EXPECT_EQ(second.Calls().size(), 1u);
}

TEST(Bridge, OnlyTrustedFramesGetTheBridge) {
  struct Case {
    const char* url;
    bool bridge;
  } cases[] = {
      {"http://127.0.0.1:8000/lobby.html", true},       // the start page's origin
      {"http://127.0.0.1:8000/other/page.html", true},
      {"http://127.0.0.1:8001/lobby.html", false},      // another port
      {"https://127.0.0.1:8000/lobby.html", false},     // another scheme
      {"http://localhost:8000/lobby.html", false},      // another host name
      {"http://localhost:9000/x.html", true},           // [App] BridgeOrigins
      {"https://lobby.tovel.example/a/b", true},        // a page host of the build
      {"http://evil.example/", false},
      {"http://tovel.internal/request.html", true},     // the pseudo-host
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  for (const Case& c : cases) {
    Page page(c.url);
    ASSERT_TRUE(page.browser()) << c.url;
    // The call has no arguments and may throw; what counts here is whether the function was found.
    for (const char* fn : {"TLInvoke", "TLCall", "TLRegisterCallback", "cefQuery", "cefQueryCancel"})
      EXPECT_EQ(page.Call(fn, {}).found, c.bridge) << c.url << " " << fn;
  }
  // A cross-origin frame inside the trusted lobby gets nothing.
  Page lobby("http://127.0.0.1:8000/lobby.html");
  // The trusted localhost origin has port 9000, so port 8000 on that host is a different origin.
  CefRefPtr<CefFrame> frame = cef_in_process::AddFrame(lobby.main(), "http://localhost:8000/ad.html");
  EXPECT_FALSE(lobby.Call("TLInvoke", {}, frame).found);
  CefRefPtr<CefFrame> same = cef_in_process::AddFrame(lobby.main(), "http://127.0.0.1:8000/panel.html");
  EXPECT_TRUE(lobby.Call("TLInvoke", {}, same).found);
}

// GoogleTest takes ownership of the environment, whose SetUp starts the library before the first
// test, so it must be added before the run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
