/*
 * Carries recorded audio from an audio thread to a Lua function. The callback copies the buffer
 * and queues a closure for the cocos thread, so Lua is touched on that thread alone; a separate
 * call hands the callback to the device object in builds with the room service.
 */
#include "tovel_cocos/lua_mic_data.h"

#include <cstdint>
#include <string>

#include "CCLuaEngine.h"
#include "cocos2d.h"
#include "webrtc/base/logging.h"

#if defined(TOVEL_WITH_ROOM_SERVICE)
#include "tovel_rtc/devices/janus_device_api.h"
#endif

namespace tovel_cocos {

void LuaMicDataCallback(const int16_t* data, int bytes, int vadState, void* handler) {
  if (!data || bytes <= 0) return;
  const int ref = static_cast<int>(reinterpret_cast<intptr_t>(handler));
  std::string copy(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
  cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread(
      [ref, vadState, copy = std::move(copy)] {
        cocos2d::LuaEngine* engine = cocos2d::LuaEngine::peekInstance();
        if (!engine) return;
        cocos2d::LuaStack* stack = engine->getLuaStack();
        lua_State* L = stack->getLuaState();
        const int top = lua_gettop(L);
        lua_pushlstring(L, copy.data(), copy.size());
        lua_pushinteger(L, vadState);
        // A stale reference (an engine restarted since) is logged and skipped.
        stack->executeFunctionByHandler(ref, 2);
        // Drops whatever the call left, so the stack height stays the same from one buffer to the
        // next.
        lua_settop(L, top);
      });
}

void InstallLuaMicDataCallback() {
#if defined(TOVEL_WITH_ROOM_SERVICE)
  tovel_rtc::JanusDevice::SetLuaMicDataCallback(LuaMicDataCallback);
#endif
}

}  // namespace tovel_cocos
