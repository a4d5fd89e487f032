/*
 * Connects the shell to the browser library by filling two hooks of ShellServices, one that starts
 * Chromium and one that stops it, and gives the main window a few calls for its lobby browser. The
 * start hook hands over the program's services, the event path to pages, the page rules and the
 * speech settings before it calls CefInitialize, and attaches the room callbacks only after that
 * succeeded. The lobby calls keep no state of their own: they ask CefIsInitialized() first, so
 * after a failed start they answer null or false, or do nothing.
 */
#include "browser_wiring.h"

#include <cmath>
#include <string>

#include "client_mode.h"
#include "ini.h"
#include "lang.h"
#include "log_upload.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "platform/CCFileUtils.h"
#include "sys_info.h"
#include "tovel_cef/bridge_origins.h"
#include "tovel_cef/cef_handler.h"
#include "tovel_cef/cef_wnd.h"
#include "tovel_cef/host_services.h"
#include "tovel_cef/page_paths.h"
#include "tovel_cef/skegn_bridge.h"
#include "tovel_cef/speech_requests.h"
#include "tovel_cef/tl_cef_app.h"
#include "tovel_cef/tovel_binding.h"
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_base.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_RTC)
#include "tovel_rtc/room/janus_room_api.h"
#endif
#include "tovel_dui/base_top_dialog.h"
// Last: its macros (Success, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace {

// Vertical dots per inch of the X screen (0 without a display).
int DesktopDpi() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  int screen = DefaultScreen(d);
  // Both sizes are read before XCloseDisplay, which frees the Display they come from.
  int px = DisplayHeight(d, screen), mm = DisplayHeightMM(d, screen);
  XCloseDisplay(d);
  // An inch is 25.4 mm: 1080 pixels on 286 mm give 95.9, rounded to 96. A screen that reports no
  // height in mm gives 0, which also avoids a division by zero.
  return mm > 0 ? static_cast<int>(std::lround(px * 25.4 / mm)) : 0;
}

// The lambdas capture nothing and fetch their value when called, so the browser side sees the
// state of that moment, not that of start-up. Without TOVEL_WITH_RTC the four room-service members
// keep whatever HostServices gives them by default.
tovel_cef::HostServices MakeHostServices() {
  using tovel_cocos::AppDelegate;
  tovel_cef::HostServices h;
  h.post_enter_room = [] { return AppDelegate::PostEnterRoom(AppDelegate::GetInstance()); };
  h.post_leave_room = [] { return AppDelegate::PostLeaveRoom(AppDelegate::GetInstance()); };
  h.is_in_room = [] {
    AppDelegate* app = AppDelegate::GetInstance();
    return app && app->IsInRoom();
  };
#if defined(TOVEL_WITH_RTC)
  h.set_config_arg = [](const std::string& k, const std::string& v) {
    return tovel_rtc::RoomService::SetConfigArgs(k.c_str(), v.c_str());
  };
  h.get_config_arg = [](const std::string& k, std::string* v) {
    const char* r = tovel_rtc::RoomService::GetConfigArgs(k.c_str());
    // A null answer returns false and leaves *v untouched, so the caller can tell a missing value
    // from an empty one; building a std::string from null would be undefined.
    if (!r) return false;
    *v = r;
    return true;
  };
  h.clear_config_args = [] { return tovel_rtc::RoomService::ClearConfigArgs(); };
  h.app_path = [] {
    char buf[1024] = {0};
    tovel_rtc::RoomService::GetAppPath(buf);
    return std::string(buf);
  };
#endif
  h.upload_log_archive = [] { return UploadLogArchive(); };
  h.app_version = [] { return GetAppVersion(); };
  h.client_mode = [] {
    const char* n = GetClientModeName();
    // Falls back to "none", the same text as the name of client type 0.
    return std::string(n && *n ? n : "none");
  };
  h.channel = [] { return GetChannel(); };
  h.start_url = [] { return GetStartUrl(); };
  h.lang_id = [] { return GetLangId(); };
  // The id is the MD5 of the MAC address in hex; without an address it returns false and *out
  // keeps its old value.
  h.device_id = [](std::string* out) {
    std::string mac;
    if (!GetMacAddress(mac)) return false;
    *out = Md5Hex(mac);
    return true;
  };
  h.country_name = [] { return SysInfo::GetCountryId(); };
  h.request_quit = [] { RequestQuit(); };
  h.log_console = [](const std::string& source, int line, const std::string& text) {
    LogCefConsole(source, line, text);
  };
  h.log_tagged = [](const std::string& tag, const std::string& text) { LogTagged(tag.c_str(), text); };
  h.app_config_int = [](const std::string& key, int def) { return GetAppConfigInt("App", key.c_str(), def); };
  h.cpu_vendor = [] { return SysInfo::GetCpuVendor(); };
  h.cpu_count = [] { return SysInfo::GetCpuCount(); };
  h.cpu_name = [] { return SysInfo::GetCpuName(); };
  h.memory_size = [] { return SysInfo::GetMemorySize(); };
  h.desktop_dpi = [] { return DesktopDpi(); };
  // The window captures of pages: the engine's view and the main window as X11 window ids.
  h.cocos_window = [] {
    tovel_cocos::AppDelegate* app = tovel_cocos::AppDelegate::GetInstance();
    GLFWwindow* view = app ? app->GetCocosHwnd() : nullptr;
    // X11 window ids leave their top three bits clear, so the cast to int loses nothing, and 0 is
    // never a real window.
    return view ? static_cast<int>(glfwGetX11Window(view)) : 0;
  };
  h.top_window = [] {
    tovel_dui::BaseTopDialog* top = tovel_dui::BaseTopDialog::MainWindow();
    return top ? static_cast<int>(DuiLib::GetX11WindowId(top->GetHWND())) : 0;
  };
  h.dispatch_to_lua = tovel_cocos::DispatchMessageToLua;
  return h;
}

}  // namespace

