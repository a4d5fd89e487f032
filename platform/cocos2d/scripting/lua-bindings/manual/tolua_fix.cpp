/*
 * Keeps two tables in the Lua registry: id to function, so native code can hold Lua callbacks, and
 * object address to type name. The type names serve destruction: the hook installed by
 * toluafix_open walks the listed states and uses the name to find and empty the object's userdata.
 * toluafix_open must run on a state before its ids or objects can be tracked.
 */
#include "tolua_fix.h"

#include <tolua++.h>

extern "C" {
#include <lauxlib.h>
}

#include <algorithm>
#include <vector>

#include "base/CCRef.h"

namespace {
const char kFunctionMapping[] = "toluafix_refid_function_mapping";
const char kObjectTypes[] = "toluafix_object_type_mapping";  // lightuserdata -> type name
// Shared by the states and raised before use, so ids start at 1 and 0 is free to mean failure.
int g_lastRefId = 0;
unsigned int g_lastLuaId = 0;
std::vector<lua_State*> g_openStates;

// Clears the object's userdata (and its entry) in the ubox of its type.
void ForgetObject(lua_State* L, cocos2d::Ref* object) {
  int top = lua_gettop(L);
  lua_pushstring(L, kObjectTypes);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  lua_pushlightuserdata(L, object);
  lua_rawget(L, -2);
  // Null when the object was never pushed in this state; then there is no userdata to clear.
  const char* type = lua_tostring(L, -1);
  if (type) {
    luaL_getmetatable(L, type);
    lua_pushstring(L, "tolua_ubox");
    lua_rawget(L, -2);
    // The ubox may sit in the type's metatable or, failing that, in the registry.
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_pushstring(L, "tolua_ubox");
      lua_rawget(L, LUA_REGISTRYINDEX);
    }
    if (lua_istable(L, -1)) {
      lua_pushlightuserdata(L, object);
      lua_rawget(L, -2);
      // The pointer is cleared before the entry goes, because the entry is the way to reach the
      // userdata. Removing the entry keeps a new object at the same address from getting the old
      // userdata.
      if (void** ud = static_cast<void**>(lua_touserdata(L, -1))) *ud = nullptr;
      lua_pop(L, 1);
      lua_pushlightuserdata(L, object);
      lua_pushnil(L);
      lua_rawset(L, -3);
    }
  }
  // Leaves just the type-name table on the stack, whichever branch ran above.
  lua_settop(L, top + 1);
  lua_pushlightuserdata(L, object);
  lua_pushnil(L);
  lua_rawset(L, -3);
  lua_settop(L, top);
}

void ObjectDestroyed(cocos2d::Ref* object) {
  for (lua_State* L : g_openStates) ForgetObject(L, object);
}

void PushMapping(lua_State* L) {
  lua_pushstring(L, kFunctionMapping);
  lua_rawget(L, LUA_REGISTRYINDEX);
}
}  // namespace

void toluafix_open(lua_State* L) {
  lua_pushstring(L, kFunctionMapping);
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  lua_pushstring(L, kObjectTypes);
  lua_newtable(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  // A repeated open replaces both tables with empty ones but lists the state once.
  if (std::find(g_openStates.begin(), g_openStates.end(), L) == g_openStates.end()) g_openStates.push_back(L);
  cocos2d::Ref::s_scriptObjectDestroyed = ObjectDestroyed;
}

void toluafix_close(lua_State* L) {
  g_openStates.erase(std::remove(g_openStates.begin(), g_openStates.end(), L), g_openStates.end());
}

void toluafix_pushusertype_ccobject(lua_State* L, cocos2d::Ref* object, const char* type) {
  if (!object || !type) {
    lua_pushnil(L);
    return;
  }
  if (!object->_luaID) object->_luaID = ++g_lastLuaId;
  lua_pushstring(L, kObjectTypes);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) {
    lua_pushlightuserdata(L, object);
    lua_pushstring(L, type);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
  tolua_pushusertype(L, object, type);
}

int toluafix_ref_function(lua_State* L, int lo, int) {
  if (!lua_isfunction(L, lo)) return 0;
  // A relative index must become absolute before the mapping table is pushed: with 3 values, -1
  // becomes 3. Pseudo-indices stay as they are.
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
  // Drops the table from under the result, so exactly one value is left.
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
  // An absent argument passes when def is set: 2 values, lo 3. An explicit nil is present and
  // fails.
  if (lua_gettop(L) < (lo < 0 ? -lo : lo) && def) return 1;
  return lua_isfunction(L, lo) ? 1 : 0;
}
