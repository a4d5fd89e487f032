// Timed tool: the page bridge's round trip (TLInvoke of a trivial request to its onSuccess,
// timed in the page) side by side with a bare Runtime.evaluate round trip over the same
// DevTools pipe (timed here), in one headless Chromium and one run.
//
//   cef_bridge_bench [round trips per side, default 2000]
//
// Prints p50 and p99 of each side in milliseconds, and of a tenth as many bridge requests
// that each carry 1 MB.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "include/cef_app.h"
#include "include/cef_chromium.h"
#include "tovel_cef/bridge_origins.h"
#include "tovel_cef/cef_handler.h"
#include "tovel_cef/host_services.h"
#include "tovel_cef/tl_cef_app.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::string g_result;  // the page's "bridge <times>" line

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

const char kPage[] = R"(<script>
  let times = [];
  // `bytes` > 0: each request carries a text of that many characters.
  function one(left, bytes) {
    const arg = bytes ? 'x'.repeat(bytes) : undefined;
    const t0 = performance.now();
    TLInvoke({name: 'App.VersionNumber', args: bytes ? [arg] : [], onSuccess: () => {
      times.push(performance.now() - t0);
      if (left > 1) { one(left - 1, bytes); return; }
      console.log('bridge ' + times.join(' '));
      times = [];
    }});
  }
</script>)";

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;
  if (access("/usr/bin/chromium", X_OK) != 0) {
    fprintf(stderr, "the chromium package is needed\n");
    return 1;
  }
  httplib::Server pages;
  pages.Get("/bench.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  int port = pages.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pages.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench.html";

  tovel_cef::HostServices services;
  services.log_console = [](const std::string&, int, const std::string& text) {
    if (text.rfind("bridge ", 0) != 0) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_result = text.substr(7);
    g_cv.notify_all();
  };
  tovel_cef::SetHostServices(services);
  tovel_cef::GetBridgeTrust().AddStartPage(url);
  std::string root = (std::filesystem::temp_directory_path() / ("cef_bridge_bench_" + std::to_string(getpid()))).string();
  CefSettings settings;
  settings.backend = CefBackend::kChromium;
  settings.root_cache_path = root;
  settings.log_file = root + ".log";
  static char arg0[] = "cef_bridge_bench";
  static char* args[] = {arg0, nullptr};
  if (!CefInitialize(CefMainArgs(1, args), settings, new tovel_cef::TLCefApp(), nullptr)) {
    fprintf(stderr, "Chromium did not start (see %s)\n", settings.log_file.c_str());
    return 1;
  }
  CefRefPtr<CefBrowser> browser;
  {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    CefPostTask(TID_UI, [&] {
      browser = tovel_cef::CreateBrowser(url, CefWindowInfo());
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  // The page is ready once its functions answer.
  std::string ready;
  for (int i = 0; i < 600 && ready != "\"function\""; ++i) {
    if (!browser || !cef_chromium::Evaluate(browser, "typeof one", &ready)) ready.clear();
    if (ready != "\"function\"") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ready != "\"function\"") {
    fprintf(stderr, "the page did not load\n");
    return 1;
  }

  // Bare: DevTools evaluation of a constant, timed here.
  std::vector<double> bare;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!cef_chromium::Evaluate(browser, "1", nullptr)) break;
    bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Bridge: n sequential page requests, timed in the page; then n / 10 requests of 1 MB.
  auto run = [&](int count, int bytes) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_result.clear();
    }
    cef_chromium::Evaluate(browser, "one(" + std::to_string(count) + ", " + std::to_string(bytes) + "), 0", nullptr);
    std::vector<double> times;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait_for(lock, std::chrono::minutes(10), [] { return !g_result.empty(); });
    std::istringstream in(g_result);
    for (double t; in >> t;) times.push_back(t);
    return times;
  };
  std::vector<double> bridge = run(n, 0);
  const int long_count = std::max(5, n / 10);
  std::vector<double> long_bridge = run(long_count, 1 << 20);
  printf("%-34s %8s %10s %10s\n", "round trip", "count", "p50 ms", "p99 ms");
  printf("%-34s %8zu %10.3f %10.3f\n", "bridge (TLInvoke to onSuccess)", bridge.size(), Percentile(bridge, 0.5),
         Percentile(bridge, 0.99));
  printf("%-34s %8zu %10.3f %10.3f\n", "bridge, 1 MB request", long_bridge.size(), Percentile(long_bridge, 0.5),
         Percentile(long_bridge, 0.99));
  printf("%-34s %8zu %10.3f %10.3f\n", "bare Runtime.evaluate", bare.size(), Percentile(bare, 0.5),
         Percentile(bare, 0.99));

  browser->GetHost()->CloseBrowser(true);
  browser = nullptr;
  CefShutdown();
  pages.stop();
  serving.join();
  std::filesystem::remove_all(root);
  return bridge.size() == static_cast<size_t>(n) && bare.size() == static_cast<size_t>(n) &&
                 long_bridge.size() == static_cast<size_t>(long_count)
             ? 0
             : 1;
}
