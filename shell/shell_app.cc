#include "shell_app.h"

#include <unistd.h>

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

const char kBuildId[] = "3610 77d3aab";

namespace {

const ShellServices* g_services = nullptr;
bool g_quit_requested = false;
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
    printf("unsupported langId %s\n", lang);
    fflush(stdout);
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

void Shutdown(const ShellServices& s) {
  Call(s.clear_config_observer);
  Call(s.destroy_room_service);
  Call(s.cef_shutdown);
}

int CommonCleanup(const ShellServices& s) {
  Call(s.stop_crash_reporter);
  Call(s.end_sound_engine);
  Call(s.destroy_app_delegate);
  return 0;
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
    // Until the native message box is wired in: the text on standard error and in the log.
    s->show_already_running = [](const std::string& text, const std::string& caption) {
      fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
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
  size_t at = dsn.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos) return dsn;
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return dsn.substr(0, start) + "***@" + dsn.substr(at + 1);
}

const std::string& GetWindowTitle() { return g_title; }
const std::string& GetInstanceBaseName() { return g_base_name; }
bool QuitRequested() { return g_quit_requested; }

int RunShell(const ShellServices& s) {
  g_services = &s;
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
  // 9. title
  g_title = BuildTitle();
  Call(s.client_mode_ready);
  // 10. single instance
  if (GetAppConfigInt("App", "CheckInstance", 1) != 0 && s.find_running_instance &&
      s.find_running_instance("tovel_wnd", g_title)) {
    Call(s.show_already_running, GetLocalizedString("APP_ALREADY_EXISTS"), g_base_name);
    Call(s.raise_running_instance, std::string("tovel_wnd"), g_title);
    return CommonCleanup(s);
  }
  // 11-12. the running instance logs
  InitLogging();
  if (!GetLogFolder().empty()) Call(s.logging_ready, GetLogFolder());
  LOG(LS_INFO) << "window title " << g_title << ", language " << GetLangId();
  // The address carries keys: only its masked form is ever logged.
  LOG(LS_INFO) << "crash reports to " << (dsn.empty() ? std::string("(none)") : RedactDsn(dsn));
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
  InitCef(s);
  // 21-22. main window and the frame loop
  if (s.create_main_window) {
    if (s.create_main_window(g_title, GetAppConfigStr("App", "icon", "")) == 0) {
      LOG(LS_ERROR) << "unable to create the main window";
      return CommonCleanup(s);
    }
    Call(s.run_frame_loop);
  } else {
    LOG(LS_WARNING) << "no main window in this build, shutting down after start-up";
  }
  Shutdown(s);
  return CommonCleanup(s);
}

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
