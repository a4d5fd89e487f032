// The program's engine application: starts the Lua engine with the program's
// modules, places the engine view, runs the courseware entry script when a
// class is entered and starts a fresh Lua engine when it is left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cocos2d.h"

struct GLFWwindow;
struct lua_State;

namespace tovel_cocos {

// A window recording started when a class is entered.
struct AutoRecordParams {
  std::string path;
  int audioMode = 3;
  int fps = 25;
  int maxWidth = 1440;
  int maxHeight = 1024;
  int videoBitRate = 512000;
  int audioBitRate = 32768;
  GLFWwindow* window = nullptr;
};

// What the delegate uses of the shell, the native windows and the browser
// integration. The shell fills it before the engine runs; every hook may be
// left empty (then the step it serves is skipped, or the default given here
// applies).
struct AppEnvironment {
  // Client mode name ("student", ...), test and integration flags, channel.
  std::string clientModeName;
  bool testMode = false;
  bool integrationMode = false;
  std::string channel;

  // config.ini (section, key, default); defaults when empty.
  std::function<int(const std::string&, const std::string&, int)> getConfigInt;
  std::function<std::string(const std::string&, const std::string&, const std::string&)> getConfigStr;
  // config.json (group, key, default); a missing key is stored with the default.
  std::function<int(const std::string&, const std::string&, int)> getUserInt;
  std::function<std::string(const std::string&, const std::string&, const std::string&)> getUserStr;
  // One tagged INFO line of the program's log; stdout when empty.
  std::function<void(const std::string& tag, const std::string& text)> logTagged;

  // Creates the engine view in the main window's engine-view control; false
  // when the main window has no such control.
  std::function<bool()> createViewInMainWindow;
  // Selects a page of the main window's "page_tab" (0 lobby, 1 classroom);
  // false when the main window or the tab does not exist.
  std::function<bool(int page)> selectMainPage;
  // Browser integration: whether a main browser exists (and has a window),
  // creating the main browser over the stand-alone view, closing them all.
  std::function<bool()> hasMainBrowser;
  std::function<bool()> createMainBrowser;
  std::function<void()> closeAllBrowsers;
  std::function<bool(const std::string& url)> loadBrowserUrl;
  // The start page of the main browser (with its time stamp).
  std::function<std::string()> getStartUrl;
  // Recording of the engine window: id (0 = not started), and stop.
  std::function<uint32_t(const AutoRecordParams&)> startWindowCapture;
  std::function<void(uint32_t id)> stopCapture;
  // Room configuration value by key (empty when missing) and closing the
  // current room; the Lua room module provides defaults when it is built.
  std::function<std::string(const std::string& key)> getRoomConfigArg;
  std::function<void()> closeCurrentRoom;
  // Registrations of Lua modules owned by other parts of the program, run in
  // this order after the room service class by registerLuaModules.
  std::vector<std::function<void(lua_State*)>> luaModuleRegistrars;
};

class AppDelegate : public cocos2d::Application {
 public:
  explicit AppDelegate(AppEnvironment environment = {});
  ~AppDelegate() override;

  static AppDelegate* GetInstance();  // the application, when it is this class

  bool applicationDidFinishLaunching() override;
  void applicationDidEnterBackground() override;
  void applicationWillEnterForeground() override;
  void initGLContextAttrs() override;
  void applicationScreenSizeChanged(int newWidth, int newHeight) override;

  // Runs the entry script; flag 0 defines the four globals first.
  bool RunEntryScript(int flag);
  // A new Lua engine (and state) in place of the current one, with the
  // program's modules; scheduled work and queued main-thread work are dropped.
  void RestartLuaEngine();
  void EnterRoom();
  void LeaveRoom();
  void Quit();

  // Queue EnterRoom / LeaveRoom on the engine's main thread; callable from
  // any thread.
  static bool PostEnterRoom(AppDelegate* app);
  static bool PostLeaveRoom(AppDelegate* app);

  // The Lua global function's result, or -1 without engine or function.
  int CallLuaGlobal(const char* name);
  void CallLuaHandlerWithText(int handler, const std::string& text);
  GLFWwindow* GetCocosHwnd() const;
  bool LoadBrowserUrl(const std::string& url);
  std::string GetStartUrl() const { return env_.getStartUrl ? env_.getStartUrl() : std::string(); }
  // The application version without its last dot-separated component.
  std::string GetAppVersion() const;

  bool IsInRoom() const { return in_room_; }
  bool IsLuaStarted() const { return lua_started_; }
  uint32_t AutoRecordId() const { return record_id_; }
  void SetInRoomCallback(std::function<void(int)> callback) { in_room_callback_ = std::move(callback); }
  AppEnvironment& Environment() { return env_; }

  // "[LUA-print] x" lines go to the log tagged "lua" as "x", others as "cocos".
  void LuaLogObserver(const std::string& line);

 private:
  void CreateLuaEngine();
  void CreateEngineView();
  void StartAutoRecord();
  void StopAutoRecord();
  int ConfigInt(const std::string& section, const std::string& key, int def) const;
  std::string ConfigStr(const std::string& section, const std::string& key, const std::string& def) const;
  int UserInt(const std::string& group, const std::string& key, int def) const;
  std::string UserStr(const std::string& group, const std::string& key, const std::string& def) const;
  void LogTagged(const std::string& tag, const std::string& text) const;

  AppEnvironment env_;
  bool quitting_ = false;
  bool lua_started_ = false;
  bool in_room_ = false;
  std::function<void(int)> in_room_callback_;
  uint32_t record_id_ = 0;
};

// The engine's own Lua modules; returns 1.
int lua_module_register(lua_State* L);
// The program's Lua modules, in their fixed order; the stack is left as found.
int registerLuaModules(lua_State* L);

}  // namespace tovel_cocos
