#include "shell_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <thread>

#include <cctype>
#include <cstdio>

#include "client_mode.h"
#include "ini.h"
#include "janus_config.h"
#include "lang.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "start_events.h"
#include "webrtc/base/logging.h"
#include "win32/module_path.h"
#include "win32/window_registry.h"

#ifndef TOVEL_CRASH_REPORT_DSN
#define TOVEL_CRASH_REPORT_DSN ""
#endif

const char kBuildId[] = TOVEL_BUILD_ID;

namespace {

const ShellServices* g_services = nullptr;
bool g_quit_requested = false;
// The first Ctrl-C or termination signal, for the main thread to turn into RequestQuit.
std::atomic<int> g_quit_signal{0};
struct sigaction g_old_int, g_old_term;
// The handler writes a byte here; a thread of its own wakes the main thread's loop.
int g_signal_pipe[2] = {-1, -1};
std::atomic<void (*)()> g_quit_waker{nullptr};

void OnQuitSignal(int sig) {
  // A second signal while the first one's quit runs: the user insists, end at once.
  if (g_quit_signal.exchange(sig) != 0) _exit(128 + sig);
  if (g_signal_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t written = write(g_signal_pipe[1], &byte, 1);  // async-signal-safe
    (void)written;
  }
}

// Set once start-up is over: the frame loop then takes a quit signal within a frame.
std::atomic<bool> g_frame_loop_started{false};
// How long the orderly quit of a signal during start-up may take before it is cut short.
constexpr std::chrono::milliseconds kQuitGrace(3000);
// The settings objects are alive (from start-up until the exit destroys them): the quit
// watchdog may save them. The mutex is never destroyed.
std::mutex g_settings_mutex;
bool g_settings_alive = false;

struct SettingsLifetime {
  SettingsLifetime() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings_alive = true;
  }
  ~SettingsLifetime() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings_alive = false;
  }
};

// Built after config.ini's and config.json's objects, so destroyed before them at exit.
void NoteSettingsAlive() {
  AppConfig();
  UserConfig();
  static SettingsLifetime lifetime;
}

// The main thread may be busy for long in a step of start-up or in the teardown that
// waits for it: a quit signal during start-up ends the program after the grace time
// whatever it does, with the settings saved as at every exit.
void EndAfterQuitGrace() {
  std::this_thread::sleep_for(kQuitGrace);
  std::lock_guard<std::mutex> lock(g_settings_mutex);  // held to the end: the exit cannot destroy them meanwhile
  LOG(LS_WARNING) << "the quit did not end the program within " << kQuitGrace.count() << " ms, ending it now";
  if (g_settings_alive) {
    SaveUserConfig();
    AppConfig().Save(AppConfig().path().c_str());
  }
  _exit(0);
}

void StartQuitSignalWatcher() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
      return;
    }
    std::thread([] {
      for (;;) {
        char byte;
        ssize_t n = read(g_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // During start-up the main thread is in long steps (the browser being created, the
        // media framework loading) that the teardown waits for too: a watchdog, started
        // before the loop is woken (that may wait for the main thread). One quit per process.
        if (!g_frame_loop_started) std::thread(EndAfterQuitGrace).detach();
        if (auto waker = g_quit_waker.load()) waker();
        return;
      }
    }).detach();
  });
}

void InstallQuitSignals() {
  g_quit_signal = 0;
  StartQuitSignalWatcher();
  struct sigaction sa = {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
}

void RestoreQuitSignals() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
}
std::string g_title;
std::string g_base_name;

template <typename F, typename... Args>
void Call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

// Logging under the writable path, as config.json's Logger group asks.
void InitLogging() {
  std::string writable = GetWritablePath();
  if (writable.empty()) return;
  std::string folder = writable + "log";
  int max_files = UserConfig().GetInt("Logger", "maxFiles", 8);
  int level = UserConfig().GetInt("Logger", "logLevel", 2);
  InitLog(folder.c_str(), level, max_files);
}

