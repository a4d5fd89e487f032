// The engine's Lua script engine: one process-wide instance holding one
// LuaStack. Deleting it (through ScriptEngineManager) closes its Lua state;
// the next getInstance() makes a fresh one.
#pragma once

#include "CCLuaStack.h"
#include "base/CCScriptSupport.h"

namespace cocos2d {

class LuaEngine : public ScriptEngineProtocol {
 public:
  static LuaEngine* getInstance();
  // The current instance, without creating one.
  static LuaEngine* peekInstance();
  ~LuaEngine() override;

  LuaStack* getLuaStack() const { return _stack; }
  ccScriptType getScriptType() override { return kScriptTypeLua; }
  void addSearchPath(const char* path) { _stack->addSearchPath(path); }
  void addLuaLoader(lua_CFunction func) { _stack->addLuaLoader(func); }

  int executeString(const char* codes) override;
  int executeScriptFile(const char* filename) override;
  int executeGlobalFunction(const char* functionName) override;
  void removeScriptHandler(int handler) override;

 private:
  LuaEngine() = default;
  bool init();
  LuaStack* _stack = nullptr;
};

}  // namespace cocos2d
