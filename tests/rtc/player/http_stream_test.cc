// The HTTP range stream and its disk cache against a real nginx (whole reads,
// ranges per seek, cache reuse across plays) and against a scripted server for
// the answers nginx never gives (errors, odd heads, cut bodies, stalls).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "clipsave/test_util.h"
#include "rtc/player/scripted_http.h"
#include "support/log_tap.h"
#include "support/nginx_rtmp.h"
#include "tovel_rtc/player/http_stream.h"

namespace fs = std::filesystem;
using tovel_rtc::HttpStream;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads from the current position to the end in blocks of `block`.
std::string ReadAll(HttpStream& s, int block = 10000) {
  std::string all;
  std::vector<uint8_t> buf(static_cast<size_t>(block));
  for (;;) {
    const int n = s.Read(buf.data(), block);
    if (n <= 0) break;
    all.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  }
  return all;
}

std::string ReadAt(HttpStream& s, int64_t at, int len) {
  if (s.Seek(at, 0) != 0) return "<seek failed>";
  std::string out(static_cast<size_t>(len), '\0');
  const int n = s.Read(reinterpret_cast<uint8_t*>(&out[0]), len);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A cache folder of the test's own, with a free-space figure the test sets.
class CacheDir {
 public:
  explicit CacheDir(const std::string& name) : dir_(cliptest::MakeTempDir(name)) {
    HttpStream::SetFreeSpaceProbe([this](const std::string&) { return free_.load(); });
    HttpStream::SetCacheDir((dir_ + "/cache").c_str());
  }
  ~CacheDir() {
    HttpStream::SetFreeSpaceProbe(nullptr);
    cliptest::FinishDir(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/cache/" + name; }
  void set_free(int64_t bytes) { free_ = bytes; }

 private:
  std::string dir_;
  std::atomic<int64_t> free_{int64_t{1} << 40};
};

class NginxHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOVEL_TEST_RTMP") && *std::getenv("TOVEL_TEST_RTMP"))
      GTEST_SKIP() << "needs its own nginx: the test puts files into the server's root and reads its access log";
    ASSERT_TRUE(nginx_.Start()) << nginx_.LogTail();
  }
  std::string Publish(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(nginx_.www() + name).parent_path());
    WriteText(nginx_.www() + name, bytes);
    return "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + name;
  }
  // The logged requests once there are at least `n` (nginx logs a request when it ends).
  std::vector<std::string> Requests(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::istringstream in(ReadText(nginx_.access_log()));
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }
  tovel_test::NginxRtmp nginx_{{.record = false, .access_log = true}};
};

TEST_F(NginxHttp, WholeFileInOneRequestAndOneRangePerSeek) {
  CacheDir cache("http_whole");
  const std::string content = RandomBytes(300000, 1);
  const std::string url = Publish("/media/clip.bin", content);
  HttpStream s;
  ASSERT_TRUE(s.Open(url.c_str()));
  EXPECT_EQ(s.Size(), 300000);
  EXPECT_TRUE(ReadAll(s) == content);
  EXPECT_EQ(s.Pos(), 300000);
  // Reading at the end gives 0 and leaves the buffer alone.
  uint8_t untouched[4] = {7, 7, 7, 7};
  EXPECT_EQ(s.Read(untouched, 4), 0);
  EXPECT_EQ(untouched[0], 7);
  s.Close();
  auto lines = Requests(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "GET /media/clip.bin HTTP/1.1 200 \"-\"");

  // A fresh name: seeking far from the connection's position asks for that range once;
  // a read a short way ahead goes on with the connection, and what it passed over is
  // cached (read back without asking).
  const std::string far = RandomBytes(3000000, 2);
  const std::string url2 = Publish("/media/seek.bin", far);
  ASSERT_TRUE(s.Open(url2.c_str()));
  EXPECT_TRUE(ReadAt(s, 0, 10000) == far.substr(0, 10000));
  EXPECT_TRUE(ReadAt(s, 1500000, 20000) == far.substr(1500000, 20000));
  EXPECT_TRUE(ReadAt(s, 1600000, 10000) == far.substr(1600000, 10000));
  EXPECT_TRUE(ReadAt(s, 1550000, 30000) == far.substr(1550000, 30000));
  EXPECT_TRUE(ReadAt(s, 2500000, 10000) == far.substr(2500000, 10000));
  s.Close();
  lines = Requests(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "GET /media/seek.bin HTTP/1.1 200 \"-\"");
  EXPECT_EQ(lines[2], "GET /media/seek.bin HTTP/1.1 206 \"bytes=1500000-\"");
  EXPECT_EQ(lines[3], "GET /media/seek.bin HTTP/1.1 206 \"bytes=2500000-\"");
}

