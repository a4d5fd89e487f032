// Lua class "tovel_rtc.RoomService": room objects for courseware scripts and
// the observer that turns room events into calls of the class's callbacks.
#pragma once

#include <string>

#include "CCLuaValue.h"

struct lua_State;

namespace tovel_cocos {

// Registers the class table "tovel_rtc.RoomService" in L; returns 0.
int luaopen_RoomService(lua_State* L);

// The Lua value at index as an engine value: numbers and numeric strings as
// integers (rounded to nearest, halves to even), nil as false, booleans,
// other strings, tables as dictionaries with text keys (recursively).
cocos2d::LuaValue lua_toValue(lua_State* L, int index);

// The room configuration value of key ("" when unset), and closing the
// current room service; nothing without the real-time layer.
std::string RoomConfigArg(const std::string& key);
void CloseCurrentRoom();

}  // namespace tovel_cocos
