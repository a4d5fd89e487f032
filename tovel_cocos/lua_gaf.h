// The Lua module "gaf": the classes of the animation runtime in the engine's
// binding manner, the sound methods of gaf.GAFObject, and the module
// functions that hand the custom events of animation timelines to Lua.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers the module in L and installs the animation sound engine; returns 0.
int luaopen_gaf(lua_State* L);

// Lets animation sounds follow the use-RTC-audio switch: on, the sound engine
// of the call's speaker path plays them; off, the engine's AudioEngine.
void InstallGafSoundEngine();

}  // namespace tovel_cocos
