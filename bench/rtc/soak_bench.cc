// A long class on a local gateway: M members (room_peer processes) each publish the stand-in
// camera and microphone and subscribe to every other member, for N minutes. Every sample
// period the benchmark reads each member's resident memory, open fds and threads from /proc
// and asks it for its heap in use (what the allocator handed out and did not get back); the
// memory figures are the least of a few readings, as pictures in flight come and go. At the
// end it gives each member's growth per minute after the warm-up (least squares over the
// samples), for the first and second half of that time apart too, so a cache that fills and
// stops shows as a second half near zero, and a leak as two equal halves.
//
//   rtc_soak_bench [minutes, default 30] [members, default 5] [warm-up minutes, default 5]
//                  [sample seconds, default 30]
// TOVEL_SOAK_WRAP="<program> <args>" runs the last member under that program (a profiler);
// TOVEL_SOAK_PEER=<path> runs another build's member program.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

// A field of /proc/<pid>/status ("VmRSS", "Threads"), -1 when absent.
long long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0) return atoll(line.c_str() + field.size() + 1);
  return -1;
}

int OpenFds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = -1;
  in >> l;
  return l;
}

// The member's allocator in kB: in use, freed but kept in its arenas, mapped on its own
// (large blocks); -1 when it does not answer (a member of an older build gives no more than
// the first).
struct HeapKb {
  long long inUse = -1, freeHeld = -1, mapped = -1;
};
HeapKb ReadHeap(PeerProcess& p) {
  size_t from = p.Count();
  p.Send("heap");
  auto w = Words(p.WaitPrefix("heap ", 10000, from));
  HeapKb h;
  if (w.size() >= 3) h.inUse = atoll(w[1].c_str()) / 1024;
  if (w.size() >= 5) {
    h.freeHeld = atoll(w[3].c_str()) / 1024;
    h.mapped = atoll(w[4].c_str()) / 1024;
  }
  return h;
}

// The highest frame count the member reported over all its streams so far.
long long FramesSeen(PeerProcess& p) {
  long long total = 0;
  std::vector<std::pair<std::string, long long>> last;
  for (const auto& l : p.Lines()) {
    auto w = Words(l.text);
    if (w.size() != 5 || w[0] != "frame") continue;
    bool found = false;
    for (auto& e : last)
      if (e.first == w[1]) {
        e.second = atoll(w[4].c_str());
        found = true;
      }
    if (!found) last.emplace_back(w[1], atoll(w[4].c_str()));
  }
  for (const auto& e : last) total += e.second;
  return total;
}

constexpr int kReadings = 5;  // per member and sample

struct Sample {
  double minute;
  long long rssKb, heapKb, freeKb, mappedKb;
};

