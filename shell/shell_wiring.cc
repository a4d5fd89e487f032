#include "shell_wiring.h"

#include <string>

#include "client_mode.h"
#include "ini.h"
#include "janus_config.h"
#include "log_view_stream.h"

#if defined(TOVEL_WITH_ENGINE)
#include "SimpleAudioEngine.h"
#include "tovel_cocos/app_delegate.h"
#endif
#if defined(TOVEL_WITH_RTC)
#include "tovel_rtc/janus_room_api.h"
#include "tovel_rtc/video_mgr.h"
#include "tovel_rtc/video_wnd.h"
#endif

namespace {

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
  return env;
}
#endif

}  // namespace

void WireShellServices(ShellServices& s) {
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
#endif
#if defined(TOVEL_WITH_RTC)
  s.logging_ready = [](const std::string& folder) {
    static std::string kept;  // the room service keeps the text's address
    kept = folder;
    tovel_rtc::RoomService::SetLogHooks(kept.c_str(), [] { LogViewStream::GetInstance()->RotateFiles(); });
  };
  s.add_recv_ice = [](const std::string& url, const std::string& user, const std::string& pwd) {
    tovel_rtc::RoomService::AddRecvIce(url.c_str(), user.c_str(), pwd.c_str());
  };
  s.add_send_ice = [](const std::string& url, const std::string& user, const std::string& pwd) {
    tovel_rtc::RoomService::AddSendIce(url.c_str(), user.c_str(), pwd.c_str());
  };
  s.load_no_video_image = [](const std::string& path) { tovel_rtc::CVideoWnd::LoadImageFile(path.c_str()); };
  s.setup_video_mgr = [](int flag, const std::string& folder) {
    if (tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current()) mgr->Setup(flag, folder.c_str());
  };
  s.clear_config_observer = [] { tovel_rtc::RoomService::SetConfgObserver(nullptr); };
  s.destroy_room_service = [] { tovel_rtc::RoomService::Destroy(); };
  s.room_disconnect = [] { tovel_rtc::RoomService::Disconnect(); };
#endif
  (void)s;
}