// A Chromium sub-process leaves here with its own exit code.
void InitCef(const ShellServices& s) {
  if (!s.init_cef) return;
  int code = s.init_cef();
  if (code >= 0) exit(code);
}

void ChooseClientMode(const ShellServices& s) {
  if (!s.choose_client_mode) {
    LOG(LS_WARNING) << "no client mode chosen and no way to ask, client type stays 0";
    return;
  }
  std::vector<std::pair<std::string, int>> buttons;
  for (int type = 1; type <= 3; ++type) buttons.emplace_back(GetLocalizedString(kClientModeNames[type]), type);
  int result = s.choose_client_mode(GetLocalizedString("CHOOSE_CLIMODE"), buttons);
  if (result != 0) SetClientType(result);
}

void ApplyModeLanguage() {
  const char* lang = UserConfig().GetStr("Lang", GetClientModeName(), "");
  if (!lang || !*lang) return;
  if (HasLangSection(lang)) {
    SetLangId(lang);
  } else {
    LOG(LS_WARNING) << "unsupported langId " << lang;
  }
}

std::string BuildTitle() {
  CIni& ini = AppConfig();
  if (ini.HasKey("App", "Title")) {
    const char* t = ini.GetStr("App", "Title", "");
    return t ? t : "";
  }
  return FormatLocalized(IsTestMode() ? "APPTEST_TITLE" : "APP_TITLE", {GetLocalizedString(GetClientModeName())});
}

void AddIceFromConfig(const char* group, const std::function<void(const std::string&, const std::string&,
                                                                  const std::string&)>& add) {
  JanusConfig& cfg = UserConfig();
  const char* url = cfg.GetStr(group, "TurnUrl", "");
  if (!url || !*url) return;
  std::string turn_url = url;
  const char* pwd = cfg.GetStr(group, "TurnPwd", "");
  std::string password = pwd ? pwd : "";
  const char* user = cfg.GetStr(group, "TurnUser", "");
  std::string user_name = user ? user : "";
  if (add) add(turn_url, user_name, password);
}

void MediaDefaults(const ShellServices& s) {
  JanusConfig& cfg = UserConfig();
  int fps = cfg.GetInt("Video", "fps", 15);
  if (fps > 0) {
    int height = cfg.GetInt("Video", "height", 288);
    int width = cfg.GetInt("Video", "width", 352);
    Call(s.default_video_param, fps, width, height);
  }
  int aec = cfg.GetInt("Audio", "aec", 1);
  int agc = cfg.GetInt("Audio", "agc", 0);
  Call(s.default_audio_param, agc, aec);
}

// The parts whose hooks this build leaves empty, named once so that a run shows what it skips.
void LogMissingParts(const ShellServices& s) {
  std::string missing;
  auto note = [&missing](bool empty, const char* part) {
    if (empty) missing += std::string(missing.empty() ? "" : ", ") + part;
  };
  note(!s.start_crash_reporter, "crash reporting");
  note(!s.init_cef, "embedded browser");
  note(!s.create_main_window, "main window");
  note(!s.init_device, "real-time media");
  note(!s.create_app_delegate, "engine");
  if (!missing.empty()) LOG(LS_INFO) << "not in this build: " << missing;
}

bool FindMainWindow(const ShellServices& s) {
  return s.find_running_instance && s.find_running_instance("tovel_wnd", g_title);
}

// The title's lock first (atomic among instances started together), then the window check
// (an instance that runs without the lock, such as an older build).
bool AnotherInstanceRuns(const ShellServices& s) {
  TitleLock lock = HoldTitleMutex(g_base_name, g_title);
  if (lock != TitleLock::kTaken && !FindMainWindow(s)) return false;
  Call(s.show_already_running, GetLocalizedString("APP_ALREADY_EXISTS"), g_base_name);
  // The holder may still be starting: its window is raised once it has one.
  for (int i = 0; lock == TitleLock::kTaken && i < 200 && !FindMainWindow(s); ++i) usleep(50 * 1000);
  Call(s.raise_running_instance, std::string("tovel_wnd"), g_title);
  return true;
}

