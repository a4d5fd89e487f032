#include "tolua_fix.h"

extern "C" {
#include <lauxlib.h>
}

namespace {
const char kFunctionMapping[] = "toluafix_refid_function_mapping";
int g_lastRefId = 0;

void PushMapping(lua_State* L) {
  lua_pushstring(L, kFunctionMapping);
  lua_rawget(L, LUA_REGISTRYINDEX);
}
}  // namespace

void toluafix_open(lua_State* L) {
  lua_pushstring(L, kFunctionMapping);
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int toluafix_ref_function(lua_State* L, int lo, int) {
  if (!lua_isfunction(L, lo)) return 0;
  if (lo < 0 && lo > LUA_REGISTRYINDEX) lo = lua_gettop(L) + lo + 1;
  int refid = ++g_lastRefId;
  PushMapping(L);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 0;
  }
  lua_pushinteger(L, refid);
  lua_pushvalue(L, lo);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return refid;
}

void toluafix_get_function_by_refid(lua_State* L, int refid) {
  PushMapping(L);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushnil(L);
    return;
  }
  lua_pushinteger(L, refid);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

void toluafix_remove_function_by_refid(lua_State* L, int refid) {
  PushMapping(L);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushinteger(L, refid);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

int toluafix_isfunction(lua_State* L, int lo, const char*, int def, void*) {
  if (lua_gettop(L) < (lo < 0 ? -lo : lo) && def) return 1;
  return lua_isfunction(L, lo) ? 1 : 0;
}
