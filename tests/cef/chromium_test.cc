// The browser on real headless Chromium (one per test program): the bridge in real pages
// and frames, the shim's refusals, pop-ups, error pages, console lines, the pseudo-host,
// keys, resizing and zoom. Pages come from a local server on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cef_test_util.h"
#include "platform/CCFileUtils.h"
#include "tovel_cef/page_paths.h"
#include "support/http_listen.h"
#include "support/process_tree.h"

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
    tovel_test::ListenInThread(server_, thread_);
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

bool HasLine(const std::string& line, int ms = 60000) {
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

// This program's log: test programs run side by side, and each truncates its log at start.
std::string ChromiumLogPath() { return ::testing::TempDir() + "cef_chromium_debug_" + std::to_string(getpid()) + ".log"; }

// The Debian package's program (the stand-in starts it directly).
bool ChromiumInstalled() { return access("/usr/lib/chromium/chromium", X_OK) == 0 || access("/usr/bin/chromium", X_OK) == 0; }

class ChromiumEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!ChromiumInstalled()) return;
    PageServer& server = PageServer::Get();
    tovel_cef::SetHostServices(TestServices::Get().Make());
    tovel_cef::BridgeTrust& trust = tovel_cef::GetBridgeTrust();
    trust.SetProgramFolder(TOVEL_BIN_DIR "/");
    trust.AddStartPage(server.Url("/lobby.html"));
    CefSettings settings;
    settings.backend = CefBackend::kChromium;
    settings.root_cache_path = ::testing::TempDir() + "cef_chromium_" + std::to_string(getpid());
    settings.log_file = ChromiumLogPath();
    static char arg0[] = "cef_chromium_tests";
    static char* argv[] = {arg0, nullptr};
    started_ = CefInitialize(CefMainArgs(1, argv), settings, new tovel_cef::TLCefApp(), nullptr);
    root_ = settings.root_cache_path;
  }
  void TearDown() override {
    if (started_) CefShutdown();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    if (::testing::UnitTest::GetInstance()->Passed()) std::filesystem::remove(ChromiumLogPath());  // kept to read a failure
  }
  static bool started_;
  std::string root_;
};
bool ChromiumEnvironment::started_ = false;

#define REQUIRE_CHROMIUM()                                                                          \
  if (!ChromiumInstalled()) GTEST_SKIP() << "needs the chromium package (headless Chromium)";          \
  ASSERT_TRUE(ChromiumEnvironment::started_) << "Chromium is installed but did not start (see "        \
                                             << ChromiumLogPath() << ")"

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

