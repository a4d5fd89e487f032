// Lua module "baseWindow" over the program's main window.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers the global table "baseWindow" in L; returns 0.
int luaopen_baseWindow(lua_State* L);

}  // namespace tovel_cocos
