// The Lua speech modules: "pocketsphinx" (offline recognition and alignment on worker
// threads) and "lls" (the cloud read-aloud assessment). Their results reach Lua on the
// engine's main thread.
#pragma once

#include <cstdint>
#include <functional>

struct lua_State;

namespace cocos2d {
class LuaStack;
}

namespace tovel_cocos {

// Register the global tables "pocketsphinx" and "lls" in L; return 0.
int luaopen_pocketsphinx(lua_State* L);
int luaopen_lls(lua_State* L);

// From any thread: on the engine's main thread, push the arguments, call the Lua function
// registered as handler, clear the stack and release the handler. Dropped (with a log line)
// when the Lua engine was re-created since state_id was taken.
void DeliverToLuaHandler(uint64_t state_id, int handler, std::function<int(cocos2d::LuaStack*)> push_arguments);

// The id of the Lua engine state L belongs to (0 when none).
uint64_t LuaStateId(lua_State* L);

}  // namespace tovel_cocos
