/*
 * Starts the cocos2d-x application with its Lua engine, gives it a view and moves it in and out of
 * a room. Launching creates the engine first and the view last, because creating the view can run
 * the entry script at once. Entering a room runs that script; leaving closes the room and builds a
 * new Lua state. PostEnterRoom and PostLeaveRoom queue these changes onto the cocos thread. The
 * host program is reached through optional functions in env_, each tested before it is called.
 */
#include "tovel_cocos/app_delegate.h"
#include "tovel_cocos/lua_mic_data.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <ctime>

#include "CCLuaEngine.h"
#include "SimpleAudioEngine.h"
#include "storage/local-storage/LocalStorage.h"
#include "tovel_cocos/canvas_node.h"
#include "tovel_cocos/debug_console.h"
#include "tovel_cocos/engine_sound_output.h"
#include "tovel_cocos/lua_base.h"
#include "tovel_cocos/lua_base_window.h"
#include "tovel_cocos/lua_device_api.h"
#include "tovel_cocos/lua_engine_modules.h"
#include "tovel_cocos/lua_gaf.h"
#include "tovel_cocos/lua_media.h"
#include "tovel_cocos/lua_protobuf.h"
#include "tovel_cocos/lua_room_service.h"
#include "safe_file_name.h"
#include "tovel_cocos/lua_speech.h"
#include "tovel_cocos/swf_node.h"
#include "webrtc/base/logging.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;