// Least-squares slope in kB per minute of the samples from minute `from` to `to`.
double Slope(const std::vector<Sample>& s, double from, double to, long long Sample::*field) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Sample& x : s) {
    if (x.minute < from || x.minute > to || x.*field < 0) continue;
    n += 1;
    sx += x.minute;
    sy += static_cast<double>(x.*field);
    sxx += x.minute * x.minute;
    sxy += x.minute * static_cast<double>(x.*field);
  }
  double d = n * sxx - sx * sx;
  return n < 3 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? atof(argv[1]) : 30;
  const int members = argc > 2 ? atoi(argv[2]) : 5;
  const double warmup = argc > 3 ? atof(argv[3]) : 5;
  const int period_s = argc > 4 ? atoi(argv[4]) : 30;
  if (minutes <= 0 || members < 2 || warmup < 0 || warmup >= minutes || period_s <= 0) {
    fprintf(stderr, "usage: %s [minutes] [members >= 2] [warm-up minutes < minutes] [sample seconds]\n", argv[0]);
    return 2;
  }
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  // Another build's member program, to set two builds side by side under one machine load.
  const std::string peer = getenv("TOVEL_SOAK_PEER") ? getenv("TOVEL_SOAK_PEER") : std::string(TOVEL_BIN_DIR) + "/rtc_room_peer";

  tovel_test::JanusGatewayOptions options;
  options.debug_level = 3;  // a long run would otherwise write a large gateway log
  tovel_test::JanusGateway gw(options);
  if (!gw.Start()) {
    fprintf(stderr, "gateway did not start\n%s\n", gw.LogTail().c_str());
    return 1;
  }
  const long long room = 7300;
  if (!CreateRoom(gw.http_port(), room)) {
    fprintf(stderr, "room not created\n");
    return 1;
  }
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < members; ++i) {
    peers.emplace_back(new PeerProcess());
    PeerProcess& p = *peers.back();
    std::vector<std::string> args{gw.http_url(), std::to_string(room), "m" + std::to_string(i)};
    std::string program = peer;
    // The last member can run under a memory profiler ("heaptrack -o /tmp/m"): its figures
    // then include the profiler's.
    if (i == members - 1 && getenv("TOVEL_SOAK_WRAP")) {
      auto wrap = Words(getenv("TOVEL_SOAK_WRAP"));
      if (!wrap.empty()) {
        args.insert(args.begin(), peer);
        args.insert(args.begin(), wrap.begin() + 1, wrap.end());
        program = wrap[0];
      }
    }
    if (!p.Start(program, args)) {
      fprintf(stderr, "member %d did not start\n", i);
      return 1;
    }
    p.Send("connect");
    // Publishing needs the session: it is refused until the member has joined.
    if (p.WaitPrefix("join ", 30000).empty()) {
      fprintf(stderr, "member %d did not join\n", i);
      return 1;
    }
    p.Send("publish");
  }
  // Each member subscribes to every member that enters and watches what opens.
  std::vector<size_t> scanned(members, 0);
  std::vector<int> streams(members, 0);
  auto follow = [&] {
    for (int i = 0; i < members; ++i) {
      PeerProcess& p = *peers[i];
      auto lines = p.Lines();
      for (; scanned[i] < lines.size(); ++scanned[i]) {
        auto w = Words(lines[scanned[i]].text);
        if (w.size() >= 2 && w[0] == "enter") {
          p.Send("subscribe " + w[1]);
        } else if (w.size() == 3 && w[0] == "open" && w[2] == "0") {
          p.Send("watch " + w[1]);
          ++streams[i];
        }
      }
    }
  };
  auto setupUntil = PeerProcess::Clock::now() + std::chrono::seconds(90);
  while (PeerProcess::Clock::now() < setupUntil) {
    follow();
    bool all = true;
    for (int i = 0; i < members; ++i) all = all && streams[i] >= members;  // its own + the others
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  printf("class of %d members, %.1f min, warm-up %.1f min, a sample every %d s\n", members, minutes, warmup,
         period_s);
  printf("streams open per member (own + subscribed):");
  for (int i = 0; i < members; ++i) printf(" %d", streams[i]);
  printf("\n\n%6s %6s", "min", "load");
  for (int i = 0; i < members; ++i) printf("  m%d rss/heap/free/mapped kB fds thr frames", i);
  printf("\n");
  fflush(stdout);

  std::vector<std::vector<Sample>> samples(members);
  std::vector<double> loads;
  const auto start = PeerProcess::Clock::now();
  for (int k = 0;; ++k) {
    const auto at = start + std::chrono::seconds(static_cast<long long>(k) * period_s);
    while (PeerProcess::Clock::now() < at) {
      follow();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double minute = k * period_s / 60.0;
    const double load = LoadAverage();
    loads.push_back(load);
    printf("%6.1f %6.1f", minute, load);
    for (int i = 0; i < members; ++i) {
      PeerProcess& p = *peers[i];
      // Decoded 640x480 pictures (450 kB each) come and go many times a second: one reading
      // holds one more or less at random. The least of a few readings 0.1 s apart leaves the
      // memory that stays.
      long long rss = -1;
      HeapKb heap;
      for (int r = 0; r < kReadings; ++r) {
        if (r) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long rr = StatusField(p.pid(), "VmRSS");
        const HeapKb hr = ReadHeap(p);
        if (rr >= 0 && (rss < 0 || rr < rss)) rss = rr;
        if (hr.inUse >= 0 && (heap.inUse < 0 || hr.inUse < heap.inUse)) heap = hr;
      }
      samples[i].push_back({minute, rss, heap.inUse, heap.freeHeld, heap.mapped});
      printf("  %7lld/%7lld/%6lld/%6lld %3d %3lld %6lld", rss, heap.inUse, heap.freeHeld, heap.mapped,
             OpenFds(p.pid()), StatusField(p.pid(), "Threads"), FramesSeen(p));
    }
    printf("\n");
    fflush(stdout);
    if (minute >= minutes) break;
  }

  const double mid = (warmup + minutes) / 2;
  double lmin = 1e9, lmax = 0;
  for (double l : loads) lmin = std::min(lmin, l), lmax = std::max(lmax, l);
  printf("\ngrowth after the warm-up, kB per minute (least squares), load average %.1f to %.1f:\n", lmin, lmax);
  printf("%-8s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "member", "rss", "rss 1st", "rss 2nd", "heap",
         "heap 1st", "heap 2nd", "free 1st", "free 2nd", "mapped 2nd");
  for (int i = 0; i < members; ++i) {
    const auto& s = samples[i];
    printf("m%-7d %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", i,
           Slope(s, warmup, minutes, &Sample::rssKb), Slope(s, warmup, mid, &Sample::rssKb),
           Slope(s, mid, minutes, &Sample::rssKb), Slope(s, warmup, minutes, &Sample::heapKb),
           Slope(s, warmup, mid, &Sample::heapKb), Slope(s, mid, minutes, &Sample::heapKb),
           Slope(s, warmup, mid, &Sample::freeKb), Slope(s, mid, minutes, &Sample::freeKb),
           Slope(s, mid, minutes, &Sample::mappedKb));
  }
  fflush(stdout);
  for (auto& p : peers) p->Quit();
  return 0;
}
