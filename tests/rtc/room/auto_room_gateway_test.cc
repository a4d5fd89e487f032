// The one-button room check against a real gateway, with a second class member in a
// process of its own: the first press joins the configured room and publishes, window 1
// shows the own video and window 0 the member's, statistics come once a second; the
// member leaving empties window 0; a second press leaves the room.
#include "tovel_rtc/room/auto_room_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "room_gateway_util.h"
#include "room_peer_process.h"
#include "support/janus_gateway.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/video/video_mgr.h"
#include "tovel_rtc/video/video_wnd.h"
#include "webrtc/base/thread.h"

namespace {

using tovel_rtc::AutoRoomTest;
using tovel_rtc::IVideoMgr;

const int kWait = 30000;  // generous: CI runs suites side by side under sanitizers
constexpr long long kRoom = 1234;

// Counts the statistics records a room hands to its observers.
class StatsCounter : public tovel_rtc::IRoomObserver {
 public:
  void OnMemberEnter(const tovel_rtc::IdName*) override {}
  void OnMemberLeave(const tovel_rtc::IdName*) override {}
  void OnMemberOpen(const tovel_rtc::IdName*, int) override {}
  void OnMemberClose(const tovel_rtc::IdName*, int) override {}
  void OnMemberSwitch(const tovel_rtc::IdName*, int) override {}
  void OnRecvData(const tovel_rtc::IdName*, const char*, int) override {}
  void OnDataState(int) override {}
  void OnRoomClose(int) override {}
  void OnJoinRoom(int, const tovel_rtc::IdName*) override {}
  void OnGotStats(const tovel_rtc::IdName*, const tovel_rtc::MemberStats*) override { ++rounds; }
  void OnDisconnect(int) override {}
  void OnConnect() override {}
  int rounds = 0;
};

class AutoRoomGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVEL_ICE_LOOPBACK", "1", 1);
    ASSERT_TRUE(gw_.Start()) << gw_.LogTail();
    ASSERT_TRUE(room_test::CreateRoom(gw_.http_url(), kRoom)) << gw_.LogTail();
    static bool initialised = tovel_rtc::JanusDevice::GetInstance()->Init(1);
    ASSERT_TRUE(initialised);
    thread_ = tovel_rtc::JanusDevice::GetInstance()->GetSignalingThread();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(windows_[i].Create("test", 0, 0, 160, 120));
      IVideoMgr::current()->SetWindow(i, &windows_[i]);
    }
  }
  void TearDown() override {
    AutoRoomTest::Instance().StopTest();
    tovel_rtc::RoomService::Disconnect();
    Pump(300);
    IVideoMgr::current()->ClearWindows();
    if (member_.Count()) {
      EXPECT_EQ(member_.Quit(), 0) << member_.Transcript();
    }
  }

  bool WaitFor(const std::function<bool()>& done, int timeout_ms = kWait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      thread_->ProcessMessages(10);
    }
    return true;
  }
  void Pump(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) thread_->ProcessMessages(10);
  }
  std::string WindowName(int i) { return windows_[i].name; }
  bool HasFrame(const std::string& name) {
    int64_t stamp = -1;
    return !name.empty() && IVideoMgr::current()->GetLastFrame(name.c_str(), &stamp) != nullptr;
  }

  tovel_test::JanusGateway gw_;
  rtc::Thread* thread_ = nullptr;
  tovel_rtc::CVideoWnd windows_[2];
  room_test::PeerProcess member_;
};

