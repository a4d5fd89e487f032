#include "shell_wiring.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_mode.h"
#include "crash_dump.h"
#include "crash_reporter.h"
#include "log_upload.h"
#include "ini.h"
#include "janus_config.h"
#include "log_view_stream.h"
#include "module_path.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

#if defined(TOVEL_WITH_ENGINE)
#include "SimpleAudioEngine.h"
#include "base/CCDirector.h"
#include "platform/CCApplication.h"
#include "tovel_cocos/app_delegate.h"
#endif
#if defined(TOVEL_WITH_DUI)
#include "duilib/UIlib.h"
#include "lang.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/dui_setup.h"
#include "tovel_dui/shell_bridge.h"
#endif
#if defined(TOVEL_WITH_PLAYER)
#include "tovel_dui/tovel_player.h"
#endif
#if defined(TOVEL_WITH_CEF)
#include "browser_wiring.h"
#endif
#if defined(TOVEL_WITH_RTC)
#include "webrtc/api/peerconnectioninterface.h"
#include "tovel_rtc/devices/audio_test.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/janus/websocketclient.h"
#include "tovel_rtc/speech/LlsRecognizer.h"
#include "tovel_rtc/speech/TLRecognizer.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/room/auto_room_test.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/room/zlm_rtc.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "tovel_rtc/video/video_mgr.h"
#include "tovel_rtc/video/video_wnd.h"
#if defined(TOVEL_WITH_VIDEO_WINDOWS)
#include "tovel_dui/video_wnd_host.h"
#endif
#include "tovel_rtc/player/http_stream.h"
#include "tovel_rtc/cast/UpnpServer.h"
#include "tovel_rtc/cast/device_capture_source.h"
#endif
#if defined(TOVEL_WITH_RTC) && defined(TOVEL_WITH_DUI)
#include "record_wiring.h"
#include "tovel_dui/device_setting_dlg.h"
#endif

namespace {

#if defined(TOVEL_WITH_RTC) && defined(TOVEL_WITH_DUI)
// The test room of the main window's "callbtn": config.ini section "Test".
tovel_rtc::TestRoomSettings ReadTestRoomSettings() {
  constexpr int64_t kDefaultRoom = 1234;
  auto str = [](const char* key, const char* def) {
    const char* v = GetAppConfigStr("Test", key, def);
    return std::string(v ? v : def);
  };
  tovel_rtc::TestRoomSettings s;
  s.url = str("url", TOVEL_TEST_ROOM_URL);
  s.user = str("User", "test1");
  s.room_name = str("roomName", "");
  const std::string room = str("roomId", "1234");
  auto [end, ec] = std::from_chars(room.data(), room.data() + room.size(), s.room_id);
  if (ec != std::errc() || end != room.data() + room.size() || s.room_id <= 0) {
    LOG(LS_ERROR) << "config.ini Test/roomId is not a room number: \"" << room << "\"; room " << kDefaultRoom
                  << " is used";
    s.room_id = kDefaultRoom;
  }
  return s;
}
#endif

#if defined(TOVEL_WITH_ENGINE)
tovel_cocos::AppDelegate* g_delegate = nullptr;

tovel_cocos::AppEnvironment MakeEnvironment() {
  tovel_cocos::AppEnvironment env;
  env.getConfigInt = [](const std::string& sec, const std::string& key, int def) {
    return GetAppConfigInt(sec.c_str(), key.c_str(), def);
  };
  env.getConfigStr = [](const std::string& sec, const std::string& key, const std::string& def) {
    const char* v = GetAppConfigStr(sec.c_str(), key.c_str(), def.c_str());
    return std::string(v ? v : "");
  };
  env.getUserInt = [](const std::string& group, const std::string& key, int def) {
    return UserConfig().GetInt(group.c_str(), key.c_str(), def);
  };
  env.getUserStr = [](const std::string& group, const std::string& key, const std::string& def) {
    const char* v = UserConfig().GetStr(group.c_str(), key.c_str(), def.c_str());
    return std::string(v ? v : "");
  };
  env.logTagged = [](const std::string& tag, const std::string& text) { LogTagged(tag.c_str(), text); };
  env.getStartUrl = [] { return GetStartUrl(); };
#if defined(TOVEL_WITH_DUI)
  env.createViewInMainWindow = [] {
    bool made = tovel_dui::CreateViewInMainWindow();
#if defined(TOVEL_WITH_VIDEO_WINDOWS)
    // The video manager's windows, over the view.
    if (made && !tovel_dui::ShowVideoWindowsOverView()) LOG(LS_WARNING) << "no video windows over the engine view";
#endif
    return made;
  };
  env.selectMainPage = [](int page) { return tovel_dui::SelectMainPage(page); };
#endif
#if defined(TOVEL_WITH_CEF)
  env.hasMainBrowser = HasLobbyBrowser;
  env.closeAllBrowsers = CloseLobbyBrowsers;
  env.loadBrowserUrl = LoadLobbyUrl;
#endif
#if defined(TOVEL_WITH_RTC) && defined(TOVEL_WITH_DUI)
  env.startWindowCapture = [](const tovel_cocos::AutoRecordParams& p) {
    return StartClassRecording(p.path, p.audioMode, p.fps, p.maxWidth, p.maxHeight, p.videoBitRate, p.audioBitRate,
                               p.window);
  };
  env.stopCapture = StopClassRecording;
#endif
  return env;
}
#endif

#if defined(TOVEL_WITH_DUI)
void LogFromWindows(rtc::LoggingSeverity severity, const std::string& line) { LOG_V(severity) << line; }
#endif

#if defined(TOVEL_WITH_ENGINE)
// Until the lobby page can ask for a class, TOVEL_ENTER_ROOM=1 lets a scripted run
// (the demo of scripts/run.sh, end-to-end tests) enter one as the page bridge
// will: EnterRoom posted to the engine's main thread once the frame loop runs,
// with the classroom page shown.
bool EnterRoomAtStart() {
  const char* v = std::getenv("TOVEL_ENTER_ROOM");
  return v && std::strcmp(v, "1") == 0;
}
#endif

#if defined(TOVEL_WITH_RTC)
// The device object keeps the user's camera, microphone, speaker and volumes in config.json.
class UserDeviceSettings : public tovel_rtc::DeviceSettings {
 public:
  std::string GetString(const char* group, const char* key, const std::string& def) override {
    const char* v = UserConfig().GetStr(group, key, def.c_str());
    return v ? v : def;
  }
  void SetString(const char* group, const char* key, const std::string& value) override {
    UserConfig().SetStr(group, key, value.c_str());
  }
  int GetInt(const char* group, const char* key, int def) override { return UserConfig().GetInt(group, key, def); }
  void SetInt(const char* group, const char* key, int value) override { UserConfig().SetInt(group, key, value); }
};
#endif

// The crash-report client of this start: it sends in the background while the program
// starts and is waited for at the end of start-up.
std::unique_ptr<CrashReporter> g_crash_reporter;

}  // namespace

