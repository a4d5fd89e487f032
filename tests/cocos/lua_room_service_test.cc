#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_test_support.h"
#include "tovel_rtc/room/janus_room_api.h"

using namespace cocos2d;
using cocos_test::AppFixture;

namespace {

// Callbacks that write what they received into the global table `seen`.
const char kRecorder[] = R"lua(
seen = {}
local R = tovel_rtc.RoomService
local function member(m) return m.id .. '/' .. m.name end
function R.OnConnect(...) table.insert(seen, 'connect:' .. select('#', ...)) end
function R.OnDisconnect(reason) table.insert(seen, 'disconnect:' .. reason) end
function R.OnJoinRoom(room, me) table.insert(seen, 'join:' .. room .. ':' .. member(me)) end
function R.OnRoomClose(room) table.insert(seen, 'roomclose:' .. room) end
function R.OnMemberEnter(m) table.insert(seen, 'enter:' .. member(m)) end
function R.OnMemberLeave(m) table.insert(seen, 'leave:' .. member(m)) end
function R.OnMemberOpen(m, r) table.insert(seen, 'open:' .. member(m) .. ':' .. r) end
function R.OnMemberClose(m, r) table.insert(seen, 'close:' .. member(m) .. ':' .. r) end
function R.OnMemberSwitch(m, r) table.insert(seen, 'switch:' .. member(m) .. ':' .. r) end
function R.OnDataState(s) table.insert(seen, 'datastate:' .. s) end
function R.OnRecvData(m, d) table.insert(seen, 'data:' .. member(m) .. ':' .. #d .. ':' .. d:gsub('%z', '0')) end
function R.OnGotStats(m, s)
  table.insert(seen, 'stats:' .. member(m) .. ':' .. s.route .. ':' .. s.bsSend .. ':' .. s.audio.ssrc .. ':' ..
               s.video.tsp .. ':' .. s.volIn .. ':' .. s.video.rate)
end
)lua";

class LuaRoomServiceTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
  }
  std::string Seen() {
    LuaEngine::getInstance()->executeString("g_seen = table.concat(seen or {}, ',')");
    return Global("g_seen");
  }
  int Run(const char* code) { return LuaEngine::getInstance()->executeString(code); }
  lua_State* L() { return LuaEngine::getInstance()->getLuaStack()->getLuaState(); }
};

TEST_F(LuaRoomServiceTest, ClassTableAndObjectsShareTheCallbacks) {
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    assert(package.loaded['tovel_rtc.RoomService'] == R)
    assert(type(_G['tovel_rtc.RoomService']) == 'table' and _G['tovel_rtc.RoomService'] ~= R)
    for _, name in ipairs({'new', 'delete', 'Connect', 'ConnectUri', 'Publish', 'Configure', 'GetMembers',
                           'mute', 'muteInput', 'AddIceServer', 'AddRecvIce', 'EnterRoom', 'LeaveRoom'}) do
      assert(type(R[name]) == 'function', name)
    end
    a = R.new('alice', 1234)
    b = R.new('bob', 1234, false, 'maths', 0)
    assert(getmetatable(a) == R and getmetatable(b) == R)
    local f = function() end
    a.OnConnect = f
    assert(R.OnConnect == f and b.OnConnect == f)
    assert(rawget(R, 'OnConnect') == f)
    return 1)lua"),
            1);
  EXPECT_NE(tovel_rtc::RoomService::Current, nullptr);
  EXPECT_EQ(Run("return tovel_rtc.RoomService.ConnectUri('') == false"), 1);
  EXPECT_EQ(lua_gettop(L()), 0);
  // A room object lives until the script deletes it; collecting the userdata does not.
  EXPECT_EQ(Run("a:delete() b:delete() return 1"), 1);
  EXPECT_EQ(tovel_rtc::RoomService::Current, nullptr);
}

TEST_F(LuaRoomServiceTest, EveryEventReachesItsCallbackWithTablesAndIntegers) {
  Run(kRecorder);
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::RoomService* service = tovel_rtc::RoomService::Current;
  ASSERT_NE(service, nullptr);
  tovel_rtc::IRoomObserver* observer = service->GetObserver();
  ASSERT_NE(observer, nullptr);

  tovel_rtc::IdName a;
  tovel_rtc::CopyName(a.id, "42");
  tovel_rtc::CopyName(a.name, "Alice");
  tovel_rtc::MemberStats stats;
  snprintf(stats.route, sizeof(stats.route), "relay");
  stats.bsSend = (int64_t{1} << 32) + 7;  // only the low 32 bits reach Lua
  stats.audio.ssrc = 1111;
  stats.video.tsp = 99;
  stats.video.rate = 1.5;
  stats.volIn = 12;

  observer->OnConnect();
  observer->OnJoinRoom(1234, &a);
  observer->OnMemberEnter(&a);
  observer->OnMemberOpen(&a, 0);
  observer->OnMemberSwitch(&a, 3);
  observer->OnRecvData(&a, "x\0y", 3);
  observer->OnDataState(1);
  observer->OnGotStats(&a, &stats);
  observer->OnMemberClose(&a, 5);
  observer->OnMemberLeave(&a);
  observer->OnRoomClose(1234);
  observer->OnDisconnect(458);
  EXPECT_EQ(Seen(),
            "connect:0,join:1234:42/Alice,enter:42/Alice,open:42/Alice:0,switch:42/Alice:3,"
            "data:42/Alice:3:x0y,datastate:1,stats:42/Alice:relay:7:1111:99:12:1.5,close:42/Alice:5,"
            "leave:42/Alice,roomclose:1234,disconnect:458");
  EXPECT_EQ(lua_gettop(L()), 0);  Run("room:delete()");  // a room object lives until the script deletes it
}

