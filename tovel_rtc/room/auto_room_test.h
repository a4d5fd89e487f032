// The one-button room check of the main window: joins a test video room, publishes
// the local microphone and camera, shows the own video in window 1 and another
// member's in window 0; a second press leaves again.
#ifndef TOVEL_RTC_ROOM_AUTO_ROOM_TEST_H_
#define TOVEL_RTC_ROOM_AUTO_ROOM_TEST_H_

#include <cstdint>
#include <string>

#include "tovel_rtc/room/room_types.h"

namespace tovel_rtc {

class RoomService;

// What the shell reads from config.ini section "Test" (its defaults are the shell's).
struct TestRoomSettings {
  std::string url;
  std::string user;
  std::string room_name;
  int64_t room_id = 0;
};

// Threads: the button press and every room callback arrive on the signalling (main)
// thread, so the object takes no lock.
class AutoRoomTest : public IRoomObserver {
 public:
  AutoRoomTest() = default;
  ~AutoRoomTest() override;

  // Leaves when the test room exists, else joins the room of `settings`.
  void Toggle(const TestRoomSettings& settings);
  // The result of RoomService::ConnectUri.
  bool Join(const char* user, const char* url, int64_t room_id, const char* room_name);
  void StopTest();
  bool running() const { return room_ != nullptr; }
  RoomService* room() const { return room_; }
  const IdName& shown_member() const { return shown_; }

  void OnMemberEnter(const IdName* member) override;
  void OnMemberLeave(const IdName* member) override;
  void OnMemberOpen(const IdName*, int) override {}
  void OnMemberClose(const IdName*, int) override {}
  void OnMemberSwitch(const IdName*, int) override {}
  void OnRecvData(const IdName* from, const char* data, int len) override;
  void OnDataState(int state) override;
  void OnRoomClose(int room) override;
  void OnJoinRoom(int room, const IdName* me) override;
  void OnGotStats(const IdName*, const MemberStats*) override {}
  void OnDisconnect(int reason) override;
  void OnConnect() override {}

  // The process-wide test object (its exit destructor stops a running test).
  static AutoRoomTest& Instance();

 private:
  void Show(const IdName& member);

  IdName shown_;
  RoomService* room_ = nullptr;  // owned
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_ROOM_AUTO_ROOM_TEST_H_
