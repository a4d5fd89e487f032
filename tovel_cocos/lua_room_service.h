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
// A value that cannot be converted gives a value of type NIL (never produced
// otherwise), with the reason logged: a table that contains itself, tables
// nested deeper than 100 levels, more than 100000 values, or a number that is
// not finite or does not fit a 32-bit integer.
cocos2d::LuaValue lua_toValue(lua_State* L, int index);

// n rounded to the nearest integer, halves to even; false for NaN, infinities
// and values outside the 32-bit range.
bool RoundToInt32(double n, int* out);

// The room configuration value of key ("" when unset), and closing the
// current room service; nothing without the real-time layer.
std::string RoomConfigArg(const std::string& key);
void CloseCurrentRoom();

}  // namespace tovel_cocos
