// CPU of the program's main window when nothing happens, measured as the process's
// CPU time over a fixed window of time (all its threads), one run after the other:
//   - the main window of tovel.shell started alone (no class entered),
//   - the demo class of scripts/run.sh on a local gateway (with the gateway fixture),
//   - the reference: a window of the same layout and size from the same window layer,
//     painted once and then only pumping its messages (nothing drawn).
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

// Waits until `ready` holds (at most `limit` seconds), settles, then measures.
double MeasureCpuPercent(Child& child, int seconds, const std::function<bool()>& ready, int limit = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  while (!ready() && child.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  if (!child.Running()) return -1;
  double start = CpuSeconds(child.pid());
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = CpuSeconds(child.pid()) - start;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return child.Running() ? 100.0 * used / wall : -1;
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

void Report(const char* what, double percent) {
  if (percent < 0)
    printf("| %-58s | %s |\n", what, "failed (see the log)");
  else
    printf("| %-58s | %7.1f %% |\n", what, percent);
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
  printf("CPU of one core over %d s (process user + system time / wall time), display %s\n\n", seconds, display);
  printf("| %-58s | %9s |\n|---|---|\n", "window", "CPU");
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
    Home home;
    std::ofstream(home.path + "/config.ini")
        << "[App]\nScriptFile=" << TOVEL_SOURCE_DIR << "/scripts/demo/class.lua\n";
    auto env = home.Env();
    env["TOVEL_DEMO_GATEWAY"] = gateway.http_url();
    env["TOVEL_ENTER_ROOM"] = "1";
    env["TOVEL_ICE_LOOPBACK"] = "1";
    Child shell(program, {"--CliMode=teacher", "--config=" + home.path + "/config.ini"}, env,
                home.path + "/program.log");
    std::string log = home.Log();
    Report("tovel.shell demo class (publishing, subscribed to itself)", MeasureCpuPercent(shell, seconds, [&] {
             return ReadText(log).find("demo: stream of") != std::string::npos;
           }, 90));
  }
#else
  printf("| %-58s | %9s |\n", "demo class", "not built (needs -DTOVEL_TESTS=ON)");
#endif
  return 0;
}