TEST_F(NginxHttp, CachedRangesAreReadFromDiskAfterReopen) {
  CacheDir cache("http_reopen");
  // Two ranges far enough apart that the second is asked for on its own.
  const std::string content = RandomBytes(2000000, 2);
  const std::string url = Publish("/a/video.flv", content);
  HttpStream s;
  ASSERT_TRUE(s.Open(url.c_str()));
  EXPECT_TRUE(fs::exists(cache.path("video.flv.tmp")));
  EXPECT_EQ(fs::file_size(cache.path("video.flv.tmp")), 2000000u);
  EXPECT_TRUE(ReadAt(s, 0, 65536) == content.substr(0, 65536));
  EXPECT_TRUE(ReadAt(s, 1000000, 5000) == content.substr(1000000, 5000));
  s.Close();
  const std::string cfg = ReadText(cache.path("video.flv.cfg"));
  EXPECT_EQ(cfg, "{\"md5\":\"\",\"segs\":[0,65536,1000000,1005000],\"size\":2000000,\"url\":\"" + url + "\"}\r\n");
  ASSERT_EQ(Requests(2).size(), 2u);

  tovel_test::LogTap log;
  ASSERT_TRUE(s.Open(url.c_str()));
  EXPECT_TRUE(log.Has("LoadSeg ")) << log.All();
  EXPECT_FALSE(fs::exists(cache.path("video.flv.cfg")));
  EXPECT_TRUE(ReadAt(s, 1000000, 5000) == content.substr(1000000, 5000));
  EXPECT_TRUE(ReadAt(s, 0, 65536) == content.substr(0, 65536));
  s.Close();
  // Only the open's own request: the cached ranges came from disk.
  auto lines = Requests(3);
  EXPECT_EQ(lines.size(), 3u);

  // The same file name under another path with the same size: the saved list
  // belongs to the other URL, so nothing of it is trusted.
  const std::string other = RandomBytes(2000000, 3);
  const std::string url2 = Publish("/b/video.flv", other);
  log.Clear();
  ASSERT_TRUE(s.Open(url2.c_str()));
  EXPECT_TRUE(log.Has("wrong cfg url ")) << log.All();
  EXPECT_TRUE(ReadAt(s, 0, 65536) == other.substr(0, 65536));
  s.Close();

  // The server's file changed size between plays.
  Publish("/b/video.flv", other.substr(0, 150000));
  log.Clear();
  ASSERT_TRUE(s.Open(url2.c_str()));
  EXPECT_TRUE(log.Has("remove file for size dismatch 2000000 != 150000")) << log.All();
  EXPECT_EQ(fs::file_size(cache.path("video.flv.tmp")), 150000u);
  EXPECT_TRUE(ReadAll(s) == other.substr(0, 150000));
  s.Close();
}

TEST_F(NginxHttp, UnusableSegmentListsFetchAgain) {
  CacheDir cache("http_badcfg");
  const std::string content = RandomBytes(50000, 4);
  const std::string url = Publish("/c/clip.mp4", content);
  struct Case {
    const char* name;
    std::string cfg;
    const char* log;
    bool trusted;
  } cases[] = {
      {"not json", "{\"md5\":", "unusable segFile", false},
      {"wrong types", "{\"md5\":1,\"segs\":[0,50000],\"size\":50000,\"url\":\"" + url + "\"}", "unusable segFile", false},
      {"beyond size", "{\"md5\":\"\",\"segs\":[0,90000],\"size\":50000,\"url\":\"" + url + "\"}", "unusable segFile", false},
      {"overlap", "{\"md5\":\"\",\"segs\":[0,100,50,200],\"size\":50000,\"url\":\"" + url + "\"}", "unusable segFile",
       false},
      {"other size", "{\"md5\":\"\",\"segs\":[0,4],\"size\":4,\"url\":\"" + url + "\"}", "wrong content size ",
       false},
      {"odd count", "{\"md5\":\"\",\"segs\":[0,50000,7],\"size\":50000,\"url\":\"" + url + "\"}", "got 1 segs", true},
  };
  HttpStream s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache file of the right size whose bytes are wrong: trusted only through the list.
    WriteText(cache.path("clip.mp4.tmp"), std::string(50000, 'x'));
    WriteText(cache.path("clip.mp4.cfg"), c.cfg);
    tovel_test::LogTap log;
    ASSERT_TRUE(s.Open(url.c_str()));
    EXPECT_TRUE(log.Has(c.log)) << log.All();
    const std::string got = ReadAll(s);
    EXPECT_TRUE(got == (c.trusted ? std::string(50000, 'x') : content));
    s.Close();
  }
}

