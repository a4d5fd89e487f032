#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "support/janus_gateway.h"
#include "tovel_rtc/janus_device_api.h"
#include "tovel_rtc/janus_room_api.h"
#include "webrtc/base/thread.h"

extern "C" {
#include <lauxlib.h>
}

using namespace cocos2d;
using cocos_test::AppFixture;

namespace {

std::thread::id g_mainThread;

// is_main_thread() for the entry script: true on the engine's main thread.
int IsMainThread(lua_State* L) {
  lua_pushboolean(L, std::this_thread::get_id() == g_mainThread);
  return 1;
}

// Records every room event with the thread it arrived on; publishes once joined.
const char kEntryScript[] = R"lua(
local R = tovel_rtc.RoomService
events = {}
local function note(text)
  if not is_main_thread() then text = text .. '@other-thread' end
  table.insert(events, text)
end
function R.OnConnect() note('connect') end
function R.OnJoinRoom(roomId, me) note('join:' .. roomId .. ':' .. me.id) room:Publish(true, true) end
function R.OnMemberOpen(m, result) note('open:' .. m.id .. ':' .. result) end
function R.OnMemberEnter(m) note('enter:' .. m.id) end
function R.OnDisconnect(reason) note('disconnect:' .. reason) end
room = R.new(g_user, 1234)
assert(R.Connect('127.0.0.1', g_port))
)lua";

class LuaRoomGatewayTest : public AppFixture {
 protected:
  std::string Events() {
    LuaEngine::getInstance()->executeString("g_events = table.concat(events or {}, ',')");
    return Global("g_events");
  }
  // Runs frames until the events contain `text` (bounded).
  bool StepUntil(const std::string& text, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      app_->step();
      if (Events().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(LuaRoomGatewayTest, EntryScriptJoinsPublishesAndSeesASecondMember) {
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();
  g_mainThread = std::this_thread::get_id();
  ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(1));

  scripts_.Write("entry.lua", kEntryScript);
  config_["App/ScriptFile"] = "entry.lua";
  auto& app = Launch();
  // The shell's frame hook: the main thread is the signalling thread.
  app.addFrameHook([] { rtc::Thread::Current()->ProcessMessages(0); });
  lua_State* L = LuaEngine::getInstance()->getLuaStack()->getLuaState();
  lua_register(L, "is_main_thread", IsMainThread);
  lua_pushstring(L, "alice");
  lua_setglobal(L, "g_user");
  lua_pushinteger(L, gateway.http_port());
  lua_setglobal(L, "g_port");

  app.EnterRoom();
  ASSERT_TRUE(app.IsLuaStarted()) << AllLog();
  ASSERT_TRUE(StepUntil("open:")) << Events() << "\n" << gateway.LogTail();
  std::string events = Events();
  EXPECT_EQ(events.find("connect"), 0u) << events;
  EXPECT_NE(events.find("join:1234:"), std::string::npos) << events;
  EXPECT_NE(events.find("open:"), std::string::npos) << events;
  EXPECT_EQ(events.find("@other-thread"), std::string::npos) << events;

  // A second member of the same room, on the same gateway session.
  auto* bob = new tovel_rtc::RoomService("bob", 1234, true, "", 1);
  bool bobPublished = false;
  for (int i = 0; i < 3000 && Events().find("enter:") == std::string::npos; ++i) {
    app.step();
    if (!bobPublished) bobPublished = bob->Publish(true, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Events().find("enter:bob"), std::string::npos) << Events();
  EXPECT_EQ(Events().find("@other-thread"), std::string::npos) << Events();

  delete bob;
  app.LeaveRoom();
  tovel_rtc::RoomService::Disconnect();
  for (int i = 0; i < 10; ++i) app.step();
}

}  // namespace
