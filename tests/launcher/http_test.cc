// The request and download clients against loopback servers (https with the test CA).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "http_client.h"
#include "launcher_test_support.h"
#include "launcher_util.h"

namespace launcher {
namespace {

using launcher_test::LoopbackServer;
using launcher_test::ReadFile;
using launcher_test::ScopedLauncherEnv;
using launcher_test::TempDir;

// Keeps the reported percentages in order, so a test can check the last one, the exact sequence or
// that none came.
class Percentages : public DownloadProgressResponder {
 public:
  void OnProgress(int percent) override { seen.push_back(percent); }
  std::vector<int> seen;
};

TEST(LauncherHttp, RequestVerifiesTheServerAndFollowsRedirectsToHttpsOnly) {
  ASSERT_FALSE(launcher_test::GetTestCa().ca_file.empty()) << "openssl could not make the test CA";
  TempDir home;
  LoopbackServer tls(true), plain(false);
  tls.server().Get("/v", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"ua\":\"" + req.get_header_value("User-Agent") + "\"}", "application/json");
  });
  tls.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // One byte above the limit, the smallest body that has to be refused.
    res.set_content(std::string(HttpRequest::kMaxBody + 1, 'x'), "text/plain");
  });
  plain.server().Get("/v", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  ASSERT_TRUE(tls.Start() && plain.Start());
  // Added after Start, unlike the routes above, because url() contains the port and that is known
  // only once the server is bound.
  tls.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url() + "/v"); });
  tls.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(tls.url() + "/v"); });
  ScopedLauncherEnv env(home.path(), tls.url(), tls.url());

  HttpRequest req;
  ASSERT_TRUE(req.Request("GET", tls.url() + "/v", {}));
  EXPECT_EQ(req.status(), 200);
  EXPECT_NE(req.body().find("PirtaEnglish/2.5"), std::string::npos) << req.body();
  EXPECT_TRUE(req.Request("GET", tls.url() + "/to-https", {}));
  // The plain server does answer /v, so a failure here comes from the redirect to http being
  // refused and not from a missing target.
  EXPECT_FALSE(req.Request("GET", tls.url() + "/to-http", {})) << "a version request never leaves https";
  EXPECT_FALSE(req.Request("GET", tls.url() + "/big", {})) << "an oversized answer fails";
  EXPECT_FALSE(req.Request("GET", "file:///etc/hostname", {}));

  Env().ca_file.clear();  // the system's store does not know the test CA: verification fails
  EXPECT_FALSE(req.Request("GET", tls.url() + "/v", {}));
  EXPECT_EQ(req.result(), CURLE_PEER_FAILED_VERIFICATION);
  // The pairs go in as b, a and come out sorted by key, with an ampersand after each pair, the
  // last one included.
  EXPECT_EQ(BuildFormBody({{"b", "2"}, {"a", "1"}}), "a=1&b=2&");
}

TEST(LauncherHttp, VersionRequestTimesOutAfterFiveSeconds) {
  TempDir home;
  LoopbackServer slow(true);
  slow.server().Get("/v", [](const httplib::Request&, httplib::Response& res) {
    // One second longer than the limit under test. The answer that follows would be valid, so the
    // delay alone makes the request fail.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(slow.Start());
  ScopedLauncherEnv env(home.path(), slow.url(), slow.url());
  HttpRequest req;
  EXPECT_FALSE(req.Request("GET", slow.url() + "/v", {}));
  EXPECT_EQ(req.result(), CURLE_OPERATION_TIMEDOUT);
}

TEST(LauncherHttp, DownloadWritesTheFileAndFailsOnErrorStatuses) {
  TempDir home;
  LoopbackServer files(true);
  files.server().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'z'), "application/zip");
  });
  files.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    // The redirect carries a body of its own: finding "moved" in the file, and not 300000 bytes of
    // z, shows that the target was not fetched.
    res.set_redirect("/a.zip");
    res.set_content("moved", "text/plain");
  });
  ASSERT_TRUE(files.Start());
  ScopedLauncherEnv env(home.path(), files.url(), files.url());
  Percentages progress;
  HttpDownloader d(&progress);
  // Neither "deep" nor "er" exists yet, so the download has to create the parent folders itself.
  std::string out = home / "deep/er/a.zip";
  ASSERT_TRUE(d.Download(files.url() + "/a.zip", out));
  EXPECT_EQ(ReadFile(out).size(), 300000u);
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_EQ(progress.seen.back(), 100);
  // Written to the same path as the good download, which left 300000 bytes there. ReadFile returns
  // an empty string for a missing file as well as for an empty one, so the check below accepts
  // either, but neither the old archive nor the error page.
  EXPECT_FALSE(d.Download(files.url() + "/none.zip", out)) << "404";
  EXPECT_EQ(d.result(), CURLE_HTTP_RETURNED_ERROR);
  EXPECT_TRUE(ReadFile(out).empty()) << "the error page is not kept as the archive";
  EXPECT_TRUE(d.Download(files.url() + "/moved", out)) << "a redirect is written, not followed";
  EXPECT_EQ(ReadFile(out), "moved");
  EXPECT_FALSE(d.Download("ftp://127.0.0.1/a.zip", out));
}

