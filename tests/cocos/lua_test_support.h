// A launched application whose Lua engine runs the program's modules, with
// helpers to run script text and to pump the main-thread queue until a Lua
// condition holds.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "app_test_support.h"

namespace cocos_test {

class LuaModuleFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
    main_thread_ = std::this_thread::get_id();
    // on_main() tells a handler whether it runs on the thread that drives the engine.
    lua_register(L(), "on_main", [](lua_State* L) {
      lua_pushboolean(L, std::this_thread::get_id() == main_thread_);
      return 1;
    });
  }

  static lua_State* L() { return cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState(); }
  static int Run(const std::string& code) { return cocos2d::LuaEngine::getInstance()->executeString(code.c_str()); }
  // The value of a Lua expression as text.
  static std::string Eval(const std::string& expression) {
    Run("g_eval = tostring(" + expression + ")");
    return Global("g_eval");
  }

  // Runs the main-thread queue until the Lua expression is true; false after
  // the (generous) time-out.
  static bool PumpUntil(const std::string& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      cocos2d::Director::getInstance()->getScheduler()->update(0);
      if (Run("return (" + condition + ") and 1 or 0") == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static inline std::thread::id main_thread_;
};

}  // namespace cocos_test