// Requests of any length reach the program whole and get their answer: from just over the
// length Chromium lets a dialog's text through to several megabytes, with text of every
// width; the channel they travel by is not left on the page's window.
TEST(Chromium, LongRequestsAndTheirAnswers) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/long.html", R"(<script>
    const log = (s) => console.log('T ' + s);
    log('channel ' + typeof window.__tovelBridgeSend);
    // Deterministic text with line feeds, quotes, backslashes, accents, CJK and a surrogate pair.
    function make(n) {
      const parts = ['ab\n', '"q"', '\\', '\u00e9', '\u4e2d', '\ud83d\ude00', 'xyz '];
      let s = '';
      for (let i = 0; s.length < n; ++i) s += parts[i % parts.length] + (i % 97);
      s = s.slice(0, n);
      return /[\ud800-\udbff]$/.test(s) ? s.slice(0, -1) + 'x' : s;
    }
    function roundTrip(key, n) {
      const sent = make(n);
      TLCall('RoomService.SetConfigArgs', key, sent, (code, v) => {
        log('set ' + key + ' ' + code + ' ' + v);
        TLInvoke({name: 'RoomService.GetConfigArgs', args: [key], onSuccess: (got) => {
          log('back ' + key + ' ' + (got === sent) + ' ' + got.length);
        }});
      });
    }
  </script>)");
  Page page(PageServer::Get().Url("/long.html"));
  ASSERT_TRUE(page.browser());
  EXPECT_TRUE(HasLine("channel undefined")) << Dump();
  const std::pair<const char*, int> kSizes[] = {{"k10200", 10200}, {"k100000", 100000}, {"m5", 5 << 20}};
  for (auto& [key, n] : kSizes) {
    page.main()->ExecuteJavaScript(std::string("roundTrip('") + key + "', " + std::to_string(n) + ")", "", 0);
    EXPECT_TRUE(HasLine(std::string("set ") + key + " 0 true", 120000)) << Dump();
    EXPECT_TRUE(HasLine(std::string("back ") + key + " true " + std::to_string(n), 120000)) << Dump();
  }
  // A made-up prompt naming a text that never comes is refused in time, and meanwhile
  // another page's calls are answered: nothing waits on the program's side.
  PageServer::Get().Put("/forged_take.html", R"(<script>
    setTimeout(() => {
      const r = prompt('\u0001tovel-bridge\u0001' + JSON.stringify({op: 'take', id: 'never.1'}));
      console.log('T forged take ' + r);
    }, 0);
  </script>)");
  Page forged(PageServer::Get().Url("/forged_take.html"));
  page.main()->ExecuteJavaScript("roundTrip('during', 20000)", "", 0);
  EXPECT_TRUE(HasLine("back during true 20000", 15000)) << Dump();
  EXPECT_TRUE(HasLine("forged take {\"e\":\"not implement function\"}", 60000)) << Dump();
  // The program got the text itself, as UTF-8: the 5 MB text begins as the page made it.
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  const std::string& big = TestServices::Get().config["m5"];
  EXPECT_EQ(big.substr(0, 27), "ab\n0\"q\"1\\2\xc3\xa9" "3\xe4\xb8\xad" "4\xf0\x9f\x98\x80" "5xyz 6");
  EXPECT_GT(big.size(), static_cast<size_t>(5 << 20));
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

  // A trusted page framed by a page of another site gets no bridge, nor a frame inside it.
  s.Put("/framed.html", R"(<script>
    console.log('T framed ' + (parent === window ? 'top' : 'inner') + ' ' + typeof TLInvoke + ' ' + typeof cefQuery);
  </script>)");
  s.Put("/outer.html", "<iframe src='" + s.Url("/framed.html") + "'></iframe>");
  Page framing(s.Url("/outer.html", "localhost"));
  ASSERT_TRUE(framing.browser());
  EXPECT_TRUE(HasLine("framed inner undefined undefined")) << Dump();
  Page alone(s.Url("/framed.html"));
  EXPECT_TRUE(HasLine("framed top function function")) << Dump();
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  EXPECT_EQ(TestServices::Get().config.count("forged_localhost"), 0u);
}

// Calls travel as a synchronous request the program serves itself, from http: and file:
// pages alike; a frame whose policy forbids synchronous requests still gets its calls
// through the dialog. The address answers the shim's own request only: a frame without the bridge
// that posts a call there, or a page that loads it another way, gets nothing done.
TEST(Chromium, BridgeRequestChannelAndItsFallback) {
  REQUIRE_CHROMIUM();
  const std::string kProbe = R"(
    const log = (s) => console.log('T ' + s);
    const sent = () => performance.getEntriesByType('resource').filter((e) => e.name.startsWith('https://bridge.tovel.internal/')).length;
    function probe(tag) {
      const before = sent();
      const a = TLInvoke({name: 'App.VersionNumber', args: [], onSuccess: (v) => log(tag + ' ok ' + v + ' ' + (sent() > before))});
      log(tag + ' id ' + typeof a);
    }
  )";
  PageServer& s = PageServer::Get();
  s.Put("/channel.html", "<script>" + kProbe + "probe('http');</script>");
  s.Put("/strict.html", "<script>" + kProbe + "probe('strict');</script>");
  s.Put("/strict_parent.html", "<iframe allow=\"sync-xhr 'none'\" src='/strict.html'></iframe>");
  s.Put("/forger.html", R"(<script>
    const log = (s) => console.log('T ' + s);
    const x = new XMLHttpRequest();
    x.open('POST', 'https://bridge.tovel.internal/call', false);
    try {
      x.send('\u0001tovel-bridge\u0001' + JSON.stringify({op: 'call', fn: 'TLCall', args: [
        {t: 's', v: 'RoomService.SetConfigArgs'}, {t: 's', v: 'forged_by_request'}, {t: 's', v: '1'}]}));
      log('forged request ' + x.status + ' ' + x.responseText);
    } catch (e) { log('forged request failed'); }
    const img = new Image();
    img.onload = () => log('image answered');
    img.onerror = () => log('image refused');
    img.src = 'https://bridge.tovel.internal/call';
  </script>)");
  s.Put("/forged_frame.html", "<iframe src='" + s.Url("/forger.html", "localhost") + "'></iframe>");
  const std::string folder = ::testing::TempDir() + "cef_channel_" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string file_page = folder + "/channel.html";
  {
    std::ofstream out(file_page);
    out << "<script>" << kProbe << "probe('file');</script>";
  }
  tovel_cef::GetBridgeTrust().AddStartPage("file://" + file_page);
  Page http(s.Url("/channel.html"));
  Page strict(s.Url("/strict_parent.html"));
  Page file("file://" + file_page);
  Page forged(s.Url("/forged_frame.html"));
  EXPECT_TRUE(HasLine("http id number")) << Dump();
  EXPECT_TRUE(HasLine("http ok 3610 77d3aab true")) << Dump();
  EXPECT_TRUE(HasLine("file id number")) << Dump();
  EXPECT_TRUE(HasLine("file ok 3610 77d3aab true")) << Dump();
  EXPECT_TRUE(HasLine("strict id number")) << Dump();
  EXPECT_TRUE(HasLine("strict ok 3610 77d3aab false")) << Dump();
  EXPECT_TRUE(HasLine("forged request 200 {\"e\":\"not implement function\"}")) << Dump();
  EXPECT_TRUE(HasLine("image refused")) << Dump();
  std::filesystem::remove_all(folder);
  std::lock_guard<std::mutex> lock(TestServices::Get().mutex);
  EXPECT_EQ(TestServices::Get().config.count("forged_by_request"), 0u);
}

