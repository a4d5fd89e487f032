// CPU of the program's main window when nothing happens, measured as the CPU time of
// the process and all its descendants (the browser's processes) over a fixed window
// of time, one run after the other:
//   - the main window of tovel.shell started alone (no class entered),
//   - the demo class of scripts/run.sh on a local gateway (with the gateway fixture):
//     a second member publishes its stand-in camera, the class publishes and receives
//     it; beside it the same media work alone, in the headless member program
//     (publishing and subscribed to the same member),
//   - the reference: a window of the same layout and size from the same window layer,
//     painted once and then only pumping its messages (nothing drawn).
// Each row also gives the proportional set size (PSS) of the process tree at the end.
// Run it on an X display (xvfb-run -a -s "-screen 0 1280x800x24" ...).
//
//   shell_idle_bench [seconds per measurement, default 30]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duilib/UIlib.h"

#ifdef TOVEL_BENCH_GATEWAY
#include "../../tests/rtc/room/room_peer_process.h"
#include "support/janus_gateway.h"
#endif

namespace {

// User plus system CPU seconds of a process (all its threads).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 13) return -1;
  // After the name: state is field 3 of the line, utime 14 and stime 15.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process and all its descendants.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 4 >= text.size()) continue;
    std::istringstream fields(text.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, pp] : parent)
      if (pp == tree[i]) tree.push_back(pid);
  return tree;
}

std::map<pid_t, double> TreeCpu(pid_t root) {
  std::map<pid_t, double> cpu;
  for (pid_t pid : ProcessTree(root)) {
    double c = CpuSeconds(pid);
    if (c >= 0) cpu[pid] = c;
  }
  return cpu;
}