void WireBrowserServices(ShellServices& s) {
  // The hook captures nothing, so it does not depend on the lifetime of s.
  s.init_cef = [] {
    tovel_cef::SetHostServices(MakeHostServices());
    // The Cocos side gets a function to call instead of depending on the browser code. Both texts
    // pass as C strings, so a payload ends at its first zero byte.
    tovel_cocos::SetCefEventSender([](const std::string& name, const std::string& payload) {
      tovel_cef::SendEventString(name.c_str(), payload.c_str());
    });
    tovel_cef::BridgeTrust& trust = tovel_cef::GetBridgeTrust();
    trust.SetProgramFolder(cocos2d::FileUtils::getExecutableFolder());
    // The start URL may come from --url and carries a time stamp; the app URL is the page chosen
    // from settings or client type. With --url the two can be different pages, so both are added.
    trust.AddStartPage(GetStartUrl());
    trust.AddStartPage(GetAppUrl());
    for (const char* host : {TOVEL_PAGE_HOST_H1, TOVEL_PAGE_HOST_H2, TOVEL_PAGE_HOST_H3}) trust.AddHost(host);
    // The setting is checked for null before it becomes a std::string, as are the speech settings
    // below.
    const char* extra = GetAppConfigStr("App", "BridgeOrigins", "");
    trust.AddOrigins(extra ? extra : "");

    // Pages' speech: recognition services only on the hosts config.ini lists; the
    // speech-evaluation engine's keys from config.ini (empty by default), its results to pages.
    const char* speech_hosts = GetAppConfigStr("Speech", "ServiceHosts", "");
    tovel_cef::SetSpeechPageSettings({tovel_cef::SplitHostList(speech_hosts ? speech_hosts : "")});
    // The settings file holds the engine's keys: pages never read it.
    tovel_cef::AddPageSecretFile(AppConfig().path());
    const char* app_key = GetAppConfigStr("Skegn", "AppKey", "");
    const char* secret_key = GetAppConfigStr("Skegn", "SecretKey", "");
    // Results reach pages as events with this fixed name, so page scripts that listen for it
    // depend on the spelling.
    tovel_cef::SkegnBridge::Instance().Configure(
        {cocos2d::FileUtils::getExecutableFolder(), GetLogFolder(), app_key ? app_key : "", secret_key ? secret_key : ""},
        [](const std::string& message) { tovel_cef::SendEventString("BaiduSpeechEvent", message.c_str()); });

    CefSettings settings;
    settings.backend = CefBackend::kChromium;
    const std::string writable = cocos2d::FileUtils::getInstance()->getWritablePath();
    // The name is appended without a separator, so the writable path has to end with a slash.
    settings.root_cache_path = writable + "Cef";
    // The browser's own log goes with the program's logs (kept and bounded by the
    // browser library), never into the program's folder.
    std::string log_folder = GetLogFolder();
    // With no log folder and a writable path "/home/u/app/", the file becomes
    // "/home/u/app/log/cef.log". With both empty, log_file is left unset; the empty() test also
    // has to come before back(), which is undefined on an empty string.
    if (log_folder.empty() && !writable.empty()) log_folder = writable + "log/";
    if (!log_folder.empty() && log_folder.back() != '/') log_folder += '/';
    if (!log_folder.empty()) settings.log_file = log_folder + "cef.log";
    // Pages get the interface language as the browser's language.
    settings.locale = GetLangId();
    if (!settings.locale.empty()) settings.extra_switches.push_back("--lang=" + settings.locale);
    // The main window opens while Chromium starts; the lobby browser waits for it.
    settings.start_in_background = true;
    // Chromium opens its DevTools port only when the menu may show DevTools.
    settings.devtools = GetAppConfigInt("App", "DevTools", 0) != 0;
    // These are static because CefMainArgs keeps the argv pointer rather than copying the texts,
    // so they must outlive this call. The switch text is complete before argv takes its address,
    // since assigning a longer text can move the buffer.
    static std::string url_switch;
    url_switch = "--url=" + GetStartUrl();
    static char arg0[] = "tovel.shell";
    static char* argv[] = {arg0, &url_switch[0], nullptr};
    // A failed start is not fatal. The hook returns -1 on success too, so the result does not tell
    // whether the browser runs; CefIsInitialized() does.
    if (!CefInitialize(CefMainArgs(2, argv), settings, new tovel_cef::TLCefApp(), nullptr)) {
      LOG(LS_ERROR) << "the browser could not be started; running without it";
      return -1;
    }
    // Attached only now, so room events are not passed on to a browser that failed to start.
    if (tovel_cocos::AppDelegate* app = tovel_cocos::AppDelegate::GetInstance())
      app->SetInRoomCallback(tovel_cef::in_room_callback);
#if defined(TOVEL_WITH_RTC)
    tovel_rtc::RoomService::SetConfgObserver(tovel_cef::config_key_callback);
#endif
    LOG(LS_INFO) << "browser started";
    return -1;
  };
  s.cef_shutdown = [] {
    if (!CefIsInitialized()) return;
    // CEF expects browsers to be closed before CefShutdown, so the order of these two calls
    // matters.
    tovel_cef::CefHandler::GetInstance()->CloseAllBrowsers(true);
    CefShutdown();
  };
}

DuiLib::CControlUI* CreateLobbyBrowserControl() {
  if (!CefIsInitialized()) return nullptr;
  // No pointer is kept here; the control passes to the caller.
  return new tovel_cef::CefWnd(GetLoadingPageUrl());
}

void CloseLobbyBrowsers() {
  if (!CefIsInitialized()) return;
  CefRefPtr<tovel_cef::CefHandler> handler = tovel_cef::CefHandler::GetInstance();
  if (!handler->IsClosing()) handler->CloseAllBrowsers(false);
}

// True means only that the load was requested: LoadURL returns before the page has arrived, and a
// page that fails to load is not reported here.
bool LoadLobbyUrl(const std::string& url) {
  if (!CefIsInitialized()) return false;
  CefRefPtr<CefBrowser> browser = tovel_cef::CefHandler::GetInstance()->GetBrowser();
  if (!browser) return false;
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  if (!frame) return false;
  LOG(LS_INFO) << "the lobby browser loads " << url;
  frame->LoadURL(url);
  return true;
}

// The && keeps GetInstance() from being reached while the library is not running.
bool HasLobbyBrowser() { return CefIsInitialized() && tovel_cef::CefHandler::GetInstance()->GetBrowser() != nullptr; }