TEST(Chromium, PopupsErrorPagesAndConsole) {
  REQUIRE_CHROMIUM();
  PageServer& s = PageServer::Get();
  s.Put("/popup.html", "<script>const w = window.open('/elsewhere.html'); console.log('T opened ' + w);</script>");
  Page page(s.Url("/popup.html"));
  EXPECT_TRUE(HasLine("opened null")) << Dump();
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(ChromiumLogPath());
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("skip create for popup window " + s.Url("/elsewhere.html")) != std::string::npos;
  }, 60000));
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
  // The new metrics reach the page a moment later; a reload sent before could load at the old ones.
  EXPECT_TRUE(WaitFor(
      [&] {
        page.main()->ExecuteJavaScript("console.log('T now ' + innerWidth + ' ' + devicePixelRatio)", "", 0);
        return HasLine("now 640 1", 200);
      },
      30000))
      << Dump();
  page.browser()->Reload();
  EXPECT_TRUE(HasLine("loaded 640 1")) << Dump();
  unlink(png.c_str());

  Page test("http://tovel.internal/request.html");
  test.main()->ExecuteJavaScript("console.log('T doc ' + document.body.innerText)", "", 0);
  EXPECT_TRUE(HasLine("doc this is test html")) << Dump();
}

TEST(Chromium, RefusedAddressShowsTheProgramsErrorPage) {
  REQUIRE_CHROMIUM();
  // A port held by a socket that is bound but never listens: connections to it are refused,
  // and no other program can take it while the test runs.
  int port = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ASSERT_GT(port, 0);
  Page refused("http://127.0.0.1:" + std::to_string(port) + "/lobby.html", false);
  ASSERT_TRUE(refused.browser());
  std::string url;
  const std::string error_page = "file://" TOVEL_BIN_DIR "/404/404_en.html?url=http%3A%2F%2F127.0.0.1%3A" +
                                 std::to_string(port) + "%2Flobby.html";
  ASSERT_TRUE(WaitFor([&] {
    url = refused.main()->GetURL().ToString();
    return url == error_page;
  }, 60000)) << url;
  // The server is up now: "Try again" asks for the page that failed, not the error page.
  ASSERT_EQ(listen(fd, 4), 0);
  std::string request;
  for (int tries = 0; tries < 30 && request.empty(); ++tries) {
    refused.main()->ExecuteJavaScript("document.querySelector('button').click()", "", 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) continue;
    int c = accept(fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    char buf[512];
    ssize_t got = recv(c, buf, sizeof buf, 0);
    if (got > 0) request.assign(buf, static_cast<size_t>(got));
    close(c);
  }
  EXPECT_EQ(request.substr(0, request.find('\r')), "GET /lobby.html HTTP/1.1") << request;

  // A server that closes without answering: the failure carries Chromium's own code.
  std::atomic<bool> serving{true};
  std::thread closer_thread([&] {
    while (serving) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[2048];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) == 1) (void)!recv(c, buf, sizeof buf, 0);  // the request read, no answer
      shutdown(c, SHUT_RDWR);
      close(c);
    }
  });
  const std::string empty = "http://127.0.0.1:" + std::to_string(port) + "/empty.html";
  Page silent(empty, false);
  std::string log;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(ChromiumLogPath());
    log.assign(std::istreambuf_iterator<char>(in), {});
    return log.find("load of " + empty + " failed: net::ERR_EMPTY_RESPONSE (-324)") != std::string::npos;
  }, 60000)) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  serving = false;
  closer_thread.join();
}

