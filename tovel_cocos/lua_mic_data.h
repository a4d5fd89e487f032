// Microphone data for scripts: the recorders' data callback that brings the
// bytes to a Lua function on the engine's main thread.
#ifndef TOVEL_COCOS_LUA_MIC_DATA_H_
#define TOVEL_COCOS_LUA_MIC_DATA_H_

#include <cstdint>

namespace tovel_cocos {

// `handler` carries the reference id of a Lua function (as an integer in the
// pointer). Ignores a null or empty buffer; otherwise copies the bytes and
// posts a call of that function with (data as a string, the VAD state) to
// the main thread. Callable from any audio thread.
void LuaMicDataCallback(const int16_t* data, int bytes, int vadState, void* handler);

// Hands LuaMicDataCallback to the device object (at each engine start).
void InstallLuaMicDataCallback();

}  // namespace tovel_cocos

#endif  // TOVEL_COCOS_LUA_MIC_DATA_H_