namespace tovel_cocos {
namespace {

constexpr char kDefaultXxteaKey[] = TOVEL_XXTEA_KEY;
constexpr char kDefaultXxteaSign[] = "38vox";
constexpr char kDefaultScript[] = "src/client/launcher.lua";
// Counts the terminating zero, so a recording path can have at most 255 bytes.
constexpr size_t kMaxPath = 256;

void SetGlobalString(lua_State* L, const char* name, const std::string& value) {
  // The length is passed along, so a zero byte inside the value does not cut it short.
  lua_pushlstring(L, value.data(), value.size());
  lua_setglobal(L, name);
}

void SetGlobalInt(lua_State* L, const char* name, int value) {
  lua_pushinteger(L, value);
  lua_setglobal(L, name);
}

}  // namespace

AppDelegate::AppDelegate(AppEnvironment environment) : env_(std::move(environment)) {}

AppDelegate::~AppDelegate() {
  // The observer holds a pointer to this object, so it goes first; otherwise a line logged while
  // the engine is torn down would call into a half-destroyed delegate.
  setLogObserver(nullptr);
  ScriptEngineManager::getInstance()->removeScriptEngine();
  localStorageFree();
}

// Null when there is no application or it is of another type; registerLuaModules checks for this.
AppDelegate* AppDelegate::GetInstance() { return dynamic_cast<AppDelegate*>(Application::getInstance()); }

// def goes to the host's reader if there is one and is returned directly if not. The three readers
// below follow the same rule.
int AppDelegate::ConfigInt(const std::string& section, const std::string& key, int def) const {
  return env_.getConfigInt ? env_.getConfigInt(section, key, def) : def;
}

std::string AppDelegate::ConfigStr(const std::string& section, const std::string& key,
                                   const std::string& def) const {
  return env_.getConfigStr ? env_.getConfigStr(section, key, def) : def;
}

int AppDelegate::UserInt(const std::string& group, const std::string& key, int def) const {
  return env_.getUserInt ? env_.getUserInt(group, key, def) : def;
}

std::string AppDelegate::UserStr(const std::string& group, const std::string& key, const std::string& def) const {
  return env_.getUserStr ? env_.getUserStr(group, key, def) : def;
}

void AppDelegate::LogTagged(const std::string& tag, const std::string& text) const {
  if (env_.logTagged)
    env_.logTagged(tag, text);
  else
    LOG_TAG(rtc::LS_INFO, tag) << text;
}

std::string AppDelegate::GetAppVersion() const {
  std::string version = getVersion();
  size_t dot = version.find_last_of('.');
  return dot == std::string::npos ? version : version.substr(0, dot);
}

void AppDelegate::LuaLogObserver(const std::string& line) {
  static const std::string kPrint = "[LUA-print]";
  // The prefix has 11 characters and one more is skipped as separator, so "[LUA-print] hello" is
  // logged as "hello" under the tag lua. A line with nothing after the separator is logged as
  // empty text.
  if (line.compare(0, kPrint.size(), kPrint) == 0)
    LogTagged("lua", line.size() > kPrint.size() + 1 ? line.substr(kPrint.size() + 1) : std::string());
  else
    LogTagged("cocos", line);
}

// The attributes apply to windows created afterwards, so they must be set before any view exists.
// cocos2d clipping nodes need the stencil bits for their masks.
void AppDelegate::initGLContextAttrs() {
  GLContextAttrs attrs;
  attrs.redBits = attrs.greenBits = attrs.blueBits = attrs.alphaBits = 8;
  attrs.depthBits = 24;
  attrs.stencilBits = 8;
  GLView::setGLContextAttrs(attrs);
}

void AppDelegate::CreateLuaEngine() {
  // Removing the old engine first makes getInstance build a new one with an empty Lua state, so
  // globals and handlers from before are gone.
  ScriptEngineManager::getInstance()->removeScriptEngine();
  LuaEngine* engine = LuaEngine::getInstance();
  ScriptEngineManager::getInstance()->setScriptEngine(engine);
  std::string key = ConfigStr("App", "XXTEAKey", kDefaultXxteaKey);
  std::string sign = ConfigStr("App", "XXTEASign", kDefaultXxteaSign);
  // The key and sign must be set before the first script is loaded, since the stack uses them
  // while loading.
  engine->getLuaStack()->setXXTEAKeyAndSign(key.data(), static_cast<int>(key.size()), sign.data(),
                                            static_cast<int>(sign.size()));
  lua_State* L = engine->getLuaStack()->getLuaState();
  lua_module_register(L);
  registerLuaModules(L);
}

bool AppDelegate::applicationDidFinishLaunching() {
  Director* director = Director::getInstance();
  director->getScheduler()->unscheduleAllWithMinPriority(Scheduler::PRIORITY_NON_SYSTEM_MIN);
  director->setAnimationInterval(1.0f / 60);
  PlayEngineSoundsOnSpeaker();
  CreateLuaEngine();
  setLogObserver([this](const std::string& line) { LuaLogObserver(line); });

  FileUtils* files = FileUtils::getInstance();
  std::string writable = files->getWritablePath();
  localStorageInit(writable.empty() ? std::string() : writable + "/local.sqlite");
  if (ConfigInt("App", "CocosConsole", 0) != 0) EnableDebugConsole();
  // The temp folder is emptied at every start, so files in it last for one run at most. Without
  // the check, an empty writable path would turn this into a removal of "temp/" relative to the
  // working directory.
  if (!writable.empty()) {
    std::string temp = writable + "temp/";
    if (files->isDirectoryExist(temp)) files->removeDirectory(temp);
    files->createDirectory(temp);
  }
  // Comes last because it may run the entry script, which needs the engine, storage and temp
  // folder prepared above.
  CreateEngineView();
  log("applicationDidFinishLaunching");
  return true;
}

void AppDelegate::CreateEngineView() {
  Director* director = Director::getInstance();
  // A view is already there: the script starts here only for a student client on the math channel.
  if (director->getOpenGLView()) {
    if (env_.clientModeName == "student" && env_.channel == "math") RunEntryScript(0);
    return;
  }
  // Once the host has put the view into its main window, nothing runs yet; the script waits for a
  // later call such as EnterRoom.
  if (env_.createViewInMainWindow && env_.createViewInMainWindow()) return;

  // No main window control: a hidden window of its own, with the browser over it.
  GLViewImpl* view = nullptr;
  if (GLViewImpl::ensureGlfw()) {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    view = GLViewImpl::createWithRect("Brimo", Rect(0, 0, 1200, 644), 1.0f, false);
    // GLFW hints stay in force until changed, so visibility is switched back on for windows
    // created later.
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  }
  if (view) director->setOpenGLView(view);
  bool browser = env_.createMainBrowser && env_.createMainBrowser();
  // Without a browser there is no page to ask for a room, so the script starts at once and the
  // state counts as in the room.
  if (!browser) {
    RunEntryScript(0);
    in_room_ = true;
  }
}

// Runs the entry script and returns false if it fails. The mode and channel globals are set before
// the script so that it can read them while loading; a nonzero flag or an empty client mode leaves
// them out.
bool AppDelegate::RunEntryScript(int flag) {
  log("cliMode=%s", env_.clientModeName.c_str());
  LuaEngine* engine = LuaEngine::getInstance();
  if (!ScriptEngineManager::getInstance()->getScriptEngine())
    ScriptEngineManager::getInstance()->setScriptEngine(engine);
  if (!env_.clientModeName.empty() && flag == 0) {
    // Values go in through the Lua API, never as source text: a quote in the
    // channel of config.ini stays part of the string.
    lua_State* L = engine->getLuaStack()->getLuaState();
    SetGlobalString(L, "g_clientMode", env_.clientModeName);
    SetGlobalInt(L, "g_testMode", env_.testMode ? 1 : 0);
    SetGlobalInt(L, "g_intergrationMode", env_.integrationMode ? 1 : 0);
    SetGlobalString(L, "g_channel", env_.channel);
  }
  std::string script = ConfigStr("App", "ScriptFile", kDefaultScript);
  FileUtils* files = FileUtils::getInstance();
  // A launcher found by the file search wins over the configured script. The name passed on is
  // launcher.lua even when only launcher.luac exists.
  if (files->isFileExist("launcher.lua") || files->isFileExist("launcher.luac")) script = "launcher.lua";
  log("executeScriptFile=%s", script.c_str());
  // An empty script name runs nothing and still counts as started.
  if (!script.empty() && engine->executeScriptFile(script.c_str()) != 0) return false;
  lua_started_ = true;
  return true;
}

void AppDelegate::RestartLuaEngine() {
  CreateLuaEngine();
  Scheduler* scheduler = Director::getInstance()->getScheduler();
  // Scheduled callbacks and queued functions may refer to the Lua state just removed, so they are
  // dropped. That includes room changes still waiting in the queue.
  scheduler->unscheduleAllWithMinPriority(Scheduler::PRIORITY_NON_SYSTEM_MIN);
  scheduler->removeAllFunctionsToBePerformedInCocosThread();
  if (ConfigInt("App", "CocosConsole", 0) != 0) EnableDebugConsole();
}

// The Lua engine and the view belong to the cocos thread, so the work is queued there. True means
// queued, not entered. The queued call holds a bare pointer, so app must still exist when it runs;
// the same goes for PostLeaveRoom.
bool AppDelegate::PostEnterRoom(AppDelegate* app) {
  Director::getInstance()->getScheduler()->performFunctionInCocosThread([app] { app->EnterRoom(); });
  return true;
}

bool AppDelegate::PostLeaveRoom(AppDelegate* app) {
  Director::getInstance()->getScheduler()->performFunctionInCocosThread([app] { app->LeaveRoom(); });
  return true;
}

void AppDelegate::EnterRoom() {
  // The classroom page first: the script lays out on the view it shows.
  bool browser = env_.hasMainBrowser && env_.hasMainBrowser();
  if (browser && env_.selectMainPage) env_.selectMainPage(1);
  RunEntryScript(0);
  // Without a browser only the script runs: no recording starts, and neither the state nor the
  // hook changes.
  if (!browser) return;
  if (UserInt("Record", "AutoRecord", 0) != 0) StartAutoRecord();
  in_room_ = true;
  if (in_room_callback_) in_room_callback_(1);
}

void AppDelegate::LeaveRoom() {
  if (!env_.hasMainBrowser || !env_.hasMainBrowser()) return;
  if (env_.selectMainPage) env_.selectMainPage(0);
  if (env_.closeCurrentRoom)
    env_.closeCurrentRoom();
  else
    CloseCurrentRoom();
  StopAutoRecord();
  in_room_ = false;
  if (in_room_callback_) in_room_callback_(0);
  // The restart comes last, so closing the room and the hook still find the old Lua state.
  RestartLuaEngine();
}

void AppDelegate::StartAutoRecord() {
  // An id of 0 means nothing is being recorded. A capture that returns 0 therefore leaves the way
  // open for another attempt.
  if (record_id_ != 0) return;
  AutoRecordParams params;
  std::string folder = UserStr("Record", "SaveDir", "");
  std::string format = UserStr("Record", "Format", "flv");
  // A format that does not occur in this text, such as avi, is replaced by flv.
  if (std::string("flv.mp4.m3u8").find(format) == std::string::npos) format = "flv";
  params.videoBitRate = UserInt("Record", "VideoBitRate", 512000);
  params.audioBitRate = UserInt("Record", "AudioBitRate", 32768);
  params.maxWidth = UserInt("Record", "MaxWidth", 1440);
  params.maxHeight = UserInt("Record", "MaxHeight", 1024);
  params.fps = UserInt("Record", "Fps", 25);
  params.audioMode = UserInt("Record", "AudioMode", 3);

  // The room id comes from a page: one plain file-name component, never a path.
  std::string roomId = env_.getRoomConfigArg ? env_.getRoomConfigArg("roomId") : RoomConfigArg("roomId");
  std::string subject = SafeFileName(roomId, "room");
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[kMaxPath];
  // With folder /rec, subject room1 and 5 March, 14:07:09, this gives /rec/room1_0305_140709.flv.
  // tm_mon counts from 0, hence the + 1.
  int len = snprintf(buffer, sizeof(buffer), "%s/%s_%02d%02d_%02d%02d%02d.%s", folder.c_str(), subject.c_str(),
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, format.c_str());
  // snprintf returns the length it needed, so 256 or more means the path was cut. Recording is
  // given up then, because a shortened path would name a different file.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(buffer)) {
    log("auto record path too long in %s", folder.c_str());
    return;
  }
  params.path = buffer;
  params.window = GetCocosHwnd();
  record_id_ = env_.startWindowCapture ? env_.startWindowCapture(params) : 0;
}

