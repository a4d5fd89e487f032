// Video-room benchmark on a local gateway: with 1, 4 and 8 publishers in one room (each a
// room_peer process publishing the stand-in camera), a subscriber B connects and subscribes
// to every publisher. Measured: time from B's Connect to its first remote frame and to the
// first frame of every publisher, and B's CPU per subscribed stream (its process CPU time over
// a fixed window, less its idle CPU in the room before subscribing). Side by side, the
// reference: ffmpeg decoding the same amount of 640x480 VP8 video (one stream for the same
// window), which is the floor of what receiving a stream can cost.
//
// First, with one publisher: a viewer's subscription to first frame over each transport, step
// by step (TOVEL_BENCH_RUNS runs each, default 5), and the glass-to-glass delays through the
// gateway: the stand-in camera stamps each picture with its capture time, read back from the
// viewer's video manager; clicks in the publisher's stand-in microphone are timed in the
// viewer's stand-in speaker (both on the machine's steady clock).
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "../../tests/rtc/room/room_peer_process.h"
#include "room_bench_util.h"
#include "support/janus_gateway.h"

namespace {

using room_test::PeerProcess;

using room_bench::CreateRoom;
using room_bench::Post;
using room_bench::Words;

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
  }
  // A member publishes once it has joined: before that the room refuses it.
  for (auto& p : pubs) {
    if (p->WaitPrefix("join ", 30000).empty()) fprintf(stderr, "a publisher did not join\n");
    p->Send("publish");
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

long long MsBetween(PeerProcess::Clock::time_point a, PeerProcess::Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Median and the 10th and 90th percentiles of a sample ("-" when empty).
std::string Spread(std::vector<long long> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
  char buf[96];
  snprintf(buf, sizeof(buf), "%lld (%lld-%lld, n=%zu)", at(0.5), at(0.1), at(0.9), v.size());
  return buf;
}

const char* const kSteps[] = {"offer", "answer-applied", "ice-connected", "dtls-connected", "key-frame"};

// One viewer joins over `url`, subscribes to the publisher `pub_id` and reports, in ms, the
// time from Connect to its join being answered, then from the subscription to each step of
// the new connection and to the first rendered frame. Keeps the viewer running in `keep` when
// given (with the subscription's stream name in `handle`).
std::vector<long long> SubscribeSteps(const std::string& peer, const std::string& url, long long room,
                                      const std::string& pub_id, PeerProcess* keep, std::string* handle) {
  std::vector<long long> out;
  PeerProcess local;
  PeerProcess& b = keep ? *keep : local;
  b.Start(peer, {url, std::to_string(room), "viewer"});
  b.WaitPrefix("ready", 20000);
  // The program makes its device object at start-up, long before a class is entered: the
  // viewer gets the time that takes (DTLS certificate, media plugins) before it connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  b.Send("steps");
  auto connect_at = PeerProcess::Clock::now();
  b.Send("connect");
  int join = b.WaitFor([](const std::string& l) { return l.rfind("join ", 0) == 0; }, 30000);
  if (join < 0 || b.WaitPrefix("enter " + pub_id, 30000).empty()) return out;
  out.push_back(MsBetween(connect_at, b.At(join).at));
  size_t from = b.Count();
  auto subscribe_at = PeerProcess::Clock::now();
  b.Send("subscribe " + pub_id);
  std::string h;
  b.WaitFor(
      [&](const std::string& l) {
        auto w = Words(l);
        if (w.size() == 3 && w[0] == "open" && w[2] == "0") h = w[1];
        return !h.empty();
      },
      30000, from);
  if (h.empty()) return out;
  b.Send("watch " + h);
  int frame = b.WaitFor([&](const std::string& l) { return l.rfind("frame " + h + " ", 0) == 0; }, 30000, from);
  for (const char* step : kSteps) {
    int i = b.WaitFor([&](const std::string& l) { return l == std::string("step ") + step; }, 0, from);
    out.push_back(i < 0 ? -1 : MsBetween(subscribe_at, b.At(i).at));
  }
  out.push_back(frame < 0 ? -1 : MsBetween(subscribe_at, b.At(frame).at));
  if (handle) *handle = h;
  if (!keep) b.Quit();
  return out;
}

// Subscribe-to-first-frame per transport, step by step, then the delays from the publisher's
// camera and microphone to the viewer's screen and speaker.
void RunLatency(const tovel_test::JanusGateway& gw, const std::string& peer, long long room, int runs, int window_s) {
  if (!CreateRoom(gw.http_port(), room)) {
    fprintf(stderr, "room %lld not created\n", room);
    return;
  }
  PeerProcess a;
  a.Start(peer, {gw.http_url(), std::to_string(room), "pub"});
  a.Send("connect");
  auto jw = Words(a.WaitPrefix("join ", 30000));
  a.Send("publish");
  if (jw.size() != 3 || a.WaitPrefix("open " + jw[2] + " 0", 60000).empty()) {
    fprintf(stderr, "the publisher did not publish\n");
    return;
  }
  const std::string pub_id = jw[2];
  printf("\nsubscribe to first frame, one publisher, ms (median (10th-90th percentile, runs)):\n");
  PeerProcess viewer;
  std::string handle;
  for (const char* transport : {"HTTP", "WebSocket"}) {
    const bool ws = std::string(transport) == "WebSocket";
    std::vector<std::vector<long long>> columns(2 + sizeof(kSteps) / sizeof(kSteps[0]));
    for (int r = 0; r < runs; ++r) {
      const bool keep = ws && r == runs - 1;
      auto v = SubscribeSteps(peer, ws ? gw.ws_url() : gw.http_url(), room, pub_id, keep ? &viewer : nullptr,
                              keep ? &handle : nullptr);
      for (size_t i = 0; i < v.size() && i < columns.size(); ++i)
        if (v[i] >= 0) columns[i].push_back(v[i]);
    }
    printf("  %s\n", transport);
    printf("    %-34s %s\n", "Connect -> join answered", Spread(columns[0]).c_str());
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i)
      printf("    %-34s %s\n", ("subscribe -> " + std::string(kSteps[i])).c_str(), Spread(columns[i + 1]).c_str());
    printf("    %-34s %s\n", "subscribe -> first rendered frame", Spread(columns.back()).c_str());
    fflush(stdout);
  }
  if (handle.empty()) {
    fprintf(stderr, "no viewer for the glass-to-glass delays\n");
    return;
  }
  // Pictures: each rendered frame's stamp gives its capture time.
  size_t from = viewer.Count();
  viewer.Send("glass " + handle);
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  std::vector<long long> video;
  std::set<long long> seen;
  for (size_t i = from; i < viewer.Count(); ++i) {
    auto w = Words(viewer.At(i).text);
    if (w.size() == 3 && w[0] == "glass" && seen.insert(atoll(w[1].c_str())).second) video.push_back(atoll(w[2].c_str()));
  }
  // Sound: clicks in the publisher's microphone, found in the viewer's speaker.
  size_t a_from = a.Count(), b_from = viewer.Count();
  for (int i = 0; i < 20; ++i) {
    a.Send("click");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<long long> clicks, plays, audio;
  for (size_t i = a_from; i < a.Count(); ++i) {
    auto w = Words(a.At(i).text);
    if (w.size() == 2 && w[0] == "clicked") clicks.push_back(atoll(w[1].c_str()));
  }
  for (size_t i = b_from; i < viewer.Count(); ++i) {
    auto w = Words(viewer.At(i).text);
    if (w.size() == 2 && w[0] == "played") plays.push_back(atoll(w[1].c_str()));
  }
  for (long long c : clicks)
    for (long long p : plays)
      if (p >= c && p - c < 280) {
        audio.push_back(p - c);
        break;
      }
  printf("\nglass to glass through the gateway (WebSocket viewer), ms (median (10th-90th percentile, n)):\n");
  printf("  %-34s %s\n", "camera capture -> far render", Spread(video).c_str());
  printf("  %-34s %s  (%zu clicks, %zu heard)\n", "microphone push -> far playout", Spread(audio).c_str(),
         clicks.size(), audio.size());
  fflush(stdout);
  viewer.Quit();
  a.Quit();
}

}  // namespace

int main(int argc, char** argv) {
  int window_s = argc > 1 ? atoi(argv[1]) : 10;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {1, 4, 8};
  const char* runs_env = getenv("TOVEL_BENCH_RUNS");
  const int runs = runs_env && atoi(runs_env) > 0 ? atoi(runs_env) : 5;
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
  RunLatency(gw, peer, room++, runs, window_s);
  printf("\n");
  for (int n : counts) {
    Result r = Run(gw, peer, n, room++, window_s);
    printf("%-10d %16lld %18lld %14.1f %12.1f %12.1f\n", r.publishers, r.firstFrameMs, r.allFramesMs, r.cpuPerStream,
           r.idleCpu, r.fps);
    fflush(stdout);
  }
  return 0;
}
