// Lua functions kept by native code: each referenced function gets a
// positive id under which native code can push it back later.
#pragma once

extern "C" {
#include <lua.h>
}

// Creates the reference tables in the registry of L.
void toluafix_open(lua_State* L);
// References the function at index lo; 0 when that value is not a function.
int toluafix_ref_function(lua_State* L, int lo, int def);
// Pushes the function with that id, or nil.
void toluafix_get_function_by_refid(lua_State* L, int refid);
void toluafix_remove_function_by_refid(lua_State* L, int refid);
int toluafix_isfunction(lua_State* L, int lo, const char* type, int def, void* err);