// The speed rules with the clock in the test's hand: each row feeds one sample per second.
TEST(LauncherHttp, SlowAndStalledTransfersAreAbortedOnTheClock) {
  TempDir home;
  ScopedLauncherEnv env(home.path(), "", "");
  struct Case {
    const char* what;
    std::function<int64_t(int)> bytes_per_second;  // by second index from 1
    // Used as an upper bound: with 31, an abort in any second from 1 to 31 passes the check below.
    int abort_at;                                  // second of the abort, 0: never within 60
  } cases[] = {
      {"400 B/s", [](int) { return 400; }, 15},
      {"600 B/s", [](int) { return 600; }, 0},
      {"fast, then silent", [](int s) { return s <= 20 ? 100000 : 0; }, 31},
      {"slow start, then fast", [](int s) { return s <= 5 ? 0 : 2000; }, 0},
  };
  for (const Case& c : cases) {
    Percentages progress;
    HttpDownloader d(&progress);
    // Set back before StartClock, so sample s arrives at second 1000 + s whatever time the
    // previous row ended at.
    env.clock().now = 1000;
    d.StartClock();
    int64_t received = 0;
    int aborted = 0;
    for (int s = 1; s <= 60 && !aborted; ++s) {
      env.clock().now = 1000 + s;
      // OnProgress is given the running total and not the bytes of one second: at 400 B/s the
      // third call passes 1200.
      received += c.bytes_per_second(s);
      // A total of 0 stands for an unknown size; a false return is the request to abort.
      if (!d.OnProgress(0, received)) aborted = s;
    }
    if (c.abort_at == 0)
      EXPECT_EQ(aborted, 0) << c.what;
    else
      EXPECT_TRUE(aborted > 0 && aborted <= c.abort_at) << c.what << " aborted at " << aborted;
    EXPECT_TRUE(progress.seen.empty()) << c.what << ": no percentage while the size is unknown";
  }
  // Percentages with a known size, at most one per second.
  Percentages progress;
  HttpDownloader d(&progress);
  env.clock().now = 5000;
  d.StartClock();
  // Worked through: 100 of 1000 arrives in the same second as StartClock and is not reported; one
  // second later 420 of 1000 gives 42; 500 of 1000 falls into that same second and is dropped.
  // Only 42 remains.
  d.OnProgress(1000, 100);
  env.clock().now = 5001;
  d.OnProgress(1000, 420);
  d.OnProgress(1000, 500);
  EXPECT_EQ(progress.seen, std::vector<int>{42});
}

