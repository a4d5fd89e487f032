// A configured application delegate for tests: settings in maps, script
// files in a temporary folder, every hook recorded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "test_dirs.h"
#include "tovel_cocos/app_delegate.h"
#include "xxtea.h"

namespace cocos_test {

// The environment's hooks hold a pointer to this fixture and write into its members, so the
// delegate must not outlive them.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before the file utilities are created anew, so that they work out the
    // writable path from this test's own folder.
    setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    cocos2d::FileUtils::destroyInstance();
    cocos2d::FileUtils::getInstance()->setSearchPaths({scripts_.path()});
    auto* director = cocos2d::Director::getInstance();
    director->prepareRun();
    // The scheduler belongs to the shared director; functions and timers left by an earlier test
    // would otherwise run in this one.
    director->getScheduler()->removeAllFunctionsToBePerformedInCocosThread();
    director->getScheduler()->unscheduleAll();
    config_["App/XXTEAKey"] = "t5est7key99";
  }
  void TearDown() override {
    // The log and the page list are declared after app_, so they would be destroyed before it.
    // Resetting it here lets its destructor still use the hooks.
    app_.reset();
    cocos2d::FileUtils::destroyInstance();
    unsetenv("XDG_DATA_HOME");
  }

  tovel_cocos::AppEnvironment Environment() {
    tovel_cocos::AppEnvironment env;
    env.clientModeName = "student";
    env.testMode = true;
    env.integrationMode = false;
    env.channel = "brimo";
    // Looks the setting up at each call, so a change to config_ counts for later reads even after
    // a launch. Text that is not a number reads as 0.
    env.getConfigInt = [this](const std::string& s, const std::string& k, int def) {
      auto it = config_.find(s + "/" + k);
      return it == config_.end() ? def : atoi(it->second.c_str());
    };
    env.getConfigStr = [this](const std::string& s, const std::string& k, const std::string& def) {
      auto it = config_.find(s + "/" + k);
      return it == config_.end() ? def : it->second;
    };
    env.getUserInt = [this](const std::string& g, const std::string& k, int def) {
      auto it = user_.find(g + "/" + k);
      // Unlike the config hooks, a miss also stores the default. Inserting into a map leaves "it"
      // at end(), so the next line still returns def.
      if (it == user_.end()) user_[g + "/" + k] = std::to_string(def);
      return it == user_.end() ? def : atoi(it->second.c_str());
    };
    env.getUserStr = [this](const std::string& g, const std::string& k, const std::string& def) {
      auto it = user_.find(g + "/" + k);
      if (it == user_.end()) user_[g + "/" + k] = def;
      return it == user_.end() ? def : it->second;
    };
    env.logTagged = [this](const std::string& tag, const std::string& text) {
      std::lock_guard<std::mutex> guard(log_lock_);
      log_.push_back("(" + tag + ") " + text);
    };
    env.createViewInMainWindow = [this] {
      ++view_creations_;
      return true;
    };
    env.selectMainPage = [this](int page) {
      pages_.push_back(page);
      return true;
    };
    env.hasMainBrowser = [this] { return has_browser_; };
    env.closeAllBrowsers = [this] { ++browser_closes_; };
    env.closeCurrentRoom = [this] { ++room_closes_; };
    return env;
  }

  // Builds the delegate and runs its launch step.
  tovel_cocos::AppDelegate& Launch() {
    // When a delegate already exists, the new one is constructed before the assignment destroys
    // the old one. Tests that must not have both alive reset app_ first. The returned reference is
    // valid until app_ is replaced or reset.
    app_ = std::make_unique<tovel_cocos::AppDelegate>(Environment());
    app_->initGLContextAttrs();
    EXPECT_TRUE(app_->applicationDidFinishLaunching());
    return *app_;
  }

  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(log_lock_);
    for (const auto& line : log_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string AllLog() {
    // The mutex is not recursive, so this must not be called while the lock is held.
    std::lock_guard<std::mutex> guard(log_lock_);
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }

  // The value of a global of the current Lua engine, as text ("nil" when unset).
  static std::string Global(const char* name) {
    // Asks for the engine at each call, because a pointer kept from before a restart would belong
    // to the old engine.
    lua_State* L = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    lua_getglobal(L, name);
    // Numbers come back as text, so 2 reads as "2". Tables, functions and booleans have no text
    // form here and give "?".
    std::string value = lua_isnil(L, -1) ? "nil" : (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_pop(L, 1);
    return value;
  }

  // The prefix marks the script as encrypted. The key is read from config_ at the call, so a test
  // that changes the key must do so before encrypting.
  std::string Encrypt(const std::string& plain) {
    return "38vox" + cocos2d::xxtea_encrypt(plain, config_["App/XXTEAKey"]);
  }

  TempDir data_, scripts_;
  std::map<std::string, std::string> config_, user_;
  std::unique_ptr<tovel_cocos::AppDelegate> app_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
  std::vector<int> pages_;
  bool has_browser_ = true;
  int view_creations_ = 0, browser_closes_ = 0, room_closes_ = 0;
};

}  // namespace cocos_test