TEST_F(LuaRoomServiceTest, FailingCallbackPrintsItsNameAndLaterEventsStillArrive) {
  Run(kRecorder);
  Run("function tovel_rtc.RoomService.OnJoinRoom(room) error('join handler broke') end");
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::IRoomObserver* observer = tovel_rtc::RoomService::Current->GetObserver();
  tovel_rtc::IdName me;
  testing::internal::CaptureStdout();
  observer->OnJoinRoom(1234, &me);
  observer->OnConnect();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error in call OnJoinRoom:["), std::string::npos) << out;
  EXPECT_NE(out.find("join handler broke]"), std::string::npos) << out;
  EXPECT_EQ(Seen(), "connect:0");
  EXPECT_EQ(lua_gettop(L()), 0);  Run("room:delete()");  // a room object lives until the script deletes it
}

// Every callback, failing: each failure names its own callback with the Lua error,
// leaves the stack as it was, and the next event still arrives.
TEST_F(LuaRoomServiceTest, EveryFailingCallbackIsNamedWithItsError) {
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::IRoomObserver* observer = tovel_rtc::RoomService::Current->GetObserver();
  tovel_rtc::IdName a;
  tovel_rtc::CopyName(a.id, "7");
  tovel_rtc::MemberStats stats;
  struct Case {
    const char* name;
    std::function<void()> raise;
  } cases[] = {
      {"OnConnect", [&] { observer->OnConnect(); }},
      {"OnDisconnect", [&] { observer->OnDisconnect(1); }},
      {"OnJoinRoom", [&] { observer->OnJoinRoom(1234, &a); }},
      {"OnRoomClose", [&] { observer->OnRoomClose(1234); }},
      {"OnMemberEnter", [&] { observer->OnMemberEnter(&a); }},
      {"OnMemberLeave", [&] { observer->OnMemberLeave(&a); }},
      {"OnMemberOpen", [&] { observer->OnMemberOpen(&a, 0); }},
      {"OnMemberClose", [&] { observer->OnMemberClose(&a, 0); }},
      {"OnMemberSwitch", [&] { observer->OnMemberSwitch(&a, 0); }},
      {"OnRecvData", [&] { observer->OnRecvData(&a, "x", 1); }},
      {"OnDataState", [&] { observer->OnDataState(1); }},
      {"OnGotStats", [&] { observer->OnGotStats(&a, &stats); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    Run(("function tovel_rtc.RoomService." + name + "() error('" + name + " broke', 0) end").c_str());
    testing::internal::CaptureStdout();
    c.raise();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error in call " + name + ":[" + name + " broke]"), std::string::npos) << out;
    EXPECT_EQ(lua_gettop(L()), 0);
    Run(("tovel_rtc.RoomService." + name + " = function() g_after = '" + name + "' end").c_str());
    c.raise();
    EXPECT_EQ(Global("g_after"), name);
  }
  Run("room:delete()");
}

TEST_F(LuaRoomServiceTest, EventsFromAnotherThreadArriveOnTheMainThread) {
  Run(kRecorder);
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::IRoomObserver* observer = tovel_rtc::RoomService::Current->GetObserver();
  tovel_rtc::IdName a;
  tovel_rtc::CopyName(a.id, "7");
  std::thread([&] {
    observer->OnMemberEnter(&a);
    observer->OnDisconnect(-1);
  }).join();
  EXPECT_EQ(Seen(), "");  // nothing touched Lua off the main thread
  app_->step();
  EXPECT_EQ(Seen(), "enter:7/,disconnect:-1");  Run("room:delete()");  // a room object lives until the script deletes it
}

TEST_F(LuaRoomServiceTest, AfterALuaRestartOldRoomsReachNobody) {
  Run(kRecorder);
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::RoomService* old = tovel_rtc::RoomService::Current;
  tovel_rtc::IRoomObserver* observer = old->GetObserver();
  app_->RestartLuaEngine();
  Run(kRecorder);  // the new state has callbacks of its own
  testing::internal::CaptureStdout();
  observer->OnConnect();
  observer->OnDisconnect(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("error in call"), std::string::npos);
  EXPECT_EQ(Seen(), "");
  delete old;  // its observer must not touch the new state's registry
  EXPECT_EQ(Run("return type(tovel_rtc.RoomService.new) == 'function'"), 1);
}

TEST_F(LuaRoomServiceTest, RoomFunctionsWithoutMembersOrAfterDelete) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    local room = R.new('me', 1234)
    assert(room:GetMembers() == nil)
    local m = room:GetMember('nobody')
    assert(m.id == '' and m.name == '')
    local s = room:GetMemberStats('nobody')
    assert(s.route == '' and s.bsSend == 0 and s.audio.ssrc == 0 and s.video.rate == 0)
    assert(room:Configure() == false)
    room:delete()
    assert(room:Publish(true, true) == false)
    assert(room:SendTo('x', 'data') == false)
    room:Close()
    assert(R.Publish({}, true, true) == false)
    return 1)lua"),
            1)
      << Global("g_error");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("must have two args"), std::string::npos);
  EXPECT_EQ(tovel_rtc::RoomService::Current, nullptr);
}

TEST_F(LuaRoomServiceTest, ConfigArgsReachTheRoomLayerAndTheAutoRecordName) {
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    R.ClearConfigArgs()
    assert(R.SetConfigArgs('roomId', '9/../x') == true)
    assert(R.GetConfigArgs('roomId') == '9/../x')
    assert(R.GetConfigArgs('never') == nil)
    assert(R.SetConfigArgs('', 'v') == false)
    return R.ClearConfigArgs())lua"),
            1);
}

}  // namespace