// The same rule on the real clock, once: a server trickling 400 bytes a second.
TEST(LauncherHttp, TricklingDownloadIsAbortedAfterFifteenSeconds) {
  TempDir home;
  LoopbackServer files(false);
  files.server().Get("/slow.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [](size_t, httplib::DataSink& sink) {
      // 100 bytes every 250 ms are 400 bytes a second, and 100 such chunks last about 25 seconds,
      // so the body cannot end before the abort is due. A failed write means that the client has
      // gone.
      for (int i = 0; i < 100; ++i) {
        std::string chunk(100, 's');
        if (!sink.write(chunk.data(), chunk.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(files.Start());
  ScopedLauncherEnv env(home.path(), "", "");
  // The clock installed by ScopedLauncherEnv stands still, and the speed rule would see no time
  // pass. This has to follow the construction of env, which sets the same member.
  Env().now_seconds = [] { return static_cast<int64_t>(time(nullptr)); };
  Percentages progress;
  HttpDownloader d(&progress);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.Download(files.url() + "/slow.zip", home / "slow.zip"));
  EXPECT_EQ(d.result(), CURLE_ABORTED_BY_CALLBACK);
  // One second less than fifteen, because now_seconds counts whole seconds: a transfer begun late
  // in a second sees the fifteenth tick after little more than 14 real seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

// A download is bounded by the size cap and by the free space: an endless answer, one that
// declares more than the bound and one larger than the disk's free space stop with their file
// removed; an answer within every bound is written whole.
TEST(LauncherHttp, DownloadsStopAtTheSizeCapOrTheFreeSpaceAndRemoveWhatTheyWrote) {
  TempDir home;
  LoopbackServer files(false);
  // Summed over all the rows that fetch /endless.zip, and atomic because the server's threads add
  // to it while the test thread reads it at the end.
  std::atomic<int64_t> endless_sent{0};
  files.server().Get("/endless.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&](size_t, httplib::DataSink& sink) {
      std::string chunk(64 * 1024, 'e');
      // Bounded for the test's sake: far past every bound below.
      while (endless_sent < (int64_t{256} << 20)) {
        if (!sink.write(chunk.data(), chunk.size())) return false;
        endless_sent += static_cast<int64_t>(chunk.size());
      }
      sink.done();
      return true;
    });
  });
  files.server().Get("/declared.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3 << 20, 'd'), "application/zip");
  });
  files.server().Get("/small.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 's'), "application/zip");
  });
  ASSERT_TRUE(files.Start());
  ScopedLauncherEnv env(home.path(), "", "");
  struct Case {
    const char* what;
    const char* path;
    // The refused rows tighten one bound and leave the other loose or unknown: a cap of 1 MiB
    // against 1 TiB free, or a cap of 2 GiB against 0 to 2 MiB free. The accepted row has 300000
    // bytes under both 400000 free and the 1048576 cap.
    int64_t cap;
    int64_t free_bytes;  // -1: unknown
    bool ok;
  } cases[] = {
      {"endless body, the cap", "/endless.zip", 1 << 20, int64_t{1} << 40, false},
      {"endless body, the free space", "/endless.zip", int64_t{2} << 30, 2 << 20, false},
      {"endless body, free space unknown", "/endless.zip", 1 << 20, -1, false},
      {"declared above the cap", "/declared.zip", 1 << 20, int64_t{1} << 40, false},
      {"declared above the free space", "/declared.zip", int64_t{2} << 30, 1 << 20, false},
      {"no free space at all", "/small.zip", int64_t{2} << 30, 0, false},
      {"within every bound", "/small.zip", 1 << 20, 400000, true},
  };
  for (const Case& c : cases) {
    Env().max_download_bytes = c.cap;
    // Copied, so that the function stored in Env holds the number itself and no reference to the
    // loop's row.
    int64_t free_bytes = c.free_bytes;
    Env().free_bytes = [free_bytes](const std::string&) { return free_bytes; };
    // All rows share this path. The one successful row comes last, so no refused row finds a
    // finished file from an earlier one.
    std::string out = home / "Temp/2.0.0.zip";
    HttpDownloader d;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Download(files.url() + c.path, out), c.ok) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.what;
    if (c.ok) {
      EXPECT_EQ(ReadFile(out).size(), 300000u) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(out)) << c.what << ": what it wrote is removed";
      // With no free space at all just the failure and the missing file are checked; the reason d
      // gives for it is left open.
      if (c.free_bytes != 0) EXPECT_TRUE(d.too_large()) << c.what;
    }
  }
  EXPECT_LT(endless_sent.load(), int64_t{256} << 20) << "the endless answer was cut off, not read to its end";
}

}  // namespace
}  // namespace launcher