void Shutdown(const ShellServices& s) {
  Call(s.clear_config_observer);
  Call(s.destroy_room_service);
  Call(s.cef_shutdown);
}

int CommonCleanup(const ShellServices& s) {
  Call(s.stop_crash_reporter);
  Call(s.end_sound_engine);
  Call(s.destroy_app_delegate);
  RestoreQuitSignals();
  return 0;
}

// A quit signal during start-up is taken at once: the rest of start-up is skipped.
bool QuitDuringStartUp() {
  PollQuitSignal();
  return g_quit_requested;
}

}  // namespace

ShellServices& DefaultShellServices() {
  static ShellServices* services = [] {
    auto* s = new ShellServices;
    // Another instance's main window, found in the per-user window registry.
    s->find_running_instance = [](const std::string& cls, const std::string& title) {
      win32::WindowInfo info;
      return win32::WindowRegistry::Find(cls.c_str(), title.c_str(), &info) && info.pid != getpid();
    };
    s->raise_running_instance = [](const std::string& cls, const std::string& title) {
      win32::WindowInfo info;
      if (win32::WindowRegistry::Find(cls.c_str(), title.c_str(), &info))
        win32::WindowRegistry::PostRequest(info, win32::kShowWindow);
    };
    // Until the native message box is wired in: the text in the log (which the terminal gets too).
    s->show_already_running = [](const std::string& text, const std::string& caption) {
      LOG(LS_WARNING) << caption << ": " << text;
    };
    return s;
  }();
  return *services;
}

std::string GetCrashReportDsn() {
  const char* dsn = GetAppConfigStr("Sentry", "Dsn", TOVEL_CRASH_REPORT_DSN);
  return dsn ? dsn : "";
}

std::string RedactDsn(const std::string& dsn) {
  size_t scheme = dsn.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = dsn.find_first_of("/?#", start);
  if (end == std::string::npos) end = dsn.size();
  std::string authority = dsn.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t colon = authority.rfind(':');
  bool port_only = colon != std::string::npos && colon + 1 < authority.size() &&
                   authority.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                   authority.find(':') == colon;
  std::string shown;
  if (at != std::string::npos) {
    shown = "***@" + authority.substr(at + 1);  // user information: keys
  } else if (colon != std::string::npos && !port_only) {
    shown = "***";  // "key:secret.host": no telling where the key ends
  } else {
    shown = authority;
  }
  std::string rest = dsn.substr(end);
  // Values of query parameters ("sentry_key=...") are keys as well.
  size_t query = rest.find('?');
  if (query != std::string::npos) {
    std::string masked = rest.substr(0, query + 1);
    size_t pos = query + 1;
    while (pos <= rest.size()) {
      size_t amp = rest.find('&', pos);
      std::string param = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = param.find('=');
      masked += eq == std::string::npos ? param : param.substr(0, eq + 1) + "***";
      if (amp == std::string::npos) break;
      masked += '&';
      pos = amp + 1;
    }
    rest = masked;
  }
  std::string out = dsn.substr(0, start) + shown + rest;
  // A long run of hexadecimal digits anywhere else is a key too.
  std::string result;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = i;
    while (j < out.size() && isxdigit(static_cast<unsigned char>(out[j]))) ++j;
    if (j - i >= 16) {
      result += "***";
      i = j;
    } else if (j > i) {
      result.append(out, i, j - i);
      i = j;
    } else {
      result += out[i++];
    }
  }
  return result;
}

const std::string& GetWindowTitle() { return g_title; }
const std::string& GetInstanceBaseName() { return g_base_name; }
bool QuitRequested() { return g_quit_requested; }

