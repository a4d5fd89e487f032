// Video-room benchmark on a local gateway: with 1, 4 and 8 publishers in one room (each a
// room_peer process publishing the stand-in camera), a subscriber B connects and subscribes
// to every publisher. Measured: time from B's Connect to its first remote frame and to the
// first frame of every publisher, and B's CPU per subscribed stream (its process CPU time over
// a fixed window, less its idle CPU in the room before subscribing). Side by side, the
// reference: ffmpeg decoding the same amount of 640x480 VP8 video (one stream for the same
// window), which is the floor of what receiving a stream can cost.
//
//   rtc_room_bench [seconds per CPU window, default 10] [publisher counts, default 1 4 8]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "../../tests/rtc/room/room_peer_process.h"
#include "support/janus_gateway.h"

namespace {

using room_test::PeerProcess;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

Json::Value Post(httplib::Client& http, const std::string& path, const Json::Value& body) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  auto res = http.Post(path.c_str(), Json::writeString(w, body), "application/json");
  Json::Value v;
  if (!res) return v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  r->parse(res->body.data(), res->body.data() + res->body.size(), &v, &errs);
  return v;
}

bool CreateRoom(int port, long long room) {
  httplib::Client http("127.0.0.1", port);
  Json::Value m;
  m["janus"] = "create";
  m["transaction"] = "bench-1";
  Json::Value s = Post(http, "/janus", m);
  std::string session = "/janus/" + std::to_string(s["data"]["id"].asUInt64());
  m = Json::Value();
  m["janus"] = "attach";
  m["plugin"] = "janus.plugin.videoroom";
  m["transaction"] = "bench-2";
  Json::Value h = Post(http, session, m);
  std::string handle = session + "/" + std::to_string(h["data"]["id"].asUInt64());
  m = Json::Value();
  m["janus"] = "message";
  m["transaction"] = "bench-3";
  m["body"]["request"] = "create";
  m["body"]["room"] = Json::Int64(room);
  m["body"]["publishers"] = 16;
  Json::Value r = Post(http, handle, m);
  return r["plugindata"]["data"]["videoroom"].asString() == "created";
}

long long CpuMs(PeerProcess& p) {
  size_t from = p.Count();
  p.Send("cpu");
  std::string line = p.WaitPrefix("cpu ", 10000, from);
  auto w = Words(line);
  return w.size() == 2 ? atoll(w[1].c_str()) : -1;
}

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds ffmpeg spends decoding `seconds` of 640x480 30 fps VP8 (encoding excluded).
double ReferenceDecodeCpu(int seconds) {
  char dir[] = "/tmp/room_bench_XXXXXX";
  if (!mkdtemp(dir)) return -1;
  std::string clip = std::string(dir) + "/ref.webm";
  std::string encode = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=30 -t " +
                       std::to_string(seconds) + " -c:v libvpx -deadline realtime -cpu-used 4 -b:v 500k " + clip;
  if (system(encode.c_str()) != 0) return -1;
  double before = ChildrenCpuSeconds();
  std::string decode = "ffmpeg -loglevel error -threads 1 -i " + clip + " -f null -";
  if (system(decode.c_str()) != 0) return -1;
  double cpu = ChildrenCpuSeconds() - before;
  unlink(clip.c_str());
  rmdir(dir);
  return cpu;
}

struct Result {
  int publishers = 0;
  long long firstFrameMs = -1;  // B's Connect to its first remote frame
  long long allFramesMs = -1;   // B's Connect to a frame of every publisher
  double cpuPerStream = -1;     // % of one core per subscribed stream
  double idleCpu = -1;          // % of one core, joined but subscribed to nothing
  double fps = -1;              // frames per second received per stream during the window
};

// The highest frame count B reported for `handle` up to `until`.
long long FramesBy(PeerProcess& b, const std::string& handle, PeerProcess::Clock::time_point until) {
  long long n = 0;
  for (const auto& l : b.Lines()) {
    if (l.at > until) break;
    auto w = Words(l.text);
    if (w.size() == 5 && w[0] == "frame" && w[1] == handle) n = std::max(n, atoll(w[4].c_str()));
  }
  return n;
}

