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
// Each row also gives the proportional set size (PSS) of the process tree at the end,
// plain and as if the tree's browser were the only one on the machine (run as root for
// the latter: it reads the page frames), and the idle and class rows where it is, per process.
// Before them, the time from connect to joined class of the demo class's first entry beside
// the headless member program's, each in a home folder of its own: a new one (the media
// framework builds its plugin registry there during the run) and one an earlier run of the
// same program used (the registry is there), several rounds.
// Run it on an X display (xvfb-run -a -s "-screen 0 1280x800x24" ...).
//
//   shell_idle_bench [seconds per measurement, default 30]
//                    [rounds of connect timings, default 3 | idle: the windows only, no class]
// TOVEL_BENCH_KEEP_LOGS=<folder> keeps the program's log of each timed class entry there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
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

// Memory of one process, from /proc/<pid>/smaps.
struct ProcessMemory {
  pid_t pid = 0;
  std::string kind;      // the program, the browser, a browser utility (its service) or a renderer
  double pss_kib = 0;    // proportional set size: shared pages split among all their users
  double anon_kib = 0;   // of it, anonymous memory (heap, stacks, JIT): the process's own
  double solo_kib = 0;   // PSS less the pages of the browser's files (counted per tree below)
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ProcessKind(pid_t pid, pid_t root) {
  if (pid == root) return "program";
  std::string cmd = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  auto value = [&cmd](const std::string& key) {
    size_t at = cmd.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return cmd.substr(at, cmd.find(' ', at) - at);
  };
  std::string type = value("--type=");
  if (type.empty()) return "browser";
  if (type == "utility") return "utility " + value("--utility-sub-type=");
  return cmd.find("--top-chrome-webui") != std::string::npos ? type + " (browser's own WebUI)" : type;
}

// Resident page frames of the given address range (needs root: without it the frame
// numbers read as zero and nothing is added).
void AddFrames(int pagemap, uint64_t start, uint64_t end, std::set<uint64_t>* frames) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries((end - start) / page);
  ssize_t got = pread(pagemap, entries.data(), entries.size() * sizeof(uint64_t),
                      static_cast<off_t>(start / page * sizeof(uint64_t)));
  for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof(uint64_t)); ++i) {
    uint64_t frame = entries[static_cast<size_t>(i)] & ((uint64_t{1} << 55) - 1);
    if ((entries[static_cast<size_t>(i)] >> 63) && frame) frames->insert(frame);
  }
}

struct TreeMemory {
  std::vector<ProcessMemory> processes;
  double pss_mb = 0;  // MiB, as all figures here
  // The tree's PSS as if no other process on the machine ran the same browser: the
  // pages of the browser's own files (its executable and data) counted once each,
  // fully. Other engineers' browsers share those pages and shrink the plain PSS by
  // tens of MB, and by how much depends on what else runs.
  double solo_mb = 0;
  double browser_files_mb = 0;  // the browser's files' resident pages, each once
};

TreeMemory MeasureMemory(pid_t root) {
  TreeMemory tree;
  std::set<uint64_t> browser_frames;
  bool frames_known = true;
  for (pid_t pid : ProcessTree(root)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    ProcessMemory m;
    m.pid = pid;
    m.kind = ProcessKind(pid, root);
    std::string browser_folder;
    if (pid != root) {
      std::error_code ec;
      browser_folder = std::filesystem::read_symlink(proc + "/exe", ec).parent_path().string();
      if (ec) browser_folder.clear();
    }
    int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    std::ifstream in(proc + "/smaps");
    bool browser_file = false;
    uint64_t start = 0, end = 0;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
        // "start-end perms offset dev inode path"
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        size_t dash = range.find('-');
        start = std::stoull(range.substr(0, dash), nullptr, 16);
        end = std::stoull(range.substr(dash + 1), nullptr, 16);
        browser_file = !browser_folder.empty() && path.rfind(browser_folder + "/", 0) == 0;
        if (browser_file) {
          if (pagemap >= 0) AddFrames(pagemap, start, end, &browser_frames);
          else frames_known = false;
        }
      } else if (line.rfind("Pss:", 0) == 0) {
        double kib = std::stod(line.substr(4));
        m.pss_kib += kib;
        if (!browser_file) m.solo_kib += kib;
      }
    }
    if (pagemap >= 0) close(pagemap);
    std::ifstream rollup(proc + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss_Anon:", 0) == 0) m.anon_kib = std::stod(line.substr(9));
    if (m.pss_kib <= 0) continue;  // gone meanwhile
    tree.processes.push_back(m);
    tree.pss_mb += m.pss_kib / 1024;
    tree.solo_mb += m.solo_kib / 1024;
  }
  if (!frames_known || browser_frames.empty()) {
    tree.solo_mb = -1;
  } else {
    tree.browser_files_mb =
        static_cast<double>(browser_frames.size()) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
    tree.solo_mb += tree.browser_files_mb;
  }
  return tree;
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