void AppDelegate::StopAutoRecord() {
  if (record_id_ == 0) return;
  if (env_.stopCapture) env_.stopCapture(record_id_);
  record_id_ = 0;
}

void AppDelegate::Quit() {
  // The flag is set before anything is closed, so a second call, even one caused by closing the
  // browsers, returns at once.
  if (quitting_) return;
  quitting_ = true;
  StopAutoRecord();
  if (env_.closeAllBrowsers) env_.closeAllBrowsers();
  if (ScriptEngineManager::getInstance()->getScriptEngine()) Director::getInstance()->end();
}

// Returns -1 when there is no engine or no global function of that name, so a script need not
// define every hook. Restoring the stack top removes the value the lookup pushed.
int AppDelegate::CallLuaGlobal(const char* name) {
  if (!ScriptEngineManager::getInstance()->getScriptEngine() || !LuaEngine::peekInstance()) return -1;
  LuaStack* stack = LuaEngine::peekInstance()->getLuaStack();
  lua_State* L = stack->getLuaState();
  int top = lua_gettop(L);
  lua_getglobal(L, name);
  bool isFunction = lua_isfunction(L, -1);
  lua_settop(L, top);
  int ret = isFunction ? stack->executeGlobalFunction(name) : -1;
  lua_settop(L, top);
  return ret;
}