// A browser shown in a window: pictures of the page come at the view's size and follow
// it, and the mouse, wheel and keys reach the page.
TEST(Chromium, ShownPageIsPaintedAndTakesInput) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/shown.html", R"P(<body style="margin:0;background:#2e8b57;height:3000px">
    <button id="b" style="position:absolute;left:10px;top:10px;width:100px;height:40px"
      onclick="console.log('T clicked')">b</button>
    <input id="i" style="position:absolute;left:10px;top:60px;width:100px" oninput="console.log('T typed ' + this.value)">
    <script>
      addEventListener('scroll', () => console.log('T scrolled ' + (scrollY > 0)), {once: true});
      console.log('T shown ' + innerWidth + 'x' + innerHeight);
    </script></body>)P");
  struct Picture {
    std::mutex mutex;
    int width = 0, height = 0, count = 0;
    uint8_t rgb[3] = {0, 0, 0};
  };
  auto picture = std::make_shared<Picture>();
  CefRefPtr<CefBrowser> browser;
  Page::cef_internal_post_and_wait([&] {
    CefWindowInfo info;
    static int parent;  // any window handle: the stand-in only marks the browser as shown
    info.SetAsChild(&parent, CefRect{0, 0, 320, 200});
    browser = tovel_cef::CreateBrowser(PageServer::Get().Url("/shown.html"), info);
    if (browser)
      tovel_cef::CefHandler::GetInstance()->SetPaintSink(
          browser->GetIdentifier(), [picture](const std::vector<uint8_t>& rgba, int w, int h) {
            std::lock_guard<std::mutex> lock(picture->mutex);
            picture->width = w;
            picture->height = h;
            ++picture->count;
            // A point of the page's background, away from its button and field.
            size_t centre = (static_cast<size_t>(h * 3 / 4) * w + w * 3 / 4) * 4;
            if (rgba.size() >= centre + 3) std::copy_n(&rgba[centre], 3, picture->rgb);
          });
  });
  ASSERT_TRUE(browser);
  auto size_is = [&](int w, int h) {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(picture->mutex);
      return picture->width == w && picture->height == h;
    }, 60000);
  };
  EXPECT_TRUE(HasLine("shown 320x200")) << Dump();
  EXPECT_TRUE(size_is(320, 200));
  // The page's green comes (after the blank page's white), give or take the compression.
  auto near = [](int a, int b) { return a > b - 12 && a < b + 12; };
  int r = 0, g = 0, b = 0;
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(picture->mutex);
    r = picture->rgb[0], g = picture->rgb[1], b = picture->rgb[2];
    return near(r, 0x2e) && near(g, 0x8b) && near(b, 0x57);
  }, 60000)) << r << "," << g << "," << b;
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  CefMouseEvent at;
  at.x = 60;
  at.y = 30;
  host->SendMouseMoveEvent(at, false);
  host->SendMouseClickEvent(at, MBT_LEFT, false, 1);
  host->SendMouseClickEvent(at, MBT_LEFT, true, 1);
  EXPECT_TRUE(HasLine("clicked")) << Dump();
  at.y = 70;
  host->SendMouseClickEvent(at, MBT_LEFT, false, 1);
  host->SendMouseClickEvent(at, MBT_LEFT, true, 1);
  CefKeyEvent key;
  key.type = KEYEVENT_CHAR;
  key.character = key.unmodified_character = u'x';
  key.windows_key_code = 'X';
  host->SendKeyEvent(key);
  EXPECT_TRUE(HasLine("typed x")) << Dump();
  at.y = 150;
  host->SendMouseWheelEvent(at, 0, -120);
  EXPECT_TRUE(HasLine("scrolled true")) << Dump();
  host->WasResized(400, 300);
  EXPECT_TRUE(size_is(400, 300));
  tovel_cef::CefHandler::GetInstance()->SetPaintSink(browser->GetIdentifier(), nullptr);
  host->CloseBrowser(true);
  EXPECT_TRUE(WaitFor([&] { return tovel_cef::CefHandler::GetInstance()->GetBrowsers().empty(); }, 30000));
}