int RunShell(const ShellServices& s) {
  g_services = &s;
  // Ctrl-C and termination end the program as its close button does.
  InstallQuitSignals();
  // 1. crash filter
  Call(s.install_crash_filter);
  // 2. base name and the instance mutex
  g_base_name = win32::GetModuleBaseName();
  HoldInstanceMutex(g_base_name);
  // 3. application delegate
  Call(s.create_app_delegate);
  // 4. config.ini and the crash-report client
  std::string dsn = GetCrashReportDsn();
  std::string writable = GetWritablePath();
  if (!writable.empty()) Call(s.start_crash_reporter, dsn, 1.0, writable + "Log/Dump/");
  // 5. native-window toolkit
  Call(s.init_ui, MakeModulePath("skin/"), std::string("skin.zip"));
  // 6-7. client mode
  if (InitClientMode() == 0) ChooseClientMode(s);
  // 8. language of the mode
  ApplyModeLanguage();
  NoteSettingsAlive();
  // 9. title
  g_title = BuildTitle();
  Call(s.client_mode_ready);
  // 10. single instance
  if (GetAppConfigInt("App", "CheckInstance", 1) != 0 && AnotherInstanceRuns(s)) return CommonCleanup(s);
  // 11-12. the running instance logs
  InitLogging();
  if (!GetLogFolder().empty()) Call(s.logging_ready, GetLogFolder());
  LOG(LS_INFO) << "window title " << g_title << ", language " << GetLangId();
  LogMissingParts(s);
  // The address carries keys: only its masked form is ever logged.
  LOG(LS_INFO) << "crash reports to " << (dsn.empty() ? std::string("(none)") : RedactDsn(dsn));
  if (QuitDuringStartUp()) return CommonCleanup(s);
  // 15. device object (the main thread becomes the signalling thread)
  Call(s.init_device);
  // 16. TURN servers
  AddIceFromConfig("RecvIceSerer", s.add_recv_ice);
  AddIceFromConfig("SendIceSerer", s.add_send_ice);
  // 17. version line
  LogTagged("AppVer", g_base_name + ", " + kBuildId + " AppMode " + GetClientModeName() + ",TestMode " +
                          (IsTestMode() ? "1" : "0"));
  // 18. media defaults
  MediaDefaults(s);
  // 19. video windows and video manager
  Call(s.load_no_video_image, MakeModulePath("novideo.jpg"));
  Call(s.setup_video_mgr, 0, MakeModulePath("model"));
  // 20. browser
  if (!QuitDuringStartUp()) InitCef(s);
  // 21-22. main window and the frame loop
  if (QuitDuringStartUp()) {
    LOG(LS_INFO) << "quitting during start-up";
  } else if (s.create_main_window) {
    if (s.create_main_window(g_title, GetAppConfigStr("App", "icon", "")) == 0) {
      LOG(LS_ERROR) << "unable to create the main window";
      // Without a window the user sees nothing else: say it on the terminal, and
      // end with a failure status.
      fprintf(stderr,
              "%s: unable to create the main window: the skin beside the program (skin.zip or skin/) is "
              "missing or damaged, or there is no display; the log has the details\n",
              g_base_name.c_str());
      // The browser of step 20 may still be starting Chromium on its own thread: it is
      // stopped here, or that thread and the Chromium process would outlive the program.
      Call(s.cef_shutdown);
      CommonCleanup(s);
      return 1;
    }
    g_frame_loop_started = true;
    if (!QuitDuringStartUp()) Call(s.run_frame_loop);
  } else {
    LOG(LS_WARNING) << "no main window in this build, shutting down after start-up";
  }
  Shutdown(s);
  return CommonCleanup(s);
}

void PollQuitSignal() {
  int sig = g_quit_signal.load();
  if (sig == 0 || g_quit_requested) return;
  LOG(LS_INFO) << "signal " << sig << " received, quitting (a second one ends the program at once)";
  RequestQuit();
}

void SetQuitSignalWaker(void (*waker)()) { g_quit_waker = waker; }

void RequestQuit() {
  if (g_quit_requested) {
    LOG(LS_WARNING) << "already call Quit, skip this request";
    return;
  }
  g_quit_requested = true;
  const ShellServices* s = g_services ? g_services : &DefaultShellServices();
  Call(s->main_window_cleanup);
  Call(s->room_disconnect);
  Call(s->app_quit);
}
