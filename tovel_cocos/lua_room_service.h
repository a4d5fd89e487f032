// Lua class "tovel_rtc.RoomService": room objects for courseware scripts and
// the observer that turns room events into calls of the class's callbacks.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers the class table "tovel_rtc.RoomService" in L; returns 0.
int luaopen_RoomService(lua_State* L);

}  // namespace tovel_cocos
