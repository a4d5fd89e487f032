/*
 * Converts Lua arguments to C++ values and carries results back. Handler calls are queued to the
 * main thread and find their Lua state only when they run, while LuaStateRef lets an object check
 * that the state it remembers is still current.
 */
#include "tovel_cocos/lua_args.h"

#include <utility>

extern "C" {
#include <lua.h>
}

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tolua_fix.h"
#include "tovel_cocos/lua_room_service.h"
#include "webrtc/base/logging.h"

namespace tovel_cocos {

bool ArgInt(lua_State* L, int i, const char* function, int* out) {
  double n = lua_tonumber(L, i);  // 0 for non-numbers
  if (RoundToInt32(n, out)) return true;
  LOG(LS_ERROR) << function << ": argument " << i << " (" << n << ") is not a 32-bit integer";
  return false;
}

// A refused number such as 3000000000 gives 0, whatever ArgInt left in value.
int ArgIntOr0(lua_State* L, int i, const char* function) {
  int value = 0;
  return ArgInt(L, i, function, &value) ? value : 0;
}

bool ArgString(lua_State* L, int i, std::string* out) {
  int type = lua_type(L, i);
  // lua_tolstring turns a number into a string in its stack slot, so do not use this on a key
  // during lua_next.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
  size_t len = 0;
  const char* s = lua_tolstring(L, i, &len);
  out->assign(s, len);
  return true;
}

std::string ArgTextOrEmpty(lua_State* L, int i) {
  std::string text;
  ArgString(L, i, &text);
  return text;
}

// Keeps the low 32 bits: 4294967297 becomes 1.
void PushInt32(lua_State* L, int64_t value) { lua_pushinteger(L, static_cast<int32_t>(value)); }

// Each call with a function takes a reference that keeps it alive until removed; nothing here
// removes it.
int ArgHandler(lua_State* L, int i) { return lua_isfunction(L, i) ? toluafix_ref_function(L, i, 0) : 0; }

void PostLuaHandler(int handler, LuaPusher push) {
  cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread(
      [handler, push = std::move(push)] {
        cocos2d::LuaStack* stack = cocos2d::LuaEngine::getInstance()->getLuaStack();
        lua_State* L = stack->getLuaState();
        int top = lua_gettop(L);
        // Pushes onto the state current now, so push must use the L it is given and not one
        // captured when posting.
        int nargs = push ? push(L) : 0;
        stack->executeFunctionByHandler(handler, nargs);
        lua_settop(L, top);
      });
}

LuaStateRef::LuaStateRef(lua_State* L)
    : state_(L),
      state_id_(cocos2d::LuaStack::fromState(L) ? cocos2d::LuaStack::fromState(L)->getStateId() : 0),
      main_thread_(std::this_thread::get_id()) {}

lua_State* LuaStateRef::Current(const char* what) const {
  // Tested first, so that the engine is not touched from a wrong thread.
  if (std::this_thread::get_id() != main_thread_) {
    LOG(LS_ERROR) << what << ": call into Lua off the engine's main thread dropped";
    return nullptr;
  }
  cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
  if (!engine) return nullptr;
  cocos2d::LuaStack* stack = engine->getLuaStack();
  // The id is compared as well because a new state can be allocated at the address of a closed
  // one.
  if (!stack || stack->getLuaState() != state_ || stack->getStateId() != state_id_) return nullptr;
  return state_;
}

}  // namespace tovel_cocos