// A download a page starts lands in the Documents folder under its own name; the page's
// "downloadFile" requests fetch from a server on 127.0.0.1 into the writable folder, with
// their ids and events.
TEST(Chromium, DownloadsAndDownloadFileRequests) {
  REQUIRE_CHROMIUM();
  std::string root = ::testing::TempDir() + "cef_chromium_dl_" + std::to_string(getpid()) + "/";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "docs");
  std::filesystem::create_directories(root + "w");
  setenv("XDG_DOCUMENTS_DIR", (root + "docs").c_str(), 1);
  tovel_cef::SetPageRoots(root + "w/", TOVEL_BIN_DIR "/");
  cocos2d::FileUtils::getInstance()->setWritablePath(root + "w/");
  std::string body(200000, 'q');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  httplib::Server files;
  files.Get("/report.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
    res.set_content(body, "application/octet-stream");
  });
  int port = files.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving;
  tovel_test::ListenInThread(files, serving);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  PageServer::Get().Put("/downloads.html", R"(<script>
    const log = (s) => console.log('T ' + s);
    TLRegisterCallback('downloadFile.OnSucess', (id) => log('dl ok ' + id));
    TLRegisterCallback('downloadFile.onError', (id, code) => log('dl error ' + id));
    function fetchTo(url, path) {
      TLInvoke({name: 'downloadFile', args: [url, path], onSuccess: (id) => log('dl id ' + id)});
    }
  </script>)");
  Page page(PageServer::Get().Url("/downloads.html"));
  ASSERT_TRUE(page.browser());
  page.main()->ExecuteJavaScript("fetchTo('" + base + "/report.bin', '" + root + "w/a.bin')", "", 0);
  EXPECT_TRUE(HasLine("dl id 0")) << Dump();
  EXPECT_TRUE(HasLine("dl ok 0")) << Dump();
  page.main()->ExecuteJavaScript("fetchTo('" + base + "/missing', '" + root + "w/b.bin')", "", 0);
  EXPECT_TRUE(HasLine("dl id 1")) << Dump();
  EXPECT_TRUE(HasLine("dl error 1")) << Dump();
  std::ifstream a(root + "w/a.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), body);

  // A link the page follows: Chromium's download goes to the Documents folder.
  page.main()->ExecuteJavaScript("location.href = '" + base + "/report.bin'", "", 0);
  std::string got;
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(root + "docs/report.bin", std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
    return got.size() == body.size();
  }, 60000)) << got.size();
  EXPECT_EQ(got, body);
  EXPECT_FALSE(std::filesystem::exists(root + "report.bin"));
  // The same download again, and one named as a file of the user's: neither replaces a file.
  {
    std::ofstream mine(root + "docs/notes.txt");
    mine << "the user's own";
  }
  files.Get("/notes.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"notes.txt\"");
    res.set_content(body, "application/octet-stream");
  });
  page.main()->ExecuteJavaScript("location.href = '" + base + "/report.bin'", "", 0);
  page.main()->ExecuteJavaScript("setTimeout(() => location.href = '" + base + "/notes.txt', 500)", "", 0);
  auto file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(WaitFor([&] { return file(root + "docs/report (1).bin").size() == body.size(); }, 60000));
  EXPECT_TRUE(WaitFor([&] { return file(root + "docs/notes (1).txt").size() == body.size(); }, 60000));
  EXPECT_EQ(file(root + "docs/report.bin"), body);
  EXPECT_EQ(file(root + "docs/report (1).bin"), body);
  EXPECT_EQ(file(root + "docs/notes.txt"), "the user's own");

  files.stop();
  serving.join();
  unsetenv("XDG_DOCUMENTS_DIR");
  tovel_cef::SetPageRoots("", "");
  std::filesystem::remove_all(root);
}

