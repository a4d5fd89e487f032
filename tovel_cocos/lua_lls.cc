// Lua module "lls": the cloud read-aloud assessment for courseware scripts.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <string>

#include "CCLuaEngine.h"
#include "tolua_fix.h"
#include "tovel_cocos/lua_room_service.h"
#include "tovel_cocos/lua_speech.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/speech/LlsRecognizer.h"

namespace tovel_cocos {
namespace {

// What one assessment's report needs to reach its Lua function.
struct Delivery {
  uint64_t state_id;
  int handler;
};

// On TLWork, once per assessment: the kind and text go to the main thread.
void PostResult(int kind, const char* text, void* user_data) {
  auto* delivery = static_cast<Delivery*>(user_data);
  std::string copy = text ? text : "";
  DeliverToLuaHandler(delivery->state_id, delivery->handler, [kind, copy](cocos2d::LuaStack* stack) {
    stack->pushInt(kind);
    stack->pushString(copy.data(), static_cast<int>(copy.size()));
    return 2;
  });
  delete delivery;
}

const char* Text(lua_State* L, int i) {
  return lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER ? lua_tostring(L, i) : nullptr;
}

bool Int(lua_State* L, int i, int fallback, int* out) {
  if (lua_gettop(L) < i) {
    *out = fallback;
    return true;
  }
  if (RoundToInt32(lua_tonumber(L, i), out) && lua_isnumber(L, i)) return true;
  LOG(LS_ERROR) << "lls.Init: argument " << i << " is not a 32-bit integer";
  return false;
}

int l_Init(lua_State* L) {
  int timeout = 0, level = 0, audience = 0;
  bool ok = Int(L, 4, 16000, &timeout) && Int(L, 5, 8, &level) && Int(L, 6, 0, &audience) &&
            tovel_rtc::LlsRecognizer::Init(Text(L, 1), Text(L, 2), Text(L, 3), timeout, level, audience);
  lua_pushboolean(L, ok);
  return 1;
}

int l_AlignLine(lua_State* L) {
  const char* wav = Text(L, 1);
  const char* ref = Text(L, 2);
  int handler = lua_isfunction(L, 3) ? toluafix_ref_function(L, 3, 0) : 0;
  if (!wav || !ref || !handler) {
    LOG(LS_ERROR) << "lls.AlignLine: expects a WAV path, a reference text and a function";
    if (handler) cocos2d::LuaStack::fromState(L)->removeScriptHandler(handler);
    lua_pushboolean(L, false);
    return 1;
  }
  auto* delivery = new Delivery{LuaStateId(L), handler};
  bool started = tovel_rtc::LlsRecognizer::AlignLine(ref, wav, &PostResult, delivery);
  if (!started) {
    cocos2d::LuaStack::fromState(L)->removeScriptHandler(handler);
    delete delivery;
  }
  lua_pushboolean(L, started);
  return 1;
}

const luaL_Reg kFunctions[] = {{"Init", l_Init}, {"AlignLine", l_AlignLine}, {nullptr, nullptr}};

}  // namespace

int luaopen_lls(lua_State* L) {
  luaL_register(L, "lls", kFunctions);
  lua_pop(L, 1);
  return 0;
}

}  // namespace tovel_cocos

#else

namespace tovel_cocos {
int luaopen_lls(lua_State*) { return 0; }
}  // namespace tovel_cocos

#endif
