// The browser on real headless Chromium (one per test program): the bridge in real pages
// and frames, the shim's refusals, pop-ups, error pages, console lines, the pseudo-host,
// keys, resizing and zoom. Pages come from a local server on 127.0.0.1.
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cef_test_util.h"

using namespace cef_test;

namespace {

const char kPixelPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\xda"
    "c\xfc\xcf\xc0\xf0\x1f\0\x05\x05\x02\0_\xc8\xf1\xd2\0\0\0\0IEND\xae" "B`\x82";

// Serves the test pages; started once for the program.
class PageServer {
 public:
  static PageServer& Get() {
    static PageServer s;
    return s;
  }
  std::string Url(const std::string& path, const char* host = "127.0.0.1") const {
    return std::string("http://") + host + ":" + std::to_string(port_) + path;
  }
  void Put(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = html;
  }
  int port() const { return port_; }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  PageServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  int port_ = 0;
};

// Console lines of pages that begin with "T " (without it).
std::vector<std::string> Lines() {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  for (const std::string& l : TestServices::Get().console) {
    size_t p = l.find(": T ");
    if (p != std::string::npos) out.push_back(l.substr(p + 4));
  }
  return out;
}

bool HasLine(const std::string& line, int ms = 30000) {
  return WaitFor(
      [&] {
        for (const std::string& l : Lines())
          if (l == line) return true;
        return false;
      },
      ms);
}

std::string Dump() {
  std::string s;
  for (const std::string& l : Lines()) s += l + "\n";
  return s;
}

// Opt-in until the suite is steady on a heavily loaded machine: TOVEL_TEST_CHROMIUM=1.
bool ChromiumWanted() {
  const char* v = getenv("TOVEL_TEST_CHROMIUM");
  return v && std::string(v) == "1";
}

class ChromiumEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!ChromiumWanted()) return;
    PageServer& server = PageServer::Get();
    tovel_cef::SetHostServices(TestServices::Get().Make());
    tovel_cef::BridgeTrust& trust = tovel_cef::GetBridgeTrust();
    trust.SetProgramFolder(TOVEL_BIN_DIR "/");
    trust.AddStartPage(server.Url("/lobby.html"));
    CefSettings settings;
    settings.backend = CefBackend::kChromium;
    settings.root_cache_path = ::testing::TempDir() + "cef_chromium_" + std::to_string(getpid());
    settings.log_file = ::testing::TempDir() + "cef_chromium_debug.log";
    static char arg0[] = "cef_chromium_tests";
    static char* argv[] = {arg0, nullptr};
    started_ = CefInitialize(CefMainArgs(1, argv), settings, new tovel_cef::TLCefApp(), nullptr);
    root_ = settings.root_cache_path;
  }
  void TearDown() override {
    if (started_) CefShutdown();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  static bool started_;
  std::string root_;
};
bool ChromiumEnvironment::started_ = false;

#define REQUIRE_CHROMIUM()                                                                          \
  if (!ChromiumWanted()) GTEST_SKIP() << "set TOVEL_TEST_CHROMIUM=1 to run the real-Chromium tests"; \
  if (!ChromiumEnvironment::started_) GTEST_SKIP() << "needs the chromium package (headless Chromium)"

}  // namespace