// Events sent from four threads at once reach the pages of real browsers that open and
// close meanwhile (the sanitizer build checks the threads' sharing).
TEST(Chromium, EventsFromFourThreadsWhileBrowsersComeAndGo) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/threads.html", R"(<script>
    let seen = {};
    TLRegisterCallback('Test.Thread', (v) => {
      if (!seen[v]) { seen[v] = 1; console.log('T thread ' + v + ' ' + location.search); }
    });
    TLRegisterCallback('RoomService.OnInRoom', (v) => {});
    console.log('T ready ' + location.search);
  </script>)");
  // Four threads send a burst of events each while `meanwhile` runs (a burst, not a steady
  // stream: every event is a call into each page, and a page must not be buried under them).
  auto burst = [](const std::function<void()>& meanwhile) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([i] {
        for (int k = 0; k < 10; ++k) {
          tovel_cef::SendEventString("Test.Thread", std::to_string(i).c_str());
          tovel_cef::in_room_callback(k % 2);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    meanwhile();
    for (auto& t : senders) t.join();
  };
  for (int round = 0; round < 3; ++round) {
    std::string query = "?r=" + std::to_string(round);
    std::unique_ptr<Page> page;
    burst([&] { page = std::make_unique<Page>(PageServer::Get().Url("/threads.html" + query)); });
    ASSERT_TRUE(page->browser());
    ASSERT_TRUE(HasLine("ready " + query)) << Dump();
    // Every thread's events reach the page.
    burst([] {});
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(HasLine("thread " + std::to_string(i) + " " + query)) << Dump();
    burst([&] { page.reset(); });
  }
  EXPECT_TRUE(WaitFor([&] { return tovel_cef::CefHandler::GetInstance()->GetBrowsers().empty(); }, 30000));
}

// A descriptor of the test program that is not marked close-on-exec, open before the
// browser starts, as another thread's fresh pipe may be at that moment.
std::string g_marker_path;
int g_marker_fd = -1;

TEST(Chromium, TheBrowserGetsNoneOfTheProgramsOtherDescriptors) {
  REQUIRE_CHROMIUM();
  ASSERT_GE(g_marker_fd, 0);
  std::vector<pid_t> tree = tovel_test::Descendants(getpid());
  ASSERT_FALSE(tree.empty()) << "no browser process below the test program";
  for (pid_t pid : tree)
    for (const std::string& target : tovel_test::DescriptorTargets(pid))
      EXPECT_NE(target, g_marker_path) << "process " << pid << " holds the program's descriptor";
}

// One page costs the browser's process, the storage service and the page's renderer, no
// more: no first tab, no renderer of the address bar's pop-up pages loaded ahead, no network
// service process. The page keeps WebGL (software-drawn).
TEST(Chromium, OnePageRunsInThreeBrowserProcessesAndKeepsWebGl) {
  REQUIRE_CHROMIUM();
  PageServer::Get().Put("/one.html", R"(<script>
    const gl = document.createElement('canvas').getContext('webgl');
    console.log('T webgl ' + (gl ? 'yes' : 'no'));
  </script>)");
  Page page(PageServer::Get().Url("/one.html"));
  ASSERT_TRUE(page.browser());
  EXPECT_TRUE(HasLine("webgl yes")) << Dump();
  auto command_line = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  };
  struct Kinds {
    int browsers = 0, renderers = 0, network = 0, browser_ui = 0, other = 0;
    std::string all;
  };
  auto count = [&] {
    Kinds k;
    for (pid_t pid : tovel_test::Descendants(getpid())) {
      const std::string cmd = command_line(pid);
      if (cmd.empty()) continue;  // gone meanwhile
      k.all += cmd.substr(0, 160) + "\n";
      if (cmd.find("--type=") == std::string::npos) ++k.browsers;
      else if (cmd.find("--top-chrome-webui") != std::string::npos) ++k.browser_ui;
      else if (cmd.find("--type=renderer") != std::string::npos) ++k.renderers;
      else if (cmd.find("--utility-sub-type=network.") != std::string::npos) ++k.network;
      else ++k.other;
    }
    return k;
  };
  // A renderer the page left while it loaded may take a moment to go.
  Kinds k;
  WaitFor([&] {
    k = count();
    return k.renderers <= 1;
  }, 15000);
  EXPECT_EQ(k.browsers, 1) << k.all;
  EXPECT_EQ(k.renderers, 1) << k.all;
  EXPECT_EQ(k.browser_ui, 0) << k.all;
  EXPECT_EQ(k.network, 0) << k.all;
  EXPECT_LE(k.other, 1) << k.all;  // the storage service
}

int main(int argc, char** argv) {
  g_marker_path = ::testing::TempDir() + "cef_chromium_marker_" + std::to_string(getpid());
  // Above the descriptors the browser is given; F_DUPFD leaves close-on-exec unset.
  int opened = open(g_marker_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  g_marker_fd = opened >= 0 ? fcntl(opened, F_DUPFD, 100) : -1;
  if (opened >= 0) close(opened);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ChromiumEnvironment());
  int rc = RUN_ALL_TESTS();
  if (g_marker_fd >= 0) close(g_marker_fd);
  unlink(g_marker_path.c_str());
  return rc;
}
