// Engine objects to Lua: each native class that Lua knows is registered with
// its tolua++ type name, and an object is pushed as the type of its dynamic
// class (a sprite handed out as a node arrives in Lua as "cc.Sprite").
#pragma once

#include <typeinfo>

extern "C" {
#include <lua.h>
}

#include "base/CCRef.h"
#include "base/ccTypes.h"

namespace cocos2d {

// Makes the Lua type name of a native class known (once per process).
void registerLuaTypeName(const std::type_info& type, const char* luaType);
// The Lua type name of the object's dynamic class, or fallback when the class
// is unknown.
const char* getLuaTypeName(const Ref* object, const char* fallback);

// Pushes the object by its dynamic type (nil for null).
void object_to_luaval(lua_State* L, const char* type, Ref* object);

// Pushes a rectangle as the table {x, y, width, height}.
void rect_to_luaval(lua_State* L, const Rect& rect);

// Registers the classes cc.Ref, cc.Node, cc.Scene, cc.Sprite, cc.Director and
// cc.ProtectedNode in the module table "cc", and ccui.Widget in "ccui".
int register_all_cocos2dx_base(lua_State* L);

}  // namespace cocos2d
