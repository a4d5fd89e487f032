#include "tovel_rtc/room/auto_room_test.h"

#include <cstdio>

#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/video/video_mgr.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

constexpr int kStatsIntervalMs = 1000;
constexpr int kMaxLoggedData = 256;

MediaFlags AllMedia(bool on) {
  MediaFlags m;
  m.audio = m.video = m.data = on;
  return m;
}

// Peer data as printable text: at most `len` bytes (and no more than a log line wants),
// anything outside printable ASCII as \xNN.
std::string EscapedData(const char* data, int len) {
  std::string out;
  if (!data || len <= 0) return out;
  const int n = len < kMaxLoggedData ? len : kMaxLoggedData;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (n < len) out += "...";
  return out;
}

}  // namespace

AutoRoomTest& AutoRoomTest::Instance() {
  static AutoRoomTest test;
  return test;
}

AutoRoomTest::~AutoRoomTest() {
  if (room_) StopTest();
}

void AutoRoomTest::Toggle(const TestRoomSettings& settings) {
  if (room_) {
    StopTest();
    return;
  }
  Join(settings.user.c_str(), settings.url.c_str(), settings.room_id, settings.room_name.c_str());
}

bool AutoRoomTest::Join(const char* user, const char* url, int64_t room_id, const char* room_name) {
  if (!room_) {
    room_ = new RoomService(user, room_id, true, room_name, 1);
    room_->SetObserver(this);  // registers with the room's handler too
  }
  shown_ = IdName();
  bool ok = RoomService::ConnectUri(url);
  LOG(LS_INFO) << "AutoRoomTest::Join " << (url ? url : "") << " room " << room_id << " return " << ok;
  return ok;
}

void AutoRoomTest::StopTest() {
  if (IVideoMgr* videos = IVideoMgr::current()) videos->ClearVideoName();
  if (!room_) return;
  RoomService* room = room_;
  room_ = nullptr;
  // The room must not delete the static observer.
  room->SetObserver(nullptr);
  room->Close();
  delete room;
  shown_ = IdName();
}

void AutoRoomTest::Show(const IdName& member) {
  MediaFlags on = AllMedia(true);
  room_->SetMemberMedia(member.id, &on);
  if (IVideoMgr* videos = IVideoMgr::current()) videos->SetVideoName(0, member.id);
  shown_ = member;
}

void AutoRoomTest::OnMemberEnter(const IdName* member) {
  if (!room_ || !member) return;
  // Window 0 ends showing the newcomer: the one shown so far gets nothing any more.
  if (shown_.id[0] && std::string(shown_.id) != member->id) {
    MediaFlags off = AllMedia(false);
    room_->SetMemberMedia(shown_.id, &off);
  }
  Show(*member);
}

void AutoRoomTest::OnMemberLeave(const IdName* member) {
  if (!room_ || !member || std::string(shown_.id) != member->id) return;
  IdName next;
  if (room_->GetMembers(&next, 1) > 0 && next.id[0] && std::string(next.id) != member->id) {
    Show(next);
    return;
  }
  shown_ = IdName();
  if (IVideoMgr* videos = IVideoMgr::current()) videos->SetVideoName(0, nullptr);
}

void AutoRoomTest::OnRecvData(const IdName* from, const char* data, int len) {
  LOG(LS_VERBOSE) << (from ? from->id : "") << "," << (from ? from->name : "") << "> recv data "
                  << EscapedData(data, len);
}

void AutoRoomTest::OnDataState(int state) { LOG(LS_VERBOSE) << "OnDataState " << state; }

void AutoRoomTest::OnRoomClose(int) { StopTest(); }

void AutoRoomTest::OnDisconnect(int) { StopTest(); }

void AutoRoomTest::OnJoinRoom(int, const IdName* me) {
  if (!room_) return;
  if (IVideoMgr* videos = IVideoMgr::current()) {
    videos->SetVideoVisible(1, true);
    videos->SetVideoVisible(0, true);
  }
  room_->SetupData(true, false);
  room_->Publish(true, true);
  room_->StartMemberStats(nullptr, kStatsIntervalMs);
  if (IVideoMgr* videos = IVideoMgr::current()) videos->SetVideoName(1, me ? me->id : nullptr);
}

}  // namespace tovel_rtc
