// The tolua++ classes through which courseware scripts reach the video
// manager: tovel_rtc.WndRect, tovel_rtc.Point, tovel_rtc.FaceInfo and
// tovel_rtc.IVideoMgr. Unlike the plain modules, every argument is
// type-tested and a mismatch raises a Lua error in the tolua++ manner.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers the user types and the classes of the module table `tovel_rtc`
// in L (once per Lua engine, the first step of the room service class).
int tolua_video_classes_open(lua_State* L);

}  // namespace tovel_cocos
