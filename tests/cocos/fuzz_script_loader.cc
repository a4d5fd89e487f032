// Script files as the engine loads them: the sign, XXTEA decryption, the
// UTF-8 mark and the Lua parser. Loading only: nothing is run.
#include <cstddef>
#include <cstdint>

#include "CCLuaEngine.h"
#include "xxtea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cocos2d::LuaEngine* engine = [] {
    cocos2d::LuaEngine* e = cocos2d::LuaEngine::getInstance();
    e->getLuaStack()->setXXTEAKeyAndSign("k3v9d2m7q1x", 11, "38vox", 5);
    return e;
  }();
  cocos2d::LuaStack* stack = engine->getLuaStack();
  lua_State* L = stack->getLuaState();
  stack->luaLoadBuffer(L, reinterpret_cast<const char*>(data), static_cast<int>(size), "fuzz");
  lua_settop(L, 0);
  // The same bytes as an encrypted payload behind the sign.
  std::string sealed = std::string("38vox") + std::string(reinterpret_cast<const char*>(data), size);
  stack->luaLoadBuffer(L, sealed.data(), static_cast<int>(sealed.size()), "fuzz-sealed");
  lua_settop(L, 0);
  bool ok = false;
  cocos2d::xxtea_decrypt(std::string(reinterpret_cast<const char*>(data), size), "k3v9d2m7q1x", &ok);
  return 0;
}