TEST(Chromium, BridgeInARealPage) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/bridge.html", R"(<script>
    const log = (s) => console.log('T ' + s);
    const exc = (f) => { try { f(); return 'none'; } catch (e) { return e.message; } };
    log('types ' + typeof TLInvoke + ' ' + typeof TLCall + ' ' + typeof TLRegisterCallback + ' ' + typeof cefQuery);
    log('exc1 ' + exc(() => TLCall('App.Quit')));
    log('exc2 ' + exc(() => TLInvoke({name: 'X'})));
    log('exc3 ' + exc(() => TLInvoke({args: []})));
    log('exc4 ' + exc(() => TLInvoke({name: 'X', args: [], onSuccess: undefined})));
    log('exc5 ' + exc(() => TLRegisterCallback('a')));
    const a = TLInvoke({name: 'App.VersionNumber', args: [], onSuccess: (v) => log('ok ' + v)});
    const b = TLCall('RoomService.enterroom', 1, (c, v) => log('cb ' + c + ' ' + v));
    log('ids ' + (b - a));
    TLCall('RoomService.SetConfigArgs', 'rk', 'rv', (c, v) => log('set ' + c + ' ' + v));
    TLRegisterCallback('Test.Event', (...xs) => log('event ' + JSON.stringify(xs)));
    cefQuery({request: 'BindingTest:abc', onSuccess: (r) => log('query ' + r), onFailure: (c, m) => log('qf ' + m)});
    window.TLInvoke = 5;
    log('readonly ' + typeof window.TLInvoke);
  </script>)");
  Page page(PageServer::Get().Url("/bridge.html"));
  ASSERT_TRUE(page.browser());
  EXPECT_TRUE(HasLine("types function function function function")) << Dump();
  EXPECT_TRUE(HasLine("exc1 not implement function"));
  EXPECT_TRUE(HasLine("exc2 Invalid arguments; object member args must have type array"));
  EXPECT_TRUE(HasLine("exc3 Invalid arguments; object member name is required and must have type string"));
  EXPECT_TRUE(HasLine("exc4 Invalid arguments; object member 'onSuccess' must have type function"));
  EXPECT_TRUE(HasLine("exc5 not implement function"));
  EXPECT_TRUE(HasLine("ids 1"));
  EXPECT_TRUE(HasLine("ok 3610 77d3aab"));
  EXPECT_TRUE(HasLine("cb -1 unknown function"));
  EXPECT_TRUE(HasLine("set 0 true"));
  EXPECT_TRUE(HasLine("query cba"));
  EXPECT_TRUE(HasLine("readonly function"));
  CefRefPtr<CefListValue> p = CefListValue::Create();
  p->SetInt(0, 1);
  p->SetDouble(1, 2.5);
  p->SetString(2, "s");
  p->SetNull(3);
  CefRefPtr<CefListValue> inner = CefListValue::Create();
  inner->SetBool(0, true);
  p->SetList(4, inner);
  tovel_cef::CefHandler::GetInstance()->SendEvent("Test.Event", p);
  EXPECT_TRUE(HasLine("event [1,2.5,\"s\",null,[true]]")) << Dump();
}

TEST(Chromium, RuleP_InARealPage) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/rulep.html", R"(<script>
    TLInvoke({name: 'X', args: [1, null, 'a', 2.5, true, [[1, 2], []], new Date(Date.UTC(2020, 0, 1, 0, 0, 0, 750)), () => 1, {}]});
    TLCall('X', 1, null, 'a');
    TLCall('X', [], 5, () => 1);
  </script>)");
  CefRefPtr<RecordingClient> client = new RecordingClient();
  CefRefPtr<CefBrowser> browser;
  Page::cef_internal_post_and_wait([&] {
    browser = CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client, PageServer::Get().Url("/rulep.html"),
                                                CefBrowserSettings());
  });
  ASSERT_TRUE(browser);
  auto sent = [&](size_t n) {
    CefRefPtr<CefProcessMessage> m = client->Wait(n);
    return m ? EntryText(*m->GetArgumentList(), 1) : std::string("<none>");
  };
  EXPECT_EQ(sent(0), "[\"X\",1,null,\"a\",d2.5,true,[[1,2],null],d1577836800,null,null]");
  EXPECT_EQ(sent(1), "[\"X\",1,\"a\",null]");
  EXPECT_EQ(sent(2), "[\"X\",null,5,null]");
  browser->GetHost()->CloseBrowser(true);
}