struct Usage {
  double percent = -1;  // of one core, the whole process tree
  TreeMemory memory;
  int processes = 0;
};

// Waits until `ready` holds (at most `limit` seconds), settles, then measures the
// process tree of `pid`: a process that starts meanwhile counts from zero. With `quiet`
// it first waits (at most `limit` seconds more) for kQuietSeconds seconds in a row in each
// of which the tree takes less than that per cent of one core: on a loaded machine the
// browser may still be starting and loading its page well after the program said it was
// ready, and one quiet second between its bursts is no sign that it has settled.
constexpr int kQuietSeconds = 5;

Usage MeasureTree(pid_t pid, const std::function<bool()>& running, int seconds, const std::function<bool()>& ready,
                  int limit = 60, double quiet = -1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  while (!ready() && running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  int quiet_run = 0;
  while (quiet > 0 && quiet_run < kQuietSeconds && running() && std::chrono::steady_clock::now() < deadline) {
    std::map<pid_t, double> before = TreeCpu(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double used = 0;
    for (const auto& [p, c] : TreeCpu(pid)) {
      auto it = before.find(p);
      used += c - (it == before.end() ? 0 : it->second);
    }
    quiet_run = used * 100 < quiet ? quiet_run + 1 : 0;
  }
  if (quiet > 0 && quiet_run < kQuietSeconds && running())
    std::fprintf(stderr, "the tree was not quiet for %d s in a row within %d s; measured anyway\n", kQuietSeconds,
                 limit);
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
  usage.memory = MeasureMemory(pid);
  usage.processes = static_cast<int>(end.size());
  if (running()) usage.percent = 100.0 * used / wall;
  return usage;
}

Usage MeasureCpuPercent(Child& child, int seconds, const std::function<bool()>& ready, int limit = 60,
                        double quiet = -1) {
  return MeasureTree(child.pid(), [&] { return child.Running(); }, seconds, ready, limit, quiet);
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
  // The cache folder too: the media framework's plugin registry lives there, and one
  // shared with other runs would hide its first build.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", path},
            {"XDG_DATA_HOME", path + "/data"},
            {"XDG_CONFIG_HOME", path + "/config"},
            {"XDG_CACHE_HOME", path + "/cache"},
            {"XDG_RUNTIME_DIR", path + "/run"},
            {"LANG", "en_US.UTF-8"}};
  }
  std::string Log() const { return path + "/data/tovel.shell/log/tovel_0"; }
};

#ifdef TOVEL_BENCH_GATEWAY
// Milliseconds since midnight of the first log line holding `what` (the log's own clock,
// "[MM-DD hh:mm:ss.mmm]"); -1 when there is none.
double LogLineMs(const std::string& log, const std::string& what) {
  size_t at = log.find(what);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  int month, day, h, m, sec, ms;
  if (sscanf(log.c_str() + line, "[%d-%d %d:%d:%d.%d]", &month, &day, &h, &m, &sec, &ms) != 6) return -1;
  return ((h * 60.0 + m) * 60 + sec) * 1000 + ms;
}

std::map<std::string, std::string> ClassEnv(const Home& home, const std::string& gateway_url) {
  std::ofstream(home.path + "/config.ini") << "[App]\nScriptFile=" << TOVEL_SOURCE_DIR << "/scripts/demo/class.lua\n";
  auto env = home.Env();
  env["TOVEL_DEMO_GATEWAY"] = gateway_url;
  return env;
}

std::vector<std::string> ClassArgs(const Home& home) {
  return {"--CliMode=teacher", "--config=" + home.path + "/config.ini"};
}

