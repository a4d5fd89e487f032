// Argument and result conventions shared by the program's Lua modules, and the
// rule by which results made on other threads reach Lua on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct lua_State;

namespace tovel_cocos {

// Argument i as a 32-bit integer: numbers and numeric strings rounded to the
// nearest integer, halves to even (the interpreter here truncates in
// lua_tointeger); other types read as 0. NaN, infinities and numbers outside
// the 32-bit range are refused with a logged error naming `function`.
bool ArgInt(lua_State* L, int i, const char* function, int* out);
// The same, with 0 for a refused number (modules whose functions carry on with
// the converted default).
int ArgIntOr0(lua_State* L, int i, const char* function);

// Text of argument i: strings and numbers; false (out untouched) for the rest.
bool ArgString(lua_State* L, int i, std::string* out);
// Text of argument i, "" for anything that is not a string or number.
std::string ArgTextOrEmpty(lua_State* L, int i);

// Values the modules hand back as 32-bit integers are cut to int32_t.
void PushInt32(lua_State* L, int64_t value);

// Pushes the arguments of a handler call; returns their count.
using LuaPusher = std::function<int(lua_State*)>;

// Calls the engine function reference `handler` with the pushed arguments on
// the engine's main thread, through its queue of posted functions: calls run in
// posting order, after the current Lua code has returned. Handler 0 runs
// nothing (the engine logs that it is no function).
void PostLuaHandler(int handler, LuaPusher push);

// The engine reference of argument i when it is a function, else 0.
int ArgHandler(lua_State* L, int i);

// The Lua state that was current when an object was made (on the engine's
// main thread), for objects that call into it later: the engine may have been
// restarted since, and a call may have slipped onto another thread.
class LuaStateRef {
 public:
  explicit LuaStateRef(lua_State* L);
  // The state, when it is still the engine's current one and the caller is on
  // the thread that made this reference; null otherwise (the wrong thread is
  // logged with `what`, an old state is not).
  lua_State* Current(const char* what) const;

 private:
  lua_State* state_;
  uint64_t state_id_;
  std::thread::id main_thread_;
};

}  // namespace tovel_cocos