TEST(Chromium, FramesAndOrigins) {
  REQUIRE_CHROMIUM();
  PageServer& s = PageServer::Get();
  s.Put("/child.html", R"(<script>
    const where = location.hostname;
    console.log('T child ' + where + ' ' + typeof TLInvoke + ' ' + typeof cefQuery);
    if (typeof TLRegisterCallback === 'function')
      TLRegisterCallback('Test.Frame', (v) => console.log('T frame event ' + v));
    // A call made up by hand, through the marker the shim uses.
    try {
      const r = prompt('\u0001tovel-bridge\u0001' + JSON.stringify({op: 'call', fn: 'TLCall', args: [
        {t: 's', v: 'RoomService.SetConfigArgs'}, {t: 's', v: 'forged_' + where}, {t: 's', v: '1'}]}));
      console.log('T forged ' + where + ' ' + r);
    } catch (e) { console.log('T forged threw ' + e.message); }
  </script>)");
  s.Put("/frames.html", "<iframe src='" + s.Url("/child.html", "localhost") + "'></iframe><iframe src='/child.html'></iframe>");
  Page page(s.Url("/frames.html"));
  ASSERT_TRUE(page.browser());
  EXPECT_TRUE(HasLine("child 127.0.0.1 function function")) << Dump();
  EXPECT_TRUE(HasLine("child localhost undefined undefined")) << Dump();
  EXPECT_TRUE(HasLine("forged localhost {\"e\":\"not implement function\"}")) << Dump();
  tovel_cef::SendEventString("Test.Frame", "x");
  EXPECT_TRUE(HasLine("frame event x"));
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  EXPECT_EQ(TestServices::Get().config.count("forged_localhost"), 0u);
}

TEST(Chromium, PopupsErrorPagesAndConsole) {
  REQUIRE_CHROMIUM();
  PageServer& s = PageServer::Get();
  s.Put("/popup.html", "<script>window.open('/elsewhere.html'); console.log('T opened');</script>");
  Page page(s.Url("/popup.html"));
  EXPECT_TRUE(HasLine("opened")) << Dump();
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(::testing::TempDir() + "cef_chromium_debug.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("skip create for popup window " + s.Url("/elsewhere.html")) != std::string::npos;
  }));
  EXPECT_EQ(tovel_cef::CefHandler::GetInstance()->GetBrowsers().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    bool tagged = false;
    for (const std::string& l : TestServices::Get().console)
      if (l.rfind(s.Url("/popup.html") + ":1: T opened", 0) == 0) tagged = true;
    EXPECT_TRUE(tagged) << "console line with its source and line";
  }
}

TEST(Chromium, PseudoHostKeysResizeAndZoom) {
  REQUIRE_CHROMIUM();
  std::string png = std::string(TOVEL_BIN_DIR) + "/cef_test_pixel.png";
  {
    std::ofstream out(png, std::ios::binary);
    out.write(kPixelPng, sizeof(kPixelPng) - 1);
  }
  PageServer& s = PageServer::Get();
  s.Put("/host.html", R"P(<img src="http://tovel.internal/cef_test_pixel.png"
      onload="console.log('T image ' + this.naturalWidth)" onerror="console.log('T image failed')">
    <script>console.log('T loaded ' + innerWidth + ' ' + devicePixelRatio);</script>)P");
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    TestServices::Get().dpi = 120;
    TestServices::Get().cef_scale = 1;
  }
  Page page(s.Url("/host.html"));
  EXPECT_TRUE(HasLine("image 1")) << Dump();
  EXPECT_TRUE(HasLine("loaded 800 1")) << Dump();
  // The zoom is applied at the end of the first load; a reload shows the page at 120 dpi.
  ASSERT_TRUE(WaitFor([&] { return page.browser()->GetHost()->GetZoomLevel() != 0; }, 30000));
  CefKeyEvent f5;
  f5.windows_key_code = 0x74;
  page.browser()->GetHost()->SendKeyEvent(f5);
  EXPECT_TRUE(HasLine("loaded 640 1.25")) << Dump();
  {
    std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
    TestServices::Get().cef_scale = 0;
  }
  page.browser()->GetHost()->SetZoomLevel(0);
  page.browser()->GetHost()->WasResized(640, 480);
  page.browser()->Reload();
  EXPECT_TRUE(HasLine("loaded 640 1")) << Dump();
  unlink(png.c_str());

  Page test("http://tovel.internal/request.html");
  test.main()->ExecuteJavaScript("console.log('T doc ' + document.body.innerText)", "", 0);
  EXPECT_TRUE(HasLine("doc this is test html")) << Dump();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment());
  return RUN_ALL_TESTS();
}
