/*
 * Maps the dynamic class of an engine object to its Lua type name and builds Lua values from
 * native ones.
 */
#include "LuaBasicConversions.h"

#include <map>
#include <string>

#include "tolua_fix.h"

namespace cocos2d {
namespace {

// Allocated once and never freed, so the map stays usable while other statics are destroyed at
// exit.
std::map<std::string, std::string>& TypeNames() {
  static auto* names = new std::map<std::string, std::string>();
  return *names;
}

}  // namespace

void registerLuaTypeName(const std::type_info& type, const char* luaType) {
  if (luaType) TypeNames()[type.name()] = luaType;
}

// Matches the exact class only: an unregistered subclass gets the fallback, not its nearest
// registered base.
const char* getLuaTypeName(const Ref* object, const char* fallback) {
  if (!object) return fallback;
  auto it = TypeNames().find(typeid(*object).name());
  return it != TypeNames().end() ? it->second.c_str() : fallback;
}

void object_to_luaval(lua_State* L, const char* type, Ref* object) {
  toluafix_pushusertype_ccobject(L, object, getLuaTypeName(object, type));
}

void rect_to_luaval(lua_State* L, const Rect& rect) {
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, rect.origin.x);
  lua_setfield(L, -2, "x");
  lua_pushnumber(L, rect.origin.y);
  lua_setfield(L, -2, "y");
  lua_pushnumber(L, rect.size.width);
  lua_setfield(L, -2, "width");
  lua_pushnumber(L, rect.size.height);
  lua_setfield(L, -2, "height");
}

}  // namespace cocos2d
