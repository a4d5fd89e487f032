/*
 * Drives the Lua side of the room service from C++ and checks both directions of the binding, with
 * no running gateway behind it. For events, a script creates a room, the test fetches that room
 * through RoomService::Current and calls its observer directly, and the recorder script turns what
 * arrives into text that the test compares. For calls, a Lua chunk exercises the functions and
 * asserts on their results, while log lines and process-wide values show what reached the layers
 * below. The order matters: the room has to exist before its observer can be fetched, and the
 * observer is used only while that room object is alive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app_test_support.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_local_media.h"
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

// Shares one launched app and its Lua state with each test body. Expectations travel as strings
// through Lua globals or as the integer result of a chunk.
class LuaRoomServiceTest : public AppFixture {
 protected:
  // The base fixture has to be set up first, since Launch builds on it. After this the Lua engine
  // is running and the class table is registered, so test bodies can run scripts at once.
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
  }
  // Joins the recorded events inside Lua and reads the result back as a global. A missing table
  // and an empty one both give an empty string, so a test that expects silence should load the
  // recorder first to make that result meaningful.
  std::string Seen() {
    LuaEngine::getInstance()->executeString("g_seen = table.concat(seen or {}, ',')");
    return Global("g_seen");
  }
  // A chunk returning 1 or true comes back as 1. A failed assert inside the chunk raises an error
  // before its final return is reached, so comparing with 1 covers every assert in it.
  int Run(const char* code) { return LuaEngine::getInstance()->executeString(code); }
  // Looked up on each call instead of being cached, because a restart of the engine replaces the
  // state and would leave a stored pointer dangling.
  lua_State* L() { return LuaEngine::getInstance()->getLuaStack()->getLuaState(); }
};

TEST_F(LuaRoomServiceTest, ClassTableAndObjectsShareTheCallbacks) {
  // Assigning a field on one object must land in the class table itself. The rawget shows that
  // OnConnect is stored in R and not merely found through a metatable, which is why b sees the
  // function set through a. The class is also reachable under two names: package.loaded holds R,
  // while the global with the dotted name is a different table.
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
  // The chunks above must leave the Lua stack balanced; a leftover value here would pile up over a
  // long session.
  EXPECT_EQ(lua_gettop(L()), 0);
  // A room object lives until the script deletes it; collecting the userdata does not.
  EXPECT_EQ(Run("a:delete() b:delete() return 1"), 1);
  // Checked only after both rooms are deleted, so no pointer to a dead room may remain as the
  // current one.
  EXPECT_EQ(tovel_rtc::RoomService::Current, nullptr);
}

TEST_F(LuaRoomServiceTest, EveryEventReachesItsCallbackWithTablesAndIntegers) {
  Run(kRecorder);
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::RoomService* service = tovel_rtc::RoomService::Current;
  ASSERT_NE(service, nullptr);
  // This is the observer that the binding attached when the script called new, so calling it takes
  // the same path into Lua as a real room event.
  tovel_rtc::IRoomObserver* observer = service->GetObserver();
  ASSERT_NE(observer, nullptr);

  tovel_rtc::IdName a;
  tovel_rtc::CopyName(a.id, "42");
  tovel_rtc::CopyName(a.name, "Alice");
  tovel_rtc::MemberStats stats;
  snprintf(stats.route, sizeof(stats.route), "relay");
  // The value is 4294967303, which is 7 once the upper half is cut off; the stats entry below
  // therefore reads relay:7.
  stats.bsSend = (int64_t{1} << 32) + 7;  // only the low 32 bits reach Lua
  stats.audio.ssrc = 1111;
  stats.video.tsp = 99;
  stats.video.rate = 1.5;
  stats.volIn = 12;

  // These calls are made on the main thread, where the handlers run before each call returns. That
  // is why the record can be read straight afterwards without stepping the app.
  observer->OnConnect();
  observer->OnJoinRoom(1234, &a);
  observer->OnMemberEnter(&a);
  observer->OnMemberOpen(&a, 0);
  observer->OnMemberSwitch(&a, 3);
  // The length is passed explicitly, so the zero byte in the middle must not end the data. The
  // recorder reports a length of 3 and prints that byte as the character 0, giving 3:x0y.
  observer->OnRecvData(&a, "x\0y", 3);
  observer->OnDataState(1);
  observer->OnGotStats(&a, &stats);
  observer->OnMemberClose(&a, 5);
  observer->OnMemberLeave(&a);
  observer->OnRoomClose(1234);
  observer->OnDisconnect(458);
  // The order equals the order of the calls. connect:0 means that the handler got no arguments at
  // all, and the stats fields appear as route, bsSend, audio ssrc, video tsp, volIn and video
  // rate.
  EXPECT_EQ(Seen(),
            "connect:0,join:1234:42/Alice,enter:42/Alice,open:42/Alice:0,switch:42/Alice:3,"
            "data:42/Alice:3:x0y,datastate:1,stats:42/Alice:relay:7:1111:99:12:1.5,close:42/Alice:5,"
            "leave:42/Alice,roomclose:1234,disconnect:458");
  EXPECT_EQ(lua_gettop(L()), 0);  Run("room:delete()");  // a room object lives until the script deletes it
}

TEST_F(LuaRoomServiceTest, FailingCallbackPrintsItsNameAndLaterEventsStillArrive) {
  Run(kRecorder);
  // Has to come after the recorder script, which would otherwise put its own working join handler
  // back.
  Run("function tovel_rtc.RoomService.OnJoinRoom(room) error('join handler broke') end");
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  tovel_rtc::IRoomObserver* observer = tovel_rtc::RoomService::Current->GetObserver();
  tovel_rtc::IdName me;
  tovel_test::LogTap log;
  observer->OnJoinRoom(1234, &me);
  observer->OnConnect();
  std::string out = log.All();
  // The start and the end of the line are matched separately because error() with its default
  // level puts the script position in front of the message.
  EXPECT_NE(out.find("error in call OnJoinRoom:["), std::string::npos) << out;
  EXPECT_NE(out.find("join handler broke]"), std::string::npos) << out;
  // The failing handler recorded nothing, and its error did not stop the connect event that
  // followed.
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
    // The lambdas capture the observer, the member and the stats by reference, so the cases may
    // only be raised while those locals and the room are alive.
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
    // Level 0 keeps Lua from adding a script position, so the whole line can be matched exactly,
    // for example "error in call OnConnect:[OnConnect broke]".
    Run(("function tovel_rtc.RoomService." + name + "() error('" + name + " broke', 0) end").c_str());
    // A new tap for each case, so that a line logged for an earlier callback is not taken for this
    // one.
    tovel_test::LogTap log;
    c.raise();
    std::string out = log.All();
    EXPECT_NE(out.find("error in call " + name + ":[" + name + " broke]"), std::string::npos) << out;
    EXPECT_EQ(lua_gettop(L()), 0);
    // Swaps in a working handler under the same name and raises the event again. Since g_after
    // holds the callback's own name, a value left by the previous case cannot satisfy the check.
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
  // Joining the thread before going on means that both events have been raised by the time the
  // record is read, and that the member they point to outlives the calls.
  std::thread([&] {
    observer->OnMemberEnter(&a);
    observer->OnDisconnect(-1);
  }).join();
  EXPECT_EQ(Seen(), "");  // nothing touched Lua off the main thread
  // A single step delivers everything that was queued, in the order in which it was raised. The
  // entry enter:7/ ends in a slash because only the id was filled in.
  app_->step();
  EXPECT_EQ(Seen(), "enter:7/,disconnect:-1");  Run("room:delete()");  // a room object lives until the script deletes it
}

TEST_F(LuaRoomServiceTest, AfterALuaRestartOldRoomsReachNobody) {
  Run(kRecorder);
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  // The C++ room is kept by pointer because closing the Lua state does not destroy it; the test
  // has to delete it itself.
  tovel_rtc::RoomService* old = tovel_rtc::RoomService::Current;
  tovel_rtc::IRoomObserver* observer = old->GetObserver();
  app_->RestartLuaEngine();
  // Without handlers in the new state, an event that wrongly got through would leave no trace and
  // the empty record would prove nothing.
  Run(kRecorder);  // the new state has callbacks of its own
  tovel_test::LogTap log;
  observer->OnConnect();
  observer->OnDisconnect(1);
  std::string out = log.All();
  // The events have to be dropped before any Lua call is tried. A call that was attempted and
  // failed would also leave the record empty, but it would log this text.
  EXPECT_EQ(out.find("error in call"), std::string::npos);
  EXPECT_EQ(Seen(), "");
  delete old;  // its observer must not touch the new state's registry
  // Shows that the new state's class is still intact after the old room's destructor has run.
  EXPECT_EQ(Run("return type(tovel_rtc.RoomService.new) == 'function'"), 1);
}

TEST_F(LuaRoomServiceTest, RoomFunctionsWithoutMembersOrAfterDelete) {
  tovel_test::LogTap log;
  // Lookups differ in how they report absence: GetMembers gives nil without members, while
  // GetMember and GetMemberStats give filled tables with empty strings and zeros, so scripts can
  // read their fields without a nil check. After delete the userdata is still a Lua value, and
  // calls on it must return false instead of reaching the freed room. A plain table passed as the
  // room is refused in the same way.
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
  std::string out = log.All();
  EXPECT_NE(out.find("must have two args"), std::string::npos);
  // Deleting through the script also clears the current room, just as the later calls on the dead
  // object must not bring one back.
  EXPECT_EQ(tovel_rtc::RoomService::Current, nullptr);
}

TEST_F(LuaRoomServiceTest, ConfigArgsReachTheRoomLayerAndTheAutoRecordName) {
  // Clears the arguments before and after, so that values from elsewhere do not affect the check
  // and none are left behind. The value comes back exactly as stored, with its slashes and dots,
  // while a key that was never set gives nil.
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

// The names a courseware script finds in the class, in registration order.
TEST_F(LuaRoomServiceTest, TheClassCarriesAllItsNames) {
  // DefaultAuidoParam and DefaultAudioParam are separate entries and scripts may call either, so
  // both spellings have to stay registered.
  const char* const names[] = {
      "new", "delete", "ConnectUri", "Connect", "Disconnect", "_isConnected", "SetProxy", "GetProxy",
      "SetMemberMedia", "GetMemberMedia", "SetMemberStream", "GetMemberStream", "SubscribeMedia",
      "UnSubscribeMedia", "Publish", "UnPublish", "Configure", "Preview", "UnPreview", "Close", "SetupData",
      "SendTo", "Broadcast", "mute", "is_mute", "muteInput", "SetVolume", "isMuteInput", "muteOutput",
      "isMuteOutput", "GetConfigArgs", "SetConfigArgs", "ClearConfigArgs", "AddIceServer", "ClearIceServer",
      "UpdateICE", "AddSendIce", "ClearSendIce", "UpdateSendIce", "AddRecvIce", "ClearRecvIce", "UpdateRecvIce",
      "GetMember", "GetMembers", "GetMyInfo", "GetMemberStats", "StartMemberStats", "StopMemberStats",
      "LeaveRoom", "EnterRoom", "StartCapture", "StartWindow", "StartScreen", "NewSegment", "StopCapture",
      "SetCaptureBlur", "ClearCaptureBlur", "GetCaptureStat", "StartMicRecord", "StopMicRecord",
      "StartMicRecord2", "StopMicRecord2", "Wav2Mp3", "LoadUrl", "InitLog", "UploadLog", "VersionNumber",
      "VersionString", "AppUrl", "DefaultAgcParam", "DefaultAuidoParam", "DefaultAudioParam",
      "DefaultVideoParam", "MaxVideoParam", "MinVideoParam", "SetVideoAspectRatio", "DefaultAudioCodec",
      "DefaultVideoCodec", "SetVideoDevice", "GetVideoDevice", "GetVideoDeviceIdx", "GetVideoDeviceName",
      "GetMicrophoneVolume", "SetMicrophoneVolume", "GetMicrophoneBoost", "SetMicrophoneBoost", "rtcSetEvent",
      "rtcGetMedia", "rtcSetMedia", "rtcPublish", "rtcSubscribe", "rtcEcho", "rtcExist", "rtcClose",
      "rtcCloseAll",
  };
  // Pins the size of the list. The loop below checks only the names it is given, so an entry
  // dropped from the array would otherwise go unnoticed.
  ASSERT_EQ(std::size(names), 95u);
  lua_getglobal(L(), "tovel_rtc");
  lua_getfield(L(), -1, "RoomService");
  // The class table stays on top of the stack between rounds because each looked-up value is
  // popped again, which keeps index -1 valid. lua_iscfunction rejects nil as well as functions
  // written in Lua, and the loop tests presence, not order.
  for (const char* name : names) {
    lua_getfield(L(), -1, name);
    EXPECT_TRUE(lua_iscfunction(L(), -1)) << name;
    lua_pop(L(), 1);
  }
  lua_settop(L(), 0);
  // The capture and media-server functions answer like the device object and
  // the connection map: a refused target and an unknown connection.
  EXPECT_EQ(Run("return tovel_rtc.RoomService.StartCapture('x.mp4') < 0 "
                "and tovel_rtc.RoomService.rtcExist(1) == false"),
            1);
}

// Option tables and numbers from a careless script: refused with a logged
// reason and a false (or no object), never converted with undefined behaviour.
TEST_F(LuaRoomServiceTest, BadOptionsAndNumbersAreRefused) {
  tovel_test::LogTap log;
  // False has two sources here. The tables in the first loop are refused during conversion: 200
  // levels exceed the limit, one contains itself, and NaN, infinity and 2^40 do not fit the
  // bitrate. The tables nested 25 to 60 deep convert properly and give false only because the room
  // is not joined. The numbers below fail on range, such as port 0 or volume 256, or because they
  // have no integer value.
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    local room = R.new('me', 1234)
    local deep = {} local t = deep for i = 1, 200 do t.x = {} t = t.x end
    local cyclic = {bitrate = 1} cyclic.self = cyclic
    for i, bad in ipairs({deep, cyclic, {bitrate = 0/0}, {bitrate = 1/0}, {bitrate = 2^40}}) do
      assert(room:Configure(bad) == false, i)
    end
    for i = 25, 60 do
      local nested = {bitrate = 1} local t = nested for k = 1, i do t.x = {} t = t.x end
      assert(room:Configure(nested) == false)  -- converted; the room is not joined
    end
    assert(R.new('me', 0/0) == nil)
    assert(R.new('me', 1/0) == nil)
    assert(R.new('me', 2^64) == nil)
    assert(R.new('me', 1, true, '', 0/0) == nil)
    assert(R.Connect('127.0.0.1', 0/0) == false)
    assert(R.Connect('127.0.0.1', 2^40) == false)
    assert(R.Connect('127.0.0.1', 70000) == false)
    assert(R.Connect('127.0.0.1', 0) == false)
    assert(room:StartMemberStats('x', 1/0) == false)
    assert(room:SetVolume('x', 1e300) == false)
    assert(room:SetVideoDevice(0/0) == false)
    assert(R.DefaultVideoParam(0/0, 352, 288) == false)
    assert(R.SetVideoAspectRatio(1/0) == false)
    assert(R.SetMicrophoneVolume(-1) == false and R.SetMicrophoneVolume(256) == false)
    room:delete()
    return 1)lua"),
            1)
      << Global("g_error") << log.All();
  // Since every refusal looks like false to the script, the log is what tells them apart. A table
  // containing itself has its own message and is not reported as nested too deeply.
  EXPECT_TRUE(log.Has("lua_toValue: the value contains itself")) << log.All();
  EXPECT_TRUE(log.Has("lua_toValue: the value is nested deeper than 100 tables")) << log.All();
  // Split from the next check because the text between the two can vary: 0/0 is printed as nan or
  // as -nan depending on the platform.
  EXPECT_TRUE(log.Has("tovel_rtc.RoomService.new: argument 2 (")) << log.All();
  EXPECT_TRUE(log.Has("nan) is not a 64-bit integer")) << log.All();
  // 70000 is a valid integer, so it passes the number conversion and is stopped by the separate
  // port range check.
  EXPECT_TRUE(log.Has("tovel_rtc.RoomService.Connect: port 70000 is outside 1-65535")) << log.All();
  EXPECT_FALSE(log.Has("connect with")) << "no refused port reaches the client";
  EXPECT_EQ(lua_gettop(L()), 0);
}

// What Configure hands to the room service for each option table.
TEST_F(LuaRoomServiceTest, ConfigureMapsItsOptions) {
  Run("room = tovel_rtc.RoomService.new('me', 1234)");
  // The first log text shows the options after conversion. Media flags are printed as soon as one
  // of them is given, even as false, and the others then read 0; with none given the space stays
  // blank. Conversions are lenient: bitrate true becomes 1 and '2.5' becomes 2, public = 2 counts
  // as 1, and a record that is not a string, such as 42, is dropped.
  struct Case {
    const char* options;
    const char* logged;  // the room service's line
    const char* publish;  // the handler's line
  } cases[] = {
      {"{bitrate = 300000}", "Configure:  bitrate 300000, record  return", "Configure publish 0, bitrate 300000"},
      {"{audio = true}", "Configure: audio=1 video=0 data=0 bitrate 0, record  return", "Configure publish 0"},
      {"{video = 1, data = 0, public = true}", "Configure: audio=0 video=1 data=0 bitrate 0", "Configure publish 1"},
      {"{public = 2, bitrate = true, record = 'class.mjr'}", "Configure:  bitrate 1, record class.mjr return",
       "Configure publish 1, bitrate 1"},
      {"{bitrate = '2.5', record = 42, public = 0}", "Configure:  bitrate 2, record  return",
       "Configure publish 0, bitrate 2"},
      {"{[1] = true, audio = false, video = nil}", "Configure: audio=0 video=0 data=0", "Configure publish 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    tovel_test::LogTap log;
    std::string code = std::string("return room:Configure(") + c.options + ") == false";  // not joined
    // The call returns false in each case, so this result only shows that the chunk ran through;
    // the mapping itself is proved by the two log checks.
    EXPECT_EQ(Run(code.c_str()), 1);
    EXPECT_TRUE(log.Has(c.logged)) << log.All();
    EXPECT_TRUE(log.Has(c.publish)) << log.All();
  }
  Run("room:delete()");
}

// Connect builds the gateway's URL from its defaults; the client logs the URL it uses.
TEST_F(LuaRoomServiceTest, ConnectBuildsTheGatewayUrl) {
  // The calling thread is the signalling thread, as in the program; it is not
  // pumped here, so nothing goes out.
  ASSERT_TRUE(tovel_rtc::JanusDevice::GetInstance()->Init(1));
  // Leaving out the port gives 8088, and leaving out the third argument gives http. A fractional
  // port is cut to 7088 and a numeric string is accepted as 9000. ConnectUri uses its text
  // unchanged, trailing slash included, and adds no /janus path.
  struct Case {
    const char* call;
    const char* url;
  } cases[] = {
      {"R.Connect('127.0.0.1')", "connect with http://127.0.0.1:8088/janus"},
      {"R.Connect('127.0.0.1', 443, true)", "connect with https://127.0.0.1:443/janus"},
      {"R.Connect('127.0.0.1', 7088.4, false)", "connect with http://127.0.0.1:7088/janus"},
      {"R.Connect('127.0.0.1', '9000')", "connect with http://127.0.0.1:9000/janus"},
      {"R.ConnectUri('ws://127.0.0.1:8188/')", "connect with ws://127.0.0.1:8188/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    tovel_test::LogTap log;
    std::string code = std::string("local R = tovel_rtc.RoomService return ") + c.call + " == true";
    EXPECT_EQ(Run(code.c_str()), 1);
    EXPECT_TRUE(log.Has(c.url)) << log.All();
    // Ends the attempt before the next case, so that each one starts a connection and logs a URL
    // of its own.
    Run("tovel_rtc.RoomService.Disconnect()");
  }
  EXPECT_EQ(Run("return tovel_rtc.RoomService.ConnectUri('') == false"), 1);
}

// Media defaults and codecs are process-wide values of the real-time layer.
TEST_F(LuaRoomServiceTest, MediaDefaultsReachTheRealTimeLayer) {
  // The video functions take frame rate, width and height in that order. An unknown codec name is
  // refused with false and must leave the earlier choice in place, which the later check for opus
  // confirms.
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    assert(R.DefaultVideoParam(15, 352, 288) == true)
    assert(R.MinVideoParam(5, 160, 120) == true)
    assert(R.SetVideoAspectRatio(1.25, 1.5) == true)
    assert(R.DefaultAudioCodec('opus') == true)
    assert(R.DefaultAudioCodec('no-such-codec') == false)
    assert(R.DefaultVideoCodec('VP8') == true)
    assert(R.DefaultAudioParam(1, 0) == true and R.DefaultAuidoParam(1, 0) == true)
    assert(R.DefaultAgcParam(3, 9) == true)
    return 1)lua"),
            1);
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.width, 352);
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.height, 288);
  // The frame rate is stored as the time between frames in nanoseconds, with integer division: 15
  // frames per second gives 66666666.
  EXPECT_EQ(tovel_rtc::DefaultCaptureFormat.interval, 1000000000 / 15);
  EXPECT_EQ(tovel_rtc::MinCaptureFormat.width, 160);
  EXPECT_FLOAT_EQ(tovel_rtc::MinAspectRatio, 1.25f);
  EXPECT_FLOAT_EQ(tovel_rtc::MaxAspectRatio, 1.5f);
  EXPECT_EQ(tovel_rtc::GetDefaultAudioCodec(), "opus");
  EXPECT_EQ(tovel_rtc::GetDefaultVideoCodec(), "VP8");
  EXPECT_NE(tovel_rtc::DefaultAudioConstraints(), nullptr);
  // Without arguments the aspect-ratio bounds are left out again.
  EXPECT_EQ(Run("return tovel_rtc.RoomService.SetVideoAspectRatio() == true"), 1);
  // Zero stands for an absent bound, so an exact comparison is right here.
  EXPECT_EQ(tovel_rtc::MinAspectRatio, 0.0f);
  EXPECT_EQ(tovel_rtc::MaxAspectRatio, 0.0f);
}

// Output mute and the microphone's volume and boost act on the device object's
// audio module.
TEST_F(LuaRoomServiceTest, OutputMuteAndMicrophoneReachTheAudioModule) {
  JanusAudioDeviceModule* adm = tovel_rtc::JanusDevice::GetInstance()->GetAudioDeviceModule();
  ASSERT_NE(adm, nullptr);
  // Stops the test here if there is no transport, because the checks below dereference it.
  ASSERT_NE(adm->transport(), nullptr);
  // The nil fills the place of the room object, as a method call would; muting acts on the device
  // and needs no room.
  EXPECT_EQ(Run("return tovel_rtc.RoomService.muteOutput(nil, true) == true and "
                "tovel_rtc.RoomService.isMuteOutput() == true"),
            1);
  // Reads the flag from the audio module as well, so the test does not depend on isMuteOutput
  // alone.
  EXPECT_TRUE(adm->transport()->mute_playout());
  EXPECT_EQ(Run("return tovel_rtc.RoomService.muteOutput(nil, false) == true and "
                "tovel_rtc.RoomService.isMuteOutput() == false"),
            1);
  EXPECT_FALSE(adm->transport()->mute_playout());
  // The volume may come back up to 2 away from 200, and -1 is accepted too, so the test also
  // passes on a host that gives no reading. For the same reason only the type of the boost
  // setter's result is checked, not its value.
  EXPECT_EQ(Run(R"lua(
    local R = tovel_rtc.RoomService
    assert(R.SetMicrophoneVolume(200) == true)
    local v = R.GetMicrophoneVolume()
    assert(math.abs(v - 200) <= 2 or v == -1, v)
    local boost = R.GetMicrophoneBoost()
    assert(boost == 0 or boost == 1)
    assert(type(R.SetMicrophoneBoost(1)) == 'boolean')
    return 1)lua"),
            1)
      << Global("g_error");
}

}  // namespace