// The program's first class entry in `home`: its entry script's connect (its first line
// is logged right before it) to the joined class, by the log's clock; -1 on failure.
double ShellEntryMs(const std::string& program, const Home& home, const std::string& gateway_url) {
  auto env = ClassEnv(home, gateway_url);
  env["TOVEL_ENTER_ROOM"] = "1";
  Child shell(program, ClassArgs(home), env, home.path + "/program.log");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shell.Running() && std::chrono::steady_clock::now() < give_up) {
    std::string log = ReadText(home.Log());
    double joined = LogLineMs(log, "demo: joined class");
    if (joined >= 0) {
      // TOVEL_BENCH_KEEP_LOGS: a folder that keeps the log of every timed entry.
      if (const char* keep = getenv("TOVEL_BENCH_KEEP_LOGS")) {
        static int kept = 0;
        std::ofstream(std::string(keep) + "/entry-" + std::to_string(++kept) + ".log") << log;
      }
      double connecting = LogLineMs(log, "demo: mode");
      if (connecting < 0) return -1;
      return joined >= connecting ? joined - connecting : joined + 86400000 - connecting;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A run of the program in `home` that stays in the lobby until the media framework is
// ready, as a user's earlier start did.
bool PrimeShellHome(const std::string& program, const Home& home, const std::string& gateway_url) {
  Child shell(program, ClassArgs(home), ClassEnv(home, gateway_url), home.path + "/prime.log");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shell.Running() && std::chrono::steady_clock::now() < give_up) {
    if (ReadText(home.Log()).find("media framework loaded") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> PeerEnv(const Home& home) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& [k, v] : home.Env()) env.emplace_back(k, v);
  return env;
}

bool Joined(const std::string& line) { return line.rfind("join ", 0) == 0; }

// The headless member program in `home`, from its process start (it makes its device object
// before it connects, as the program does on entering a class) to joined; -1 on failure.
double MemberEntryMs(const std::string& peer, const Home& home, const std::string& gateway_url) {
  room_test::PeerProcess member;
  const auto started = room_test::PeerProcess::Clock::now();
  if (!member.Start(peer, {gateway_url, "1234", "timed"}, PeerEnv(home)) || !member.Send("connect")) return -1;
  int i = member.WaitFor(Joined, 60000);
  double ms = i < 0 ? -1 : std::chrono::duration<double, std::milli>(member.At(i).at - started).count();
  member.Quit();
  return ms;
}

bool PrimeMemberHome(const std::string& peer, const Home& home, const std::string& gateway_url) {
  room_test::PeerProcess member;
  if (!member.Start(peer, {gateway_url, "1234", "prime"}, PeerEnv(home))) return false;
  bool ready = member.WaitFor([](const std::string& l) { return l == "ready"; }, 60000) >= 0;
  return member.Quit() == 0 && ready;
}

void ReportTimes(const char* what, const std::vector<double>& ms) {
  printf("| %-62s |", what);
  for (double v : ms) v < 0 ? printf(" failed |") : printf(" %5.0f |", v);
  printf("\n");
  fflush(stdout);
}
#endif

void Report(const char* what, const Usage& u) {
  if (u.percent < 0) {
    printf("| %-62s | %s | | | |\n", what, "failed (see the log)");
  } else {
    char solo[32] = "-";
    if (u.memory.solo_mb >= 0) snprintf(solo, sizeof(solo), "%.0f MiB", u.memory.solo_mb);
    printf("| %-62s | %7.2f %% | %3d | %7.0f MiB | %s |\n", what, u.percent, u.processes, u.memory.pss_mb, solo);
  }
  fflush(stdout);
}

// Where the memory of a row is: one line per process, printed after the table.
std::vector<std::string> g_breakdowns;

void KeepBreakdown(const char* what, const Usage& u) {
  if (u.percent < 0) return;
  std::string text = std::string(what) + ": PSS (of it anonymous) per process, MiB\n";
  for (const ProcessMemory& m : u.memory.processes) {
    char line[160];
    snprintf(line, sizeof(line), "  %-52s %7.1f (%6.1f)\n", m.kind.substr(0, 52).c_str(), m.pss_kib / 1024,
             m.anon_kib / 1024);
    text += line;
  }
  if (u.memory.solo_mb >= 0) {
    char line[200];
    snprintf(line, sizeof(line),
             "  the browser's files (executable, data), each page counted once and fully: %.1f MiB\n"
             "  the tree's other memory (PSS): %.1f MiB\n",
             u.memory.browser_files_mb, u.memory.solo_mb - u.memory.browser_files_mb);
    text += line;
  }
  g_breakdowns.push_back(text);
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
  const bool windows_only = argc > 2 && strcmp(argv[2], "idle") == 0;
  int rounds = argc > 2 && !windows_only ? std::max(1, atoi(argv[2])) : 3;
  const std::string program = std::string(TOVEL_BIN_DIR) + "/tovel.shell";
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("CPU of one core over %d s (user + system time of the process and its descendants / wall time),\n"
         "display %s, load average %.1f %.1f %.1f at the start (shared machine)\n\n",
         seconds, display, load[0], load[1], load[2]);
  printf("| %-62s | %9s | %3s | %10s | %s |\n|---|---|---|---|---|\n", "window", "CPU", "processes", "tree PSS",
         "tree PSS, its browser alone on the machine");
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
    const char* row = "tovel.shell main window, idle";
    Usage idle = MeasureCpuPercent(shell, seconds, [&] {
      return ReadText(log).find("applicationDidFinishLaunching") != std::string::npos;
    }, 60, 10);
    Report(row, idle);
    KeepBreakdown(row, idle);
  }
#ifdef TOVEL_BENCH_GATEWAY
  if (!windows_only) {
    tovel_test::JanusGateway gateway;
    if (!gateway.Start()) {
      fprintf(stderr, "the gateway did not start:\n%s\n", gateway.LogTail().c_str());
      return 1;
    }
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    const std::string peer_program = std::string(TOVEL_BIN_DIR) + "/rtc_room_peer";
    // Connect to joined class, each side in a home folder of its own, new or used before.
    std::vector<double> shell_new, member_new, shell_used, member_used;
    for (int r = 0; r < rounds; ++r) {
      {
        Home shell_home, member_home;
        shell_new.push_back(ShellEntryMs(program, shell_home, gateway.http_url()));
        member_new.push_back(MemberEntryMs(peer_program, member_home, gateway.http_url()));
      }
      {
        Home shell_home, member_home;
        bool primed = PrimeShellHome(program, shell_home, gateway.http_url()) &&
                      PrimeMemberHome(peer_program, member_home, gateway.http_url());
        shell_used.push_back(primed ? ShellEntryMs(program, shell_home, gateway.http_url()) : -1);
        member_used.push_back(primed ? MemberEntryMs(peer_program, member_home, gateway.http_url()) : -1);
      }
    }
    // The second member of the class, as scripts/run.sh starts it: publishing.
    room_test::PeerProcess member;
    if (!member.Start(peer_program, {gateway.http_url(), "1234", "member"}) || !member.Send("connect") ||
        member.WaitFor(Joined, 30000) < 0 || !member.Send("publish")) {
      fprintf(stderr, "the second member did not join\n");
      return 1;
    }
    std::string member_id;
    for (const auto& l : member.Lines())
      if (Joined(l.text)) member_id = l.text.substr(l.text.rfind(' ') + 1);
    {
      Home home;
      auto env = ClassEnv(home, gateway.http_url());
      env["TOVEL_ENTER_ROOM"] = "1";
      Child shell(program, ClassArgs(home), env, home.path + "/program.log");
      std::string log = home.Log();
      const char* row = "tovel.shell demo class (publishing, receiving the member)";
      Usage demo = MeasureCpuPercent(shell, seconds, [&] {
        return ReadText(log).find("demo: showing 2 video(s)") != std::string::npos;
      }, 90);
      Report(row, demo);
      KeepBreakdown(row, demo);
    }
    // The same media work alone: the headless member program publishing and
    // subscribed to the member.
    room_test::PeerProcess alone;
    if (!alone.Start(peer_program, {gateway.http_url(), "1234", "alone"}) || !alone.Send("connect") ||
        alone.WaitFor(Joined, 30000) < 0 || !alone.Send("publish") || !alone.Send("subscribe " + member_id)) {
      fprintf(stderr, "the headless member did not join\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));  // connected and receiving, as the class above
    Report("reference: the same media work in the headless member program",
           MeasureTree(alone.pid(), [&] { return alone.pid() > 0 && kill(alone.pid(), 0) == 0; }, seconds,
                       [] { return true; }, 60));
    alone.Quit();
    member.Quit();
    getloadavg(load, 3);
    printf("\n| %-62s |", "connect to joined class, ms (each round)");
    for (int r = 0; r < rounds; ++r) printf(" %5d |", r + 1);
    printf("\n|---|");
    for (int r = 0; r < rounds; ++r) printf("---|");
    printf("\n");
    ReportTimes("tovel.shell, first class entry, new home", shell_new);
    ReportTimes("headless member program, process start included, new home", member_new);
    ReportTimes("tovel.shell, first class entry, home of an earlier run", shell_used);
    ReportTimes("headless member program, home of an earlier run", member_used);
    printf("(load average %.1f %.1f %.1f at the end)\n\n", load[0], load[1], load[2]);
  }
#else
  if (!windows_only) printf("| %-58s | %9s |\n", "demo class", "not built (needs -DTOVEL_TESTS=ON)");
#endif
  for (const std::string& text : g_breakdowns) printf("\n%s", text.c_str());
  return 0;
}
