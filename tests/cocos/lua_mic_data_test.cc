// Microphone bytes reach a script's function on the main thread, copied, with
// the voice-activity state.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app_test_support.h"
#include "tolua_fix.h"
#include "tovel_cocos/lua_mic_data.h"

using cocos_test::AppFixture;

namespace {

class LuaMicDataTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
  }
  int Ref(const char* global) {
    lua_State* L = cocos2d::LuaEngine::getInstance()->getLuaStack()->getLuaState();
    lua_getglobal(L, global);
    const int ref = toluafix_ref_function(L, lua_gettop(L), 0);
    lua_pop(L, 1);
    return ref;
  }
  void Pump() { cocos2d::Director::getInstance()->getScheduler()->update(0); }
};

TEST_F(LuaMicDataTest, BytesArePostedToTheScriptsFunction) {
  ASSERT_EQ(cocos2d::LuaEngine::getInstance()->executeString(R"lua(
    got = ''
    function onmic(data, vad, extra) local n = #data assert(extra == nil) got = got .. n .. ':' .. vad .. ':' .. data:byte(1) .. ':' .. data:byte(n) .. ';' end
    return 1)lua"),
            1);
  void* handler = reinterpret_cast<void*>(static_cast<intptr_t>(Ref("onmic")));
  std::vector<int16_t> samples = {0x0201, 0x0403, 0x0605};
  std::thread audio([&] {
    tovel_cocos::LuaMicDataCallback(samples.data(), 6, 1, handler);
    tovel_cocos::LuaMicDataCallback(samples.data(), 0, 1, handler);   // empty: ignored
    tovel_cocos::LuaMicDataCallback(nullptr, 6, 1, handler);          // null: ignored
    tovel_cocos::LuaMicDataCallback(samples.data(), 4, 0, handler);
  });
  audio.join();
  samples.assign(3, 0);  // the bytes were copied
  EXPECT_EQ(Global("got"), "");  // nothing before the main thread runs its queue
  Pump();
  EXPECT_EQ(Global("got"), "6:1:1:6;4:0:1:4;");
  // A reference that names no function is skipped.
  tovel_cocos::LuaMicDataCallback(samples.data(), 2, 1, reinterpret_cast<void*>(static_cast<intptr_t>(987654)));
  Pump();
  EXPECT_EQ(Global("got"), "6:1:1:6;4:0:1:4;");
}

}  // namespace
