// The HTTP range stream against a server on 127.0.0.1 whose answers come from the input:
// the first answer goes to the opening request, each further one to the next request (the
// range requests of reads and seeks), then connections are closed unanswered. Between them
// the stream is read and moved as a player would. Input: a count of steps, each a kind and
// a 32-bit value, then the answers, separated by "\n=====\n".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_http.h"
#include "support/fuzz_input.h"
#include "tovel_rtc/player/http_stream.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_answers;
size_t g_next = 0;

tovel_test::ScriptedHttp& Server() {
  static auto* server = new tovel_test::ScriptedHttp([](const std::string&) {
    std::lock_guard<std::mutex> lock(g_mutex);
    tovel_test::ScriptedHttp::Reply reply;
    if (g_next < g_answers.size()) reply.bytes = g_answers[g_next++];
    return reply;
  });
  return *server;
}

std::string CacheFolder() {
  static const std::string folder = [] {
    std::string f = "/tmp/http_stream_fuzzer_" + std::to_string(getpid()) + "/";
    std::filesystem::remove_all(f);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all("/tmp/http_stream_fuzzer_" + std::to_string(getpid()) + "/", ec);
    });
    // Contents beyond this are refused as the volume would be full: caches stay small.
    tovel_rtc::HttpStream::SetFreeSpaceProbe([](const std::string&) { return int64_t{64} << 20; });
    tovel_rtc::HttpStream::SetCacheDir(f.c_str());
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return f;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = CacheFolder();
  tovel_test::ScriptedHttp& server = Server();
  fuzz_support::Input in(data, size);
  struct Step {
    uint8_t kind;
    uint32_t value;
  };
  std::vector<Step> steps(in.Byte() % 16);
  for (Step& s : steps) {
    s.kind = in.Byte();
    s.value = 0;
    for (int i = 0; i < 4; ++i) s.value = (s.value << 8) | in.Byte();
  }
  const std::string rest = in.Bytes(size);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_answers.clear();
    g_next = 0;
    const std::string separator = "\n=====\n";
    for (size_t at = 0;;) {
      size_t end = rest.find(separator, at);
      g_answers.push_back(rest.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + separator.size();
    }
  }

  {
    tovel_rtc::HttpStream stream;
    if (stream.Open(server.url("/media/clip.mp4").c_str())) {
      const int64_t length = stream.Size();
      if (length <= 0) abort();
      std::vector<uint8_t> buffer(70000);
      for (const Step& s : steps) {
        switch (s.kind % 4) {
          case 0:
          case 1: {
            const int want = static_cast<int>(s.value % buffer.size()) + 1;
            const int64_t before = stream.Pos();
            const int got = stream.Read(buffer.data(), want);
            if (got < 0 || got > want || stream.Pos() != before + got || stream.Pos() > length) abort();
            break;
          }
          case 2:
            stream.Seek(static_cast<int64_t>(s.value % (static_cast<uint64_t>(length) + 2)), 0);
            break;
          default:
            stream.Seek(-static_cast<int64_t>(s.value % 4096), s.kind % 3 == 0 ? 2 : 1);
            break;
        }
        if (stream.Pos() < 0 || stream.Pos() > length) abort();
      }
    }
    stream.Close();
  }
  // Each input starts without a cache: what one left would be read by the next.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(entry.path(), ec);
  return 0;
}
