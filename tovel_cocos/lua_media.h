// Lua modules for sound and media playback: "RTCAudioEngine" (also registered
// as "TLAudioEngine") over the process-wide sound engine, and "flvplayer" over
// the media player.
#pragma once

#include <string>

struct lua_State;

namespace tovel_cocos {

// Registers the sound-engine function list under both names; returns 0.
int luaopen_RTCAudioEngine(lua_State* L);
// Registers the player module; returns 0.
int luaopen_flvplayer(lua_State* L);

// The file a sound name stands for: the name resolved through the engine's
// file utilities, and for a sound that is only inside a resource package a
// copy of it written to <writable>/temp/<md5 of the resolved text><ext>.
// Empty for an empty name.
std::string SoundFileForName(const std::string& name);

}  // namespace tovel_cocos