// Proportional set size of the tree in MB (shared pages split among their users).
double TreePssMb(pid_t root) {
  double kib = 0;
  for (pid_t pid : ProcessTree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) kib += std::stod(line.substr(4));
  }
  return kib / 1024;
}

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& log) {
    pid_ = fork();
    if (pid_ != 0) return;
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Usage {
  double percent = -1;  // of one core, the whole process tree
  double pss_mb = 0;
  int processes = 0;
};

// Waits until `ready` holds (at most `limit` seconds), settles, then measures the
// process tree of `pid`: a process that starts meanwhile counts from zero.
Usage MeasureTree(pid_t pid, const std::function<bool()>& running, int seconds, const std::function<bool()>& ready,
                  int limit = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  while (!ready() && running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Usage usage;
  if (!running()) return usage;
  std::map<pid_t, double> start = TreeCpu(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::map<pid_t, double> end = TreeCpu(pid);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double used = 0;
  for (const auto& [p, c] : end) {
    auto it = start.find(p);
    used += c - (it == start.end() ? 0 : it->second);
  }
  usage.pss_mb = TreePssMb(pid);
  usage.processes = static_cast<int>(end.size());
  if (running()) usage.percent = 100.0 * used / wall;
  return usage;
}

Usage MeasureCpuPercent(Child& child, int seconds, const std::function<bool()>& ready, int limit = 60) {
  return MeasureTree(child.pid(), [&] { return child.Running(); }, seconds, ready, limit);
}

// The reference window: the main window's layout, maximised, painted by the window
// layer when it changes, with no engine frame loop.
class ReferenceWindow : public DuiLib::WindowImplBase {
 protected:
  const char* GetWindowClassName() const override { return "tovel_bench"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "admin_room.xml"; }
};

int RunReference() {
  DuiLib::SetLogSink([](int, const std::string&) {});  // classes of the program's own controls are unknown here
  DuiLib::CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
  DuiLib::CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin/");
  ReferenceWindow window;
  if (!window.CreateDuiWindow(nullptr, "reference", 0x10CF0000u, 0)) return 1;
  window.ShowWindow(true);
  DuiLib::ShowWindow(window.GetHWND(), DuiLib::SW_SHOWMAXIMIZED);
  for (;;) DuiLib::WaitAndPumpMessages(1000);
}

struct Home {
  std::string path;
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovel-bench-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : std::string();
    mkdir((path + "/run").c_str(), 0700);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", path}, {"XDG_DATA_HOME", path + "/data"}, {"XDG_CONFIG_HOME", path + "/config"},
            {"XDG_RUNTIME_DIR", path + "/run"}, {"LANG", "en_US.UTF-8"}};
  }
  std::string Log() const { return path + "/data/tovel.shell/log/tovel_0"; }
};

void Report(const char* what, const Usage& u) {
  if (u.percent < 0)
    printf("| %-62s | %s | | |\n", what, "failed (see the log)");
  else
    printf("| %-62s | %7.2f %% | %3d | %7.0f MB |\n", what, u.percent, u.processes, u.pss_mb);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--reference") == 0) return RunReference();
  const char* display = getenv("DISPLAY");
  if (!display || !*display) {
    fprintf(stderr, "no X display: run under xvfb-run -a -s \"-screen 0 1280x800x24\"\n");
    return 1;
  }
  int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  const std::string program = std::string(TOVEL_BIN_DIR) + "/tovel.shell";
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("CPU of one core over %d s (user + system time of the process and its descendants / wall time),\n"
         "display %s, load average %.1f %.1f %.1f at the start (shared machine)\n\n",
         seconds, display, load[0], load[1], load[2]);
  printf("| %-62s | %9s | %3s | %10s |\n|---|---|---|---|\n", "window", "CPU", "processes", "tree PSS");
  fflush(stdout);  // before the children inherit the buffer

  {
    Home home;
    Child reference("/proc/self/exe", {"--reference"}, home.Env(), home.path + "/reference.log");
    Report("reference: same layout, window layer only, nothing drawn", MeasureCpuPercent(reference, seconds, [] {
             return true;
           }));
  }
  {
    Home home;
    Child shell(program, {"--CliMode=teacher"}, home.Env(), home.path + "/program.log");
    std::string log = home.Log();
    Report("tovel.shell main window, idle", MeasureCpuPercent(shell, seconds, [&] {
             return ReadText(log).find("applicationDidFinishLaunching") != std::string::npos;
           }));
  }
#ifdef TOVEL_BENCH_GATEWAY
  {
    tovel_test::JanusGateway gateway;
    if (!gateway.Start()) {
      fprintf(stderr, "the gateway did not start:\n%s\n", gateway.LogTail().c_str());
      return 1;
    }
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    // The second member of the class, as scripts/run.sh starts it: publishing.
    const std::string peer = std::string(TOVEL_BIN_DIR) + "/rtc_room_peer";
    auto joined = [](const std::string& line) { return line.rfind("join ", 0) == 0; };
    double entry_ms = -1;
    room_test::PeerProcess member;
    const auto connect_sent = room_test::PeerProcess::Clock::now();
    if (!member.Start(peer, {gateway.http_url(), "1234", "member"}) || !member.Send("connect") ||
        member.WaitFor(joined, 30000) < 0 || !member.Send("publish")) {
      fprintf(stderr, "the second member did not join\n");
      return 1;
    }
    double member_ms = -1;
    for (const auto& l : member.Lines())
      if (joined(l.text)) member_ms = std::chrono::duration<double, std::milli>(l.at - connect_sent).count();
    std::string member_id;
    for (const auto& l : member.Lines())
      if (joined(l.text)) member_id = l.text.substr(l.text.rfind(' ') + 1);
    {
      Home home;
      std::ofstream(home.path + "/config.ini")
          << "[App]\nScriptFile=" << TOVEL_SOURCE_DIR << "/scripts/demo/class.lua\n";
      auto env = home.Env();
      env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
      env["TOVEL_ENTER_ROOM"] = "1";
      Child shell(program, {"--CliMode=teacher", "--config=" + home.path + "/config.ini"}, env,
                  home.path + "/program.log");
      std::string log = home.Log();
      // The entry script's connect (its first line is logged right before it) to the
      // joined class, seen in the log every 5 ms; a fresh home: the first entry.
      using Clock = std::chrono::steady_clock;
      Clock::time_point connecting{}, joined_at{};
      const auto give_up = Clock::now() + std::chrono::seconds(60);
      while (shell.Running() && Clock::now() < give_up) {
        std::string text = ReadText(log);
        if (connecting == Clock::time_point{} && text.find("demo: mode") != std::string::npos)
          connecting = Clock::now();
        if (text.find("demo: joined class") != std::string::npos) {
          joined_at = Clock::now();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (connecting != Clock::time_point{} && joined_at != Clock::time_point{})
        entry_ms = std::chrono::duration<double, std::milli>(joined_at - connecting).count();
      Report("tovel.shell demo class (publishing, receiving the member)", MeasureCpuPercent(shell, seconds, [&] {
               return ReadText(log).find("demo: showing 2 video(s)") != std::string::npos;
             }, 90));
    }
    // The same media work alone: the headless member program publishing and
    // subscribed to the member.
    room_test::PeerProcess alone;
    if (!alone.Start(peer, {gateway.http_url(), "1234", "alone"}) || !alone.Send("connect") ||
        alone.WaitFor(joined, 30000) < 0 || !alone.Send("publish") || !alone.Send("subscribe " + member_id)) {
      fprintf(stderr, "the headless member did not join\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // connected and receiving, as the class above
    Report("reference: the same media work in the headless member program",
           MeasureTree(alone.pid(), [&] { return alone.pid() > 0 && kill(alone.pid(), 0) == 0; }, seconds,
                       [] { return true; }, 60));
    alone.Quit();
    member.Quit();
    printf("\nConnect to joined class: tovel.shell's first entry (fresh home) %.0f ms; the headless member "
           "program, process start included, %.0f ms\n",
           entry_ms, member_ms);
  }
#else
  printf("| %-58s | %9s |\n", "demo class", "not built (needs -DTOVEL_TESTS=ON)");
#endif
  return 0;
}