Result Run(const tovel_test::JanusGateway& gw, const std::string& peer, int n, long long room, int window_s) {
  Result r;
  r.publishers = n;
  if (!CreateRoom(gw.http_port(), room)) {
    fprintf(stderr, "room %lld not created\n", room);
    return r;
  }
  std::vector<std::unique_ptr<PeerProcess>> pubs;
  for (int i = 0; i < n; ++i) {
    pubs.emplace_back(new PeerProcess());
    PeerProcess& p = *pubs.back();
    p.Start(peer, {gw.http_url(), std::to_string(room), "pub" + std::to_string(i)});
    p.Send("connect");
    p.Send("publish");
  }
  for (auto& p : pubs)
    if (p->WaitPrefix("open ", 60000).empty()) fprintf(stderr, "a publisher did not publish\n");

  PeerProcess b;
  b.Start(peer, {gw.http_url(), std::to_string(room), "viewer"});
  b.WaitPrefix("ready", 20000);
  b.Send("connect");
  if (b.WaitPrefix("join ", 30000).empty()) {
    fprintf(stderr, "B did not join\n");
    return r;
  }
  // B subscribes to each member as it enters.
  std::vector<std::string> handles;
  size_t scanned = 0;
  int subscribed = 0;
  auto deadline = PeerProcess::Clock::now() + std::chrono::seconds(60);
  while (PeerProcess::Clock::now() < deadline && static_cast<int>(handles.size()) < n) {
    auto lines = b.Lines();
    for (; scanned < lines.size(); ++scanned) {
      auto w = Words(lines[scanned].text);
      if (w.size() >= 2 && w[0] == "enter") {
        b.Send("subscribe " + w[1]);
        ++subscribed;
      } else if (w.size() == 3 && w[0] == "open" && w[2] == "0") {
        handles.push_back(w[1]);
        b.Send("watch " + w[1]);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // First frame of each stream, in ms since B's Connect (the helper's own clock).
  std::vector<long long> firsts;
  for (const std::string& h : handles) {
    auto w = Words(b.WaitPrefix("frame " + h + " ", 30000));
    if (w.size() == 5) firsts.push_back(atoll(w[3].c_str()));
  }
  if (!firsts.empty()) {
    r.firstFrameMs = *std::min_element(firsts.begin(), firsts.end());
    if (static_cast<int>(firsts.size()) == n) r.allFramesMs = *std::max_element(firsts.begin(), firsts.end());
  }
  // Idle CPU is measured by a second viewer that joins and subscribes to nothing.
  PeerProcess idle;
  idle.Start(peer, {gw.http_url(), std::to_string(room), "idle"});
  idle.Send("connect");
  idle.WaitPrefix("join ", 30000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long long i0 = CpuMs(idle), b0 = CpuMs(b);
  auto start = PeerProcess::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  long long i1 = CpuMs(idle), b1 = CpuMs(b);
  auto end = PeerProcess::Clock::now();
  long long frames = 0;
  for (const std::string& h : handles) frames += FramesBy(b, h, end) - FramesBy(b, h, start);
  if (!handles.empty()) r.fps = static_cast<double>(frames) / handles.size() / window_s;
  r.idleCpu = 100.0 * (i1 - i0) / (window_s * 1000.0);
  if (!handles.empty())
    r.cpuPerStream = (100.0 * (b1 - b0) / (window_s * 1000.0) - r.idleCpu) / static_cast<double>(handles.size());
  idle.Quit();
  b.Quit();
  for (auto& p : pubs) p->Quit();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int window_s = argc > 1 ? atoi(argv[1]) : 10;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {1, 4, 8};
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  std::string peer = std::string(TOVEL_BIN_DIR) + "/rtc_room_peer";

  tovel_test::JanusGateway gw;
  if (!gw.Start()) {
    fprintf(stderr, "gateway did not start\n%s\n", gw.LogTail().c_str());
    return 1;
  }
  double ref = ReferenceDecodeCpu(window_s);
  printf("reference: ffmpeg decoding one 640x480 30 fps VP8 stream: %.1f%% of a core\n",
         ref < 0 ? -1.0 : 100.0 * ref / window_s);
  printf("%-10s %16s %18s %14s %12s %12s\n", "publishers", "first frame ms", "all streams ms", "CPU %/stream",
         "idle CPU %", "fps/stream");
  long long room = 7000;
  for (int n : counts) {
    Result r = Run(gw, peer, n, room++, window_s);
    printf("%-10d %16lld %18lld %14.1f %12.1f %12.1f\n", r.publishers, r.firstFrameMs, r.allFramesMs, r.cpuPerStream,
           r.idleCpu, r.fps);
    fflush(stdout);
  }
  return 0;
}