TEST_F(NginxHttp, ContentBeyondFreeSpaceFailsTheOpen) {
  CacheDir cache("http_space");
  const std::string url = Publish("/d/big.flv", RandomBytes(100000, 5));
  cache.set_free(99999);
  HttpStream s;
  EXPECT_FALSE(s.Open(url.c_str()));
  EXPECT_FALSE(fs::exists(cache.path("big.flv.tmp")));
  cache.set_free(100000);
  EXPECT_TRUE(s.Open(url.c_str()));
}

TEST(HttpStreamUrl, RefusedUrls) {
  CacheDir cache("http_urls");
  tovel_test::ScriptedHttp server([](const std::string&) {
    return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"};
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"127.0.0.1:" + port + "/a.flv", false},          // no scheme
      {"https://127.0.0.1:" + port + "/a.flv", false},  // would go out in the clear
      {"ftp://127.0.0.1:" + port + "/a.flv", false},
      {"http://127.0.0.1:" + port, false},              // no path
      {"http://127.0.0.1:99999/a.flv", false},          // no such port
      {"http://:" + port + "/a.flv", false},
      {"HTTP://127.0.0.1:" + port + "/dir/a.flv?t=1", true},
  };
  HttpStream s;
  for (const Case& c : cases) {
    EXPECT_EQ(s.Open(c.url.c_str()), c.opens) << c.url;
    s.Close();
  }
  EXPECT_FALSE(s.Open(nullptr));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /dir/a.flv?t=1 HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows "
            "98)\r\nConnection:Keep-Alive\r\n\r\n");
  // The cache name is the file name without the query, kept inside the folder.
  ASSERT_TRUE(s.Open(("http://127.0.0.1:" + port + "/dir/a.flv?t=1").c_str()));
  EXPECT_EQ(s.cache_path(), cache.path("a.flv"));
  s.Close();
  ASSERT_TRUE(s.Open(("http://127.0.0.1:" + port + "/x/..%2F..%2Fetc%2Fpasswd").c_str()));
  EXPECT_EQ(s.cache_path(), cache.path("_.._2F.._2Fetc_2Fpasswd"));
  s.Close();
}

// What a scripted server answers to the first request, and what the stream makes of it.
TEST(HttpStreamScripted, FirstAnswers) {
  CacheDir cache("http_first");
  struct Case {
    const char* name;
    std::string reply;
    bool opens;
    int64_t size;
  } cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false, 0},
      {"no length", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nabcdef", false, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
       false, 0},
      {"lower case", "HTTP/1.1 200 OK\r\ncontent-length:  6 \r\ncontent-md5: q\r\n\r\nabcdef", true, 6},
      {"no version", "HTTP 200\r\nContent-Length: 6\r\n\r\nabcdef", true, 6},
      {"version 2", "HTTP/2.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", false, 0},
      {"garbage", "SMTP ready\r\n\r\n", false, 0},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Len", false, 0},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /b.flv\r\nContent-Length: 0\r\n\r\n", false, 0},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovel_test::ScriptedHttp server([&](const std::string&) { return tovel_test::ScriptedHttp::Reply{c.reply}; });
    HttpStream s;
    const std::string name = "f" + std::to_string(index++) + ".flv";
    EXPECT_EQ(s.Open(server.url("/" + name).c_str()), c.opens);
    EXPECT_EQ(s.Size(), c.size);
    if (c.opens) {
      EXPECT_EQ(ReadAll(s), "abcdef");
    } else {
      EXPECT_FALSE(fs::exists(cache.path(name + ".tmp")));
    }
  }
}

// Answers a whole-file request and ranged ones from `content`; `script` may change a reply.
tovel_test::ScriptedHttp::Reply Serve(const std::string& content, const std::string& request,
                                      const std::string& extra = std::string()) {
  const size_t range = request.find("Range: bytes=");
  if (range == std::string::npos)
    return {"HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content};
  const size_t from = std::stoul(request.substr(range + 13));
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
          std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n" + extra +
          "Content-Length: " + std::to_string(content.size() - from) + "\r\n\r\n" + content.substr(from)};
}

TEST(HttpStreamScripted, ABodyCutMidwayResumesWhereItStopped) {
  CacheDir cache("http_cut");
  const std::string content = RandomBytes(100000, 6);
  std::atomic<int> count{0};
  tovel_test::ScriptedHttp server([&](const std::string& request) {
    auto reply = Serve(content, request);
    if (count++ == 0) reply.bytes.resize(reply.bytes.size() - 60000);  // cut after 40000 body bytes
    return reply;
  });
  HttpStream s;
  ASSERT_TRUE(s.Open(server.url("/cut.flv").c_str()));
  EXPECT_TRUE(ReadAll(s, 65536) == content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos);
  EXPECT_NE(requests[1].find("Range: bytes=40000-\r\n"), std::string::npos) << requests[1];
}

