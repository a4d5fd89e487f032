// Lua functions kept by native code: each referenced function gets a
// positive id under which native code can push it back later.
#pragma once

extern "C" {
#include <lua.h>
}

namespace cocos2d {
class Ref;
}

// Creates the reference tables in the registry of L.
void toluafix_open(lua_State* L);
// Forgets L before it is closed (engine objects destroyed later no longer
// look for their handles there).
void toluafix_close(lua_State* L);
// Pushes an engine object as a userdata of that tolua++ type (nil for null).
// When the object is destroyed its userdata in every open state points to
// nothing, which the bindings report as an invalid 'self'.
void toluafix_pushusertype_ccobject(lua_State* L, cocos2d::Ref* object, const char* type);
// References the function at index lo; 0 when that value is not a function.
int toluafix_ref_function(lua_State* L, int lo, int def);
// Pushes the function with that id, or nil.
void toluafix_get_function_by_refid(lua_State* L, int refid);
void toluafix_remove_function_by_refid(lua_State* L, int refid);
int toluafix_isfunction(lua_State* L, int lo, const char* type, int def, void* err);