void AppDelegate::CallLuaHandlerWithText(int handler, const std::string& text) {
  // 0 stands for no handler.
  if (handler == 0) return;
  LuaStack* stack = LuaEngine::getInstance()->getLuaStack();
  stack->pushString(text.data(), static_cast<int>(text.size()));
  // The 1 is the number of arguments pushed; clean then empties the stack of whatever the handler
  // left.
  stack->executeFunctionByHandler(handler, 1);
  stack->clean();
}

void AppDelegate::applicationDidEnterBackground() {
  CallLuaGlobal("onAppEnterBackground");
  Director::getInstance()->stopAnimation();
  CocosDenshion::SimpleAudioEngine::getInstance()->pauseBackgroundMusic();
}

void AppDelegate::applicationWillEnterForeground() {
  CallLuaGlobal("onAppEnterForeground");
  Director::getInstance()->startAnimation();
  CocosDenshion::SimpleAudioEngine::getInstance()->resumeBackgroundMusic();
}

void AppDelegate::applicationScreenSizeChanged(int, int) { CallLuaGlobal("onResize"); }

// Null when there is no view or it is not a GLFW one, so callers must allow for null.
GLFWwindow* AppDelegate::GetCocosHwnd() const {
  auto* view = dynamic_cast<GLViewImpl*>(Director::getInstance()->getOpenGLView());
  return view ? view->getWindow() : nullptr;
}

bool AppDelegate::LoadBrowserUrl(const std::string& url) {
  return env_.loadBrowserUrl ? env_.loadBrowserUrl(url) : false;
}

int lua_module_register(lua_State* L) {
  // The engine's own bindings that courseware uses: its sound engine classes.
  RegisterEngineAudioModules(L);
  return 1;
}

// A registration may leave values on the Lua stack; resetting to top discards them, so the stack
// ends as it began and modules can be added without counting their results.
int registerLuaModules(lua_State* L) {
  int top = lua_gettop(L);
  luaopen_base(L);
  lua_settop(L, top);
  RegisterProtobufModule(L);
  lua_settop(L, top);
  RegisterRandomModule(L);
  lua_settop(L, top);
  luaopen_RoomService(L);
  lua_settop(L, top);
  register_gameswf_module(L);
  lua_settop(L, top);
  register_canvas_lua(L);
  lua_settop(L, top);
  luaopen_pocketsphinx(L);
  lua_settop(L, top);
  luaopen_lls(L);
  lua_settop(L, top);
  luaopen_DeviceApi(L);
  lua_settop(L, top);
  luaopen_RTCAudioEngine(L);
  lua_settop(L, top);
  luaopen_baseWindow(L);
  lua_settop(L, top);
  luaopen_flvplayer(L);
  luaopen_gaf(L);
  RegisterDownloaderClass(L);
  lua_settop(L, top);
  InstallLuaMicDataCallback();
  if (AppDelegate* app = AppDelegate::GetInstance()) {
    // The host's registrars run after the built-in modules and can therefore use or replace them.
    // Empty entries are skipped.
    for (auto& registrar : app->Environment().luaModuleRegistrars) {
      if (registrar) registrar(L);
      lua_settop(L, top);
    }
  }
  return 0;
}

}  // namespace tovel_cocos