TEST(HttpStreamScripted, ARangeAnsweredWithTheWholeFileGivesUpAndKeepsTheCachedPart) {
  CacheDir cache("http_200range");
  // The second read lies beyond what the first request would be read on for.
  const std::string content = RandomBytes(700000, 7);
  tovel_test::ScriptedHttp server([&](const std::string&) {
    return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 700000\r\n\r\n" + content};
  });
  HttpStream s;
  ASSERT_TRUE(s.Open(server.url("/whole.flv").c_str()));
  EXPECT_TRUE(ReadAt(s, 0, 1000) == content.substr(0, 1000));
  tovel_test::LogTap log;
  EXPECT_EQ(ReadAt(s, 600000, 1000), "");
  EXPECT_TRUE(log.Has("too much retry")) << log.All();
  EXPECT_EQ(server.requests().size(), 5u);  // the open's, then four attempts
  EXPECT_TRUE(ReadAt(s, 0, 1000) == content.substr(0, 1000));
}

TEST(HttpStreamScripted, ANewContentMd5FetchesEverythingAgain) {
  CacheDir cache("http_md5");
  const std::string content = RandomBytes(20000, 8);
  std::string md5 = "Content-MD5: one\r\n";
  tovel_test::ScriptedHttp server([&](const std::string& request) { return Serve(content, request, md5); });
  HttpStream s;
  ASSERT_TRUE(s.Open(server.url("/m.flv").c_str()));
  EXPECT_TRUE(ReadAll(s) == content);
  s.Close();
  EXPECT_NE(ReadText(cache.path("m.flv.cfg")).find("\"md5\":\"one\""), std::string::npos);
  // Same checksum: everything from disk.
  ASSERT_TRUE(s.Open(server.url("/m.flv").c_str()));
  EXPECT_TRUE(ReadAll(s) == content);
  s.Close();
  EXPECT_EQ(server.requests().size(), 2u);
  md5 = "Content-MD5: two\r\n";
  tovel_test::LogTap log;
  ASSERT_TRUE(s.Open(server.url("/m.flv").c_str()));
  EXPECT_TRUE(log.Has("wrong cfg md5 two!=one")) << log.All();
  EXPECT_TRUE(ReadAll(s) == content);
  s.Close();
}

TEST(HttpStreamScripted, CloseFromAnotherThreadEndsABlockedRead) {
  CacheDir cache("http_close");
  tovel_test::ScriptedHttp server([&](const std::string&) {
    return tovel_test::ScriptedHttp::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a'),
                                           true};
  });
  HttpStream s;
  ASSERT_TRUE(s.Open(server.url("/stall.flv").c_str()));
  std::promise<int> done;
  std::thread reader([&] {
    uint8_t buf[20000];
    done.set_value(s.Read(buf, sizeof(buf)));
  });
  auto result = done.get_future();
  // The read has its 5000 bytes and waits for the rest, which never come.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  s.Close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  reader.join();
}

TEST(HttpStreamCache, CompactionRemovesOnlyOldCacheFiles) {
  const std::string dir = cliptest::MakeTempDir("http_compact");
  const std::string cache = dir + "/temp/";
  fs::create_directories(cache + "old.tmp");  // a folder is never removed
  for (const char* name : {"a.tmp", "a.cfg", "b.tmp.keep", "notes.cfg.txt", "other.txt", "fresh.tmp"})
    WriteText(cache + name, "x");
  for (const char* name : {"a.tmp", "a.cfg", "b.tmp.keep", "notes.cfg.txt", "other.txt", "old.tmp"})
    ASSERT_EQ(cliptest::Run("touch -d '3 days ago' '" + cache + name + "'"), 0);
  // Plenty of space: nothing goes.
  HttpStream::SetFreeSpaceProbe([](const std::string&) { return int64_t{1} << 40; });
  HttpStream::SetCacheDir(cache.c_str());
  EXPECT_TRUE(fs::exists(cache + "a.tmp"));
  // Low on space: only old files whose names end in ".tmp" or ".cfg".
  HttpStream::SetFreeSpaceProbe([](const std::string&) { return int64_t{1000}; });
  HttpStream::SetCacheDir(cache.c_str());
  HttpStream::SetFreeSpaceProbe(nullptr);
  EXPECT_FALSE(fs::exists(cache + "a.tmp"));
  EXPECT_FALSE(fs::exists(cache + "a.cfg"));
  for (const char* name : {"b.tmp.keep", "notes.cfg.txt", "other.txt", "fresh.tmp", "old.tmp"})
    EXPECT_TRUE(fs::exists(cache + name)) << name;
  // Without a final delimiter one is added.
  HttpStream::SetCacheDir((dir + "/x").c_str());
  EXPECT_EQ(HttpStream::CacheDir(), dir + "/x/");
  cliptest::FinishDir(dir);
}

}  // namespace