TEST_F(AutoRoomGatewayTest, PressJoinsAndShowsBothVideosThenASecondPressLeaves) {
  // A member who publishes is in the room first.
  ASSERT_TRUE(member_.Start(std::string(TOVEL_BIN_DIR) + "/rtc_room_peer",
                            {gw_.http_url(), std::to_string(kRoom), "bob"}));
  ASSERT_NE(member_.WaitPrefix("ready", kWait), "") << member_.Transcript();
  member_.Send("connect");
  const std::string join = member_.WaitPrefix("join ", kWait);
  ASSERT_NE(join, "") << member_.Transcript() << gw_.LogTail();
  const std::string bob = join.substr(join.rfind(' ') + 1);
  member_.Send("publish");
  ASSERT_NE(member_.WaitPrefix("open " + bob + " 0", kWait), "") << member_.Transcript();

  tovel_test::LogTap log;
  AutoRoomTest& test = AutoRoomTest::Instance();
  tovel_rtc::TestRoomSettings settings{gw_.http_url(), "test1", "", kRoom};
  test.Toggle(settings);
  ASSERT_TRUE(test.running());
  tovel_rtc::IdName me;
  ASSERT_TRUE(WaitFor([&] { return test.room()->GetMyInfo(&me) && me.id[0] && WindowName(1) == me.id; }))
      << log.All();
  EXPECT_NE(std::string(me.id), bob);

  // Window 0: the member, with its pictures; window 1: our own camera.
  ASSERT_TRUE(WaitFor([&] { return std::string(test.shown_member().id) == bob && WindowName(0) == bob; }))
      << log.All();
  EXPECT_TRUE(WaitFor([&] { return HasFrame(bob); })) << log.All();
  EXPECT_TRUE(WaitFor([&] { return HasFrame(me.id); })) << log.All();
  bool visible = false;
  EXPECT_TRUE(IVideoMgr::current()->GetVideoVisible(1, &visible) && visible);

  // Statistics of all streams arrive again and again (every second).
  StatsCounter counter;
  ASSERT_TRUE(test.room()->handler()->addObserver(&counter));
  EXPECT_TRUE(WaitFor([&] { return counter.rounds >= 3; }));
  test.room()->handler()->delObserver(&counter);

  // The member leaves: no one else is there, window 0 is emptied.
  member_.Send("close");
  EXPECT_TRUE(WaitFor([&] { return test.shown_member().id[0] == 0 && WindowName(0).empty(); })) << log.All();

  // The second press leaves the room and clears the names.
  test.Toggle(settings);
  EXPECT_FALSE(test.running());
  EXPECT_EQ(WindowName(1), "");
  Pump(500);
  EXPECT_FALSE(test.running());
}

// A press and a second one at once: the test stops before any join arrives.
TEST_F(AutoRoomGatewayTest, SecondPressBeforeTheJoinStopsTheTest) {
  AutoRoomTest& test = AutoRoomTest::Instance();
  tovel_rtc::TestRoomSettings settings{gw_.http_url(), "test1", "", kRoom};
  test.Toggle(settings);
  test.Toggle(settings);
  EXPECT_FALSE(test.running());
  Pump(1500);
  EXPECT_FALSE(test.running());
  EXPECT_EQ(WindowName(1), "");
}

// Data from a peer reaches the log as text: never more than its length, anything that is
// not printable escaped, so a peer can neither read past its data nor forge log lines.
TEST(AutoRoomTestData, PeerDataIsLoggedWithinItsLengthAndEscaped) {
  tovel_test::LogTap log;
  rtc::LogMessage::AddLogToStream(&log, rtc::LS_VERBOSE);
  tovel_rtc::IdName from;
  tovel_rtc::CopyName(from.id, "42");
  tovel_rtc::CopyName(from.name, "bob");
  AutoRoomTest test;
  const char data[] = "hi\n[forged] line\x01\\SECRET-BEYOND-LENGTH";
  test.OnRecvData(&from, data, 18);
  test.OnRecvData(&from, nullptr, 5);
  test.OnRecvData(nullptr, data, -1);
  EXPECT_TRUE(log.Has("42,bob> recv data hi\\x0a[forged] line\\x01")) << log.All();
  EXPECT_FALSE(log.Has("SECRET")) << log.All();
  EXPECT_FALSE(log.Has("\n[forged]")) << log.All();
}

}  // namespace
