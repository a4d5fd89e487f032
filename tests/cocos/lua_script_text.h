// Script text run in a Lua state by tests: the error text of a chunk, and the
// value of an expression as text.
#pragma once

#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace cocos_test {

// Runs code; "" when it ran, else the error text.
inline std::string RunLuaText(lua_State* L, const std::string& code) {
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return error;
  }
  return "";
}

// tostring() of the expression, or "error: " and the error text.
inline std::string EvalLuaText(lua_State* L, const std::string& expression) {
  std::string error = RunLuaText(L, "g_eval = tostring(" + expression + ")");
  if (!error.empty()) return "error: " + error;
  lua_getglobal(L, "g_eval");
  std::string value = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  return value;
}

}  // namespace cocos_test
