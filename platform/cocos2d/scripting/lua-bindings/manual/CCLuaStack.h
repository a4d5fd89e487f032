// One Lua state of the engine with the calls native code makes into it:
// strings and script files (plain or XXTEA-encrypted), global functions,
// referenced handler functions, and the values pushed as their arguments.
//
// Return values of the execute functions: the chunk's or function's first
// result when it is a number (as int) or a boolean (0/1), 0 otherwise, and
// -1 when loading or running failed (the error is logged, or handed to the
// script's __G__TRACKBACK__ when it defines one).
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <lua.h>
}

#include "CCLuaValue.h"
#include "base/CCRef.h"

namespace cocos2d {

class LuaStack : public Ref {
 public:
  static constexpr int kError = -1;

  static LuaStack* create();
  ~LuaStack() override;

  lua_State* getLuaState() const { return _state; }

  // Adds "<path>/?.lua" in front of package.path (searched by require).
  void addSearchPath(const char* path);
  void addLuaLoader(lua_CFunction func);

  int executeString(const char* codes);
  int executeScriptFile(const char* filename);
  int executeGlobalFunction(const char* functionName);
  // Calls the function below the numArgs arguments on top of the stack.
  int executeFunction(int numArgs);
  int executeFunctionByHandler(int handler, int numArgs);
  bool pushFunctionByHandler(int handler);
  void removeScriptHandler(int handler);

  void clean();
  void pushInt(int value);
  void pushFloat(float value);
  void pushLong(long value);
  void pushBoolean(bool value);
  void pushString(const char* value);
  void pushString(const char* value, int length);
  void pushNil();
  void pushLuaValue(const LuaValue& value);
  void pushLuaValueDict(const LuaValueDict& dict);
  void pushLuaValueArray(const LuaValueArray& array);

  // Scripts whose content begins with sign are XXTEA-decrypted with key.
  void setXXTEAKeyAndSign(const char* key, int keyLen, const char* sign, int signLen);
  void cleanupXXTEAKeyAndSign();

  // Loads a chunk (decrypting it when it carries the sign) and leaves the
  // function on the stack; on failure leaves the message and returns non-zero.
  int luaLoadBuffer(lua_State* L, const char* chunk, int chunkSize, const char* chunkName);

  static LuaStack* fromState(lua_State* L);
  // Unique for each stack ever made in the process: tells a new state from an
  // old one even when the allocator gives it the same address.
  uint64_t getStateId() const { return _stateId; }

 protected:
  friend class LuaEngine;
  LuaStack() = default;
  bool init();

 private:
  lua_State* _state = nullptr;
  uint64_t _stateId = 0;
  bool _xxteaEnabled = false;
  std::string _xxteaKey;
  std::string _xxteaSign;
};

}  // namespace cocos2d
