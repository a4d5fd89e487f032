#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_test_support.h"
#include "support/janus_gateway.h"
#include "tovel_cocos/lua_room_service.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_room_api.h"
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
function R.OnJoinRoom(roomId, me) note('join:' .. roomId .. ':' .. me.name) room:Publish(true, true) end
function R.OnMemberOpen(m, result) note('open:' .. m.id .. ':' .. result) end
function R.OnMemberEnter(m) note('enter:' .. m.id .. ':' .. m.name) end
function R.OnDisconnect(reason) note('disconnect:' .. reason) end
room = R.new(g_user, 1234)
assert(R.Connect('127.0.0.1', g_port))
)lua";

class LuaRoomGatewayTest : public AppFixture {
 protected:
  std::string Events() {
    LuaEngine::getInstance()->executeString("g_events = table.concat(events or {}, ',') .. ','");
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

// A second member standing for another program in the room: records what it sees.
class MemberLog : public tovel_rtc::IRoomObserver {
 public:
  void OnMemberEnter(const tovel_rtc::IdName* m) override { seen += std::string("enter:") + m->id + ","; }
  void OnMemberLeave(const tovel_rtc::IdName* m) override { seen += std::string("leave:") + m->id + ","; }
  void OnMemberOpen(const tovel_rtc::IdName*, int) override {}
  void OnMemberClose(const tovel_rtc::IdName*, int) override {}
  void OnMemberSwitch(const tovel_rtc::IdName*, int) override {}
  void OnRecvData(const tovel_rtc::IdName*, const char*, int) override {}
  void OnDataState(int) override {}
  void OnRoomClose(int) override {}
  void OnJoinRoom(int, const tovel_rtc::IdName*) override { seen += "joined,"; }
  void OnGotStats(const tovel_rtc::IdName*, const tovel_rtc::MemberStats*) override {}
  void OnDisconnect(int) override {}
  void OnConnect() override {}
  std::string seen;
};

// One class, entered with the plain entry script and, after leaving, with its
// XXTEA-sealed copy: each run connects, joins, publishes and hears of the other
// member on the main thread; leaving closes the room and the next entry starts
// in a fresh Lua state.
TEST_F(LuaRoomGatewayTest, EntryScriptJoinsPublishesAndSeesASecondMember) {
  // The gateway offers loopback candidates only; so must the program's peer connections.
  setenv("TOVEL_ICE_LOOPBACK", "1", 1);
  tovel_test::JanusGateway gateway;
  ASSERT_TRUE(gateway.Start()) << gateway.LogTail();
  g_mainThread = std::this_thread::get_id();
  ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(1));

  scripts_.Write("entry.lua", kEntryScript);
  scripts_.Write("entry_sealed.lua", Encrypt(kEntryScript));
  config_["App/ScriptFile"] = "entry.lua";
  auto& app = Launch();
  // The shell's frame hook: the main thread is the signalling thread.
  app.addFrameHook([] { rtc::Thread::Current()->ProcessMessages(0); });
  app.Environment().closeCurrentRoom = tovel_cocos::CloseCurrentRoom;  // the real one, not the fixture's count
  int port = gateway.http_port();
  auto helpers = [port](lua_State* L) {
    lua_register(L, "is_main_thread", IsMainThread);
    lua_pushstring(L, "alice");
    lua_setglobal(L, "g_user");
    lua_pushinteger(L, port);
    lua_setglobal(L, "g_port");
  };
  app.Environment().luaModuleRegistrars.push_back(helpers);  // every fresh state
  helpers(LuaEngine::getInstance()->getLuaStack()->getLuaState());

  tovel_rtc::RoomService* bob = nullptr;
  MemberLog bobLog;
  for (const char* script : {"entry.lua", "entry_sealed.lua"}) {
    SCOPED_TRACE(script);
    config_["App/ScriptFile"] = script;
    EXPECT_EQ(Global("events"), "nil") << "a fresh Lua state";
    app.EnterRoom();
    ASSERT_TRUE(app.IsLuaStarted()) << AllLog();
    tovel_rtc::RoomService* alice = tovel_rtc::RoomService::Current;
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(StepUntil("open:")) << Events() << "\n" << gateway.LogTail();
    std::string events = Events();
    EXPECT_EQ(events.find("connect,join:1234:alice,"), 0u) << events;
    EXPECT_NE(events.find("open:"), std::string::npos) << events;
    EXPECT_EQ(events.find("@other-thread"), std::string::npos) << events;
    EXPECT_EQ(events.find("disconnect"), std::string::npos) << events;

    // A second member enters the same room (another program; on the same gateway
    // session here). The program's current room stays the script's.
    bob = new tovel_rtc::RoomService("bob", 1234, true, "", 1);
    bob->SetObserver(&bobLog);
    tovel_rtc::RoomService::Current = alice;
    // It publishes once it has joined (a publish before that has no handle to go to).
    bool bobPublished = false;
    for (int i = 0; i < 3000 && Events().find("enter:") == std::string::npos; ++i) {
      app.step();
      if (!bobPublished && bobLog.seen.find("joined,") != std::string::npos) {
        ASSERT_TRUE(bob->Publish(true, true));
        bobPublished = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(bobPublished) << bobLog.seen;
    EXPECT_NE(Events().find(":bob,"), std::string::npos) << Events();
    EXPECT_EQ(Events().find("@other-thread"), std::string::npos) << Events();

    // Leaving the class closes the script's room: the other member sees it go.
    bobLog.seen.clear();
    app.LeaveRoom();
    for (int i = 0; i < 3000 && bobLog.seen.find("leave:") == std::string::npos; ++i) {
      app.step();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(bobLog.seen.find("leave:"), std::string::npos) << bobLog.seen;
    EXPECT_EQ(Global("events"), "nil") << "LeaveRoom starts a fresh Lua state";
    // The room object lives until the script deletes it; the state that held it
    // is gone, so it is deleted here as the script's leave handler would.
    bob->SetObserver(nullptr);
    delete bob;
    delete alice;
    // Each class on a session of its own.
    tovel_rtc::RoomService::Disconnect();
    for (int i = 0; i < 500 && tovel_rtc::RoomService::IsConnected(); ++i) {
      app.step();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(tovel_rtc::RoomService::IsConnected());
  }
  EXPECT_TRUE(Logged("(cocos) executeScriptFile=entry_sealed.lua")) << AllLog();

  for (int i = 0; i < 10; ++i) app.step();
  unsetenv("TOVEL_ICE_LOOPBACK");
}

}  // namespace