void WireShellServices(ShellServices& s) {
  s.install_crash_filter = [] { InstallCrashFilter(); };
  s.start_crash_reporter = [](const std::string& dsn, double rate, const std::string& folder) {
    SetCrashDumpFolder(folder);
    g_crash_reporter.reset(new CrashReporter(dsn, rate));
    // A private service's certificate authority; verification stays on.
    const char* ca = GetAppConfigStr("Sentry", "CaFile", "");
    if (ca && *ca) g_crash_reporter->set_ca_file(ca);
    int sent = g_crash_reporter->UploadNewDumps(folder);
    if (sent > 0) LOG(LS_INFO) << sent << " crash dump(s) of earlier runs to send";
  };
  s.stop_crash_reporter = [] { g_crash_reporter.reset(); };
#if defined(TOVEL_WITH_CEF)
  WireBrowserServices(s);
#endif
#if defined(TOVEL_WITH_ENGINE)
  s.create_app_delegate = [] {
    g_delegate = new tovel_cocos::AppDelegate(MakeEnvironment());
    g_delegate->setVersion(TOVEL_APP_VERSION);
    SetAppVersionSource([] {
      cocos2d::Application* app = cocos2d::Application::getInstance();
      return app ? app->getVersion() : std::string();
    });
  };
  s.client_mode_ready = [] {
    if (!g_delegate) return;
    tovel_cocos::AppEnvironment& env = g_delegate->Environment();
    env.clientModeName = GetClientModeName();
    env.testMode = IsTestMode();
    env.integrationMode = IsIntegrationMode();
    env.channel = GetChannel();
  };
  s.end_sound_engine = [] { CocosDenshion::SimpleAudioEngine::end(); };
  s.destroy_app_delegate = [] {
    SetAppVersionSource(nullptr);
    delete g_delegate;
    g_delegate = nullptr;
  };
  s.app_quit = [] {
    if (tovel_cocos::AppDelegate* app = tovel_cocos::AppDelegate::GetInstance()) app->Quit();
  };
  s.run_frame_loop = [] {
    cocos2d::Application* app = cocos2d::Application::getInstance();
    if (!app) return;
    app->addFrameHook(PollQuitSignal);
    SetQuitSignalWaker(&cocos2d::Application::wakeUp);
#if defined(TOVEL_WITH_DUI)
    app->addFrameHook(tovel_dui::PumpNativeWindows);
    app->addWorkSource(tovel_dui::NativeWindowsSecondsUntilWork);
#endif
#if defined(TOVEL_WITH_RTC)
    // The main thread is the signalling thread: its queued work runs as soon as it is
    // posted, between frames, and may change what the window shows.
    if (rtc::Thread* thread = rtc::Thread::Current())
      thread->SetWakeupCallback([] { cocos2d::Application::wakeUp(); });
    app->addFrameHook([] {
      rtc::Thread* thread = rtc::Thread::Current();
      if (!thread || (thread->GetDelay() != 0 && !thread->HasPendingSends())) return;
      thread->ProcessMessages(0);
      cocos2d::Director::getInstance()->requestRedraw();
    });
    app->addWorkSource([] {
      rtc::Thread* thread = rtc::Thread::Current();
      int ms = thread ? thread->GetDelay() : -1;
      return ms < 0 ? -1.0 : ms / 1000.0;
    });
#endif
    if (EnterRoomAtStart()) {
      auto posted = std::make_shared<bool>(false);
      app->addFrameHook([posted] {
        if (*posted || !g_delegate) return;
        *posted = true;
        LOG(LS_INFO) << "entering the class at start (TOVEL_ENTER_ROOM=1)";
        if (g_delegate->Environment().selectMainPage) g_delegate->Environment().selectMainPage(1);
        tovel_cocos::AppDelegate::PostEnterRoom(g_delegate);
      });
    }
    // Libraries loaded during start-up may have put their own crash handlers in place.
    if (int restored = LockExceptionFilter()) LOG(LS_INFO) << "crash handlers put back: " << restored;
    app->run();
  };
#endif
#if defined(TOVEL_WITH_DUI)
  s.init_ui = [](const std::string& folder, const std::string& archive) {
    DuiLib::SetLogSink(LogFromWindows);
    DuiLib::CPaintManagerUI::SetTextLookup(
        [](const std::string& key, std::string* text) { return TryGetLocalizedString(key, *text); });
    tovel_dui::InitUi(folder, archive);
    // A modal dialog's loop runs instead of the frame loop: it takes a quit signal too,
    // and once the program quits every dialog closes instead of waiting for the user.
    DuiLib::AddModalIdleHook([] {
      PollQuitSignal();
      if (QuitRequested()) DuiLib::CancelModalLoops();
    });
  };
  s.choose_client_mode = [](const std::string& title, const std::vector<std::pair<std::string, int>>& buttons) {
    return tovel_dui::RunChoiceBox(title, buttons);
  };
  s.find_running_instance = [](const std::string& cls, const std::string& title) {
    return tovel_dui::FindRunningInstance(cls, title);
  };
  s.show_already_running = [](const std::string& text, const std::string& caption) {
    tovel_dui::ShowAlreadyRunning(text, caption);
  };
  s.raise_running_instance = [](const std::string& cls, const std::string& title) {
    tovel_dui::RaiseRunningInstance(cls, title);
  };
  s.create_main_window = [](const std::string& title, const std::string& icon) {
    tovel_dui::MainWindowHooks hooks;
    hooks.request_quit = [] { RequestQuit(); };
#if defined(TOVEL_WITH_ENGINE)
    hooks.app_version = [] { return g_delegate ? g_delegate->GetAppVersion() : std::string(); };
#endif
    hooks.lang_id = [] { return GetLangId(); };
    hooks.record_enabled = [] { return GetAppConfigInt("App", "Record", 0) != 0; };
#if defined(TOVEL_WITH_CEF)
    hooks.create_browser_control = CreateLobbyBrowserControl;
#endif
#if defined(TOVEL_WITH_RTC)
    hooks.toggle_test_room = [] {
      tovel_rtc::AutoRoomTest& test = tovel_rtc::AutoRoomTest::Instance();
      test.Toggle(ReadTestRoomSettings());
      // The test's videos lie over the classroom page: it is shown while the test runs,
      // and the lobby again after it unless a class runs.
#if defined(TOVEL_WITH_ENGINE)
      bool in_class = g_delegate && g_delegate->IsInRoom();
#else
      bool in_class = false;
#endif
      if (test.running())
        tovel_dui::SelectMainPage(1);
      else if (!in_class)
        tovel_dui::SelectMainPage(0);
    };
    hooks.toggle_record = ToggleMainWindowRecord;
    hooks.toggle_capture_test = ToggleCaptureTest;
    hooks.show_device_settings = [] { tovel_dui::ShowDeviceSettingDlg(); };
    hooks.cleanup = [] {
      if (tovel_rtc::IVideoMgr* videos = tovel_rtc::IVideoMgr::current()) videos->ClearVideoName();
      tovel_rtc::AutoRoomTest::Instance().StopTest();
    };
#endif
#if defined(TOVEL_WITH_PLAYER)
    hooks.show_player = [] { tovel_dui::ShowPlayerWindow(tovel_dui::BaseTopDialog::MainWindowHandle()); };
#endif
    tovel_dui::BaseTopDialog::SetHooks(std::move(hooks));
    // A relative icon path names a file beside the program.
    std::string icon_path = icon.empty() || icon[0] == '/' ? icon : MakeModulePath(icon);
    return tovel_dui::CreateMainWindowForShell(title, icon_path);
  };
  s.main_window_cleanup = [] { return tovel_dui::CleanupMainWindowForQuit(); };
#endif
#if defined(TOVEL_WITH_RTC)
  s.logging_ready = [](const std::string& folder) {
    static std::string kept;  // the room service keeps the text's address
    kept = folder;
    tovel_rtc::RoomService::SetLogHooks(kept.c_str(), [] { LogViewStream::GetInstance()->RotateFiles(); });
    // The media player's HTTP cache and the decoded sounds live in the "temp" folder beside
    // the log folder; the HTTP cache takes its settings from config.ini.
    tovel_rtc::HttpStream::SetConfigReader(GetAppConfigInt);
    tovel_rtc::SetAudioTestConfigReader(GetAppConfigInt);
    tovel_rtc::SetZlmConfigReader(GetAppConfigInt);
    tovel_rtc::HttpStream::SetCacheDir(GetCacheFolder().c_str());
    tovel_rtc::RTCAudioEngine::setCacheDir(GetCacheFolder().c_str());
  };
  s.add_recv_ice = [](const std::string& url, const std::string& user, const std::string& pwd) {
    tovel_rtc::RoomService::AddRecvIce(url.c_str(), user.c_str(), pwd.c_str());
  };
  s.add_send_ice = [](const std::string& url, const std::string& user, const std::string& pwd) {
    tovel_rtc::RoomService::AddSendIce(url.c_str(), user.c_str(), pwd.c_str());
  };
  // Before the device object is first built, so that it loads the saved devices.
  static UserDeviceSettings device_settings;
  tovel_rtc::JanusDevice::SetSettings(&device_settings);
  // The casting server's window stream: captures of the device object, sized by the
  // "Record" group of config.json.
  static tovel_rtc::DeviceCaptureSource cast_captures;
  tovel_rtc::Upnp::getInstance()->SetSettings(&device_settings);
  tovel_rtc::Upnp::getInstance()->SetCaptureSource(&cast_captures);
  s.init_device = [] {
    // The media framework's registry is built (seconds with a new home folder) while the
    // user is still in the lobby, not on the main thread when the class is entered.
    webrtc::PrepareMediaFrameworkInBackground();
    // Recordings and captures may be written only below these folders.
    const char* save_dir = UserConfig().GetStr("Record", "SaveDir", nullptr);  // not stored when missing
    tovel_rtc::SetRecordFolders({GetWritablePath(), save_dir ? save_dir : ""});
    tovel_rtc::JanusDevice::GetInstance()->Init(1);
    // The sound devices are opened on the worker thread while the user is in the lobby,
    // not on the main thread when the class is entered.
    tovel_rtc::JanusDevice::GetInstance()->PrepareAudioDeviceModuleAhead();
    // The cloud speech clients run their sockets, timers and callbacks on the device
    // object's worker thread; wss servers are verified against config.ini [Speech] CaFile
    // (empty: the system's CA certificates).
    rtc::Thread* work = tovel_rtc::JanusDevice::GetInstance()->GetWorkerThread();
    tovel_rtc::LlsRecognizer::SetWorkThread(work);
    tovel_rtc::TLRecognizer::SetWorkThread(work);
    const char* ca_file = GetAppConfigStr("Speech", "CaFile", "");
    rtc::WebSocketClient::SetCaFile(ca_file ? ca_file : "");
  };
  s.default_video_param = [](int fps, int width, int height) { tovel_rtc::DefaultVideoParam(fps, width, height); };
  s.default_audio_param = [](int agc, int aec) { tovel_rtc::DefaultAudioParam(agc, aec); };
  s.load_no_video_image = [](const std::string& path) { tovel_rtc::CVideoWnd::LoadImageFile(path.c_str()); };
  s.setup_video_mgr = [](int flag, const std::string& folder) {
    if (tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current()) mgr->Setup(flag, folder.c_str());
  };
  s.clear_config_observer = [] { tovel_rtc::RoomService::SetConfgObserver(nullptr); };
  SetLogUploadUserIdSource([](std::string* id) { return tovel_rtc::RoomService::CopyConfigArgs("userId", id); });
  s.destroy_room_service = [] { tovel_rtc::RoomService::Destroy(); };
  s.room_disconnect = [] { tovel_rtc::RoomService::Disconnect(); };
#endif
  (void)s;
}
