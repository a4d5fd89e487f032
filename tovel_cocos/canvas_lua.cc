// Lua class CanvasNode (base ccui.Widget) with saveToFile, dirty, clear and
// getVG, on top of the drawing bindings. Checks follow tolua++: a mismatch
// raises "#ferror in function '<name>'.", a nil or destroyed canvas "invalid
// 'self' in function '<name>'". Errors jump over C++ frames, so nothing with
// a destructor is alive when one is raised.
#include <tolua++.h>

extern "C" {
#include <lauxlib.h>
}

#include <cstdio>
#include <string>

#include "LuaBasicConversions.h"
#include "tovel_cocos/canvas_node.h"
#include "tovel_cocos/nanovg_lua.h"

namespace tovel_cocos {
namespace {

const char kType[] = "CanvasNode";

CanvasNode* Self(lua_State* L, bool ok, tolua_Error* err, const char* fn) {
  char message[96];
  if (!ok) {
    snprintf(message, sizeof(message), "#ferror in function '%s'.", fn);
    tolua_error(L, message, err);
    return nullptr;
  }
  // tolua++ lets nil pass as self; so does a canvas that is gone.
  auto* self = static_cast<CanvasNode*>(tolua_tousertype(L, 1, nullptr));
  if (!self) {
    snprintf(message, sizeof(message), "invalid 'self' in function '%s'", fn);
    tolua_error(L, message, nullptr);
  }
  return self;
}

int l_saveToFile(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err);
  if (ok && lua_type(L, 2) != LUA_TSTRING) {  // nil is no file name
    err.index = 2;
    err.array = 0;
    err.type = "string";
    ok = false;
  }
  ok = ok && tolua_isnoobj(L, 3, &err);
  CanvasNode* self = Self(L, ok, &err, "saveToFile");
  size_t length = 0;
  const char* name = lua_tolstring(L, 2, &length);
  self->saveToFile(std::string(name, length));
  return 0;
}

int l_dirty(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isnoobj(L, 2, &err);
  Self(L, ok, &err, "dirty")->dirty();
  return 0;
}

int l_clear(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err);
  for (int i = 2; ok && i <= 5; ++i) ok = tolua_isnumber(L, i, 1, &err);
  ok = ok && tolua_isnoobj(L, 6, &err);
  CanvasNode* self = Self(L, ok, &err, "clear");
  auto component = [L](int i) { return static_cast<float>(tolua_tonumber(L, i, 0)); };
  self->clear(component(2), component(3), component(4), component(5));
  return 0;
}

int l_getVG(lua_State* L) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, kType, 0, &err) && tolua_isnoobj(L, 2, &err);
  NVGcontext* vg = Self(L, ok, &err, "getVG")->getVG();
  if (vg)
    tolua_pushusertype(L, vg, "NVGcontext");
  else
    lua_pushnil(L);
  return 1;
}

}  // namespace

void register_canvas_lua(lua_State* L) {
  static bool typeKnown = false;
  if (!typeKnown) {
    cocos2d::registerLuaTypeName(typeid(CanvasNode), kType);
    typeKnown = true;
  }
  register_nanovg_lua(L);
  tolua_open(L);
  tolua_usertype(L, kType);
  tolua_usertype(L, "ccui.Widget");  // already there in an engine state
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, kType, kType, "ccui.Widget", nullptr);
  tolua_beginmodule(L, kType);
  tolua_function(L, "saveToFile", l_saveToFile);
  tolua_function(L, "dirty", l_dirty);
  tolua_function(L, "clear", l_clear);
  tolua_function(L, "getVG", l_getVG);
  tolua_endmodule(L);
  tolua_endmodule(L);
}

}  // namespace tovel_cocos
