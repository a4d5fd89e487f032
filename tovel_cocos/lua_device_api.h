// Lua module "tovel.DeviceApi": device lists and choice, volumes, mute and
// boost, the microphone and speaker test, the network test, the camera
// preview, microphone recordings, WAV to MP3 and audio reversal.
#pragma once

struct lua_State;

namespace tovel_cocos {

// Registers the module as tovel.DeviceApi (global table and package.loaded);
// returns 0. Without the real-time layer nothing is registered.
int luaopen_DeviceApi(lua_State* L);

}  // namespace tovel_cocos
