// Arguments as scripts hand them to the sound-engine and player modules: the
// input picks functions and builds their arguments (numbers with any bit
// pattern, texts, booleans, nil, tables, functions, player objects and values
// that only look like them). No call may raise a Lua error: wrong types give
// the converted defaults. Starting a player and the path functions of the
// sound engine are left out: they read files or connect, which the player's
// and engine's own fuzzers cover.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "tovel_cocos/lua_media.h"
#include "support/fuzz_input.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

constexpr size_t kMaxCalls = 64;
constexpr int kMaxArgs = 6;
constexpr int kMaxPlayers = 4;

const char* const kPlayerFunctions[] = {
    "new", "release", "stop", "started", "pause", "paused", "resume", "seek", "mute", "set_mute", "muted",
    "speed", "setSpeed", "jitter", "audio_jitter", "video_jitter", "setJitter", "file_size", "cache_size",
    "set_cache_size", "play_mode", "set_play_mode", "id", "setId", "volume", "setVolume", "duration",
    "position", "audioLevel", "audioParam", "videoParam"};
const char* const kSoundFunctions[] = {"uncacheAll", "setVolume", "setSpeed", "getSpeed", "setLoop", "stop",
                                       "pause", "resume", "seek", "duration", "position"};

using fuzz_support::Input;

lua_State* State() {
  static lua_State* L = [] {
    lua_State* s = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    tovel_cocos::luaopen_RTCAudioEngine(s);
    tovel_cocos::luaopen_flvplayer(s);
    return s;
  }();
  return L;
}

void PushArgument(lua_State* L, Input& in, int players) {
  switch (in.Byte() % 9) {
    case 0: {
      double n = 0;
      std::string bytes = in.Bytes(sizeof(n));
      memcpy(&n, bytes.data(), bytes.size());
      lua_pushnumber(L, n);
      break;
    }
    case 1:
      lua_pushinteger(L, static_cast<int8_t>(in.Byte()));
      break;
    case 2: {
      std::string s = in.Bytes(in.Byte() % 32);
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case 3:
      lua_pushboolean(L, in.Byte() & 1);
      break;
    case 4:
      lua_pushnil(L);
      break;
    case 5: {  // a table standing in for an object, with a "playerid" of any value
      lua_newtable(L);
      lua_pushinteger(L, static_cast<int8_t>(in.Byte()));
      lua_setfield(L, -2, "playerid");
      break;
    }
    case 6:
      lua_getglobal(L, "print");
      break;
    case 7: {  // a userdata that is no player object
      lua_newuserdata(L, 8);
      break;
    }
    default:
      if (players > 0) {
        lua_getglobal(L, "fuzz_players");
        lua_rawgeti(L, -1, 1 + in.Byte() % players);
        lua_remove(L, -2);
      } else {
        lua_pushnil(L);
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  Input in(data, size);
  lua_settop(L, 0);
  lua_newtable(L);
  lua_setglobal(L, "fuzz_players");
  int players = 0;
  for (size_t call = 0; call < kMaxCalls && in.More(); ++call) {
    const bool player_module = in.Byte() & 1;
    const char* name = player_module ? kPlayerFunctions[in.Byte() % std::size(kPlayerFunctions)]
                                     : kSoundFunctions[in.Byte() % std::size(kSoundFunctions)];
    const bool creates = player_module && strcmp(name, "new") == 0;
    if (creates && players >= kMaxPlayers) continue;
    lua_getglobal(L, player_module ? "flvplayer" : "RTCAudioEngine");
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    const int nargs = in.Byte() % (kMaxArgs + 1);
    for (int i = 0; i < nargs; ++i) PushArgument(L, in, players);
    if (lua_pcall(L, nargs, 1, 0) != 0) {
      fprintf(stderr, "%s raised: %s\n", name, lua_tostring(L, -1));
      abort();
    }
    if (creates && lua_type(L, -1) == LUA_TUSERDATA) {
      lua_getglobal(L, "fuzz_players");
      lua_pushvalue(L, -2);
      lua_rawseti(L, -2, ++players);
      lua_pop(L, 1);
    }
    lua_settop(L, 0);
  }
  // Every player made by this input goes.
  lua_getglobal(L, "fuzz_players");
  for (int i = 1; i <= players; ++i) {
    lua_getglobal(L, "flvplayer");
    lua_getfield(L, -1, "release");
    lua_rawgeti(L, -3, i);
    lua_pcall(L, 1, 0, 0);
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
