// Records shared by the room layer and its callers: member identities, media
// flags, member statistics and the observer of room events.
#ifndef TOVEL_RTC_ROOM_TYPES_H_
#define TOVEL_RTC_ROOM_TYPES_H_

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace tovel_rtc {

// Identity of a room member (or of a device in device lists).
struct IdName {
  char id[64] = {0};
  char name[64] = {0};
};

// Copies at most 63 characters of |src| (null counts as empty) and always
// terminates |dst|.
void CopyName(char (&dst)[64], const char* src);
inline void CopyName(char (&dst)[64], const std::string& src) { CopyName(dst, src.c_str()); }

struct MediaFlags {
  bool audio = false;
  bool video = false;
  bool data = false;

  // "audio=%d video=%d data=%d", for log lines.
  std::string ToString() const;
  // Sets the JSON booleans "audio", "video" and "data" on |obj|.
  void ToJson(Json::Value& obj) const;
  // Reads the three members of |obj|; absent or null members read as false.
  static MediaFlags FromJson(const Json::Value& obj);
};

// Statistics of one media kind of one member.
struct MediaStats {
  int64_t ssrc = 0;
  double rate = 0;  // kbit/s over the last interval
  int64_t bytes = 0;
  int64_t packets = 0;
  int64_t losts = 0;
  int64_t rtt = 0;
  int64_t tsp = 0;  // sample time, ms
};

struct MemberStats {
  char route[128] = {0};
  MediaStats audio;
  MediaStats video;
  int64_t bsSend = 0;
  int64_t bsRecv = 0;
  double send = 0;
  double recv = 0;
  int32_t volOut = 0;
  int32_t volIn = 0;
};

// Receiver of room events; every call arrives on the signalling (main) thread.
// The pointers passed are valid only during the call.
class IRoomObserver {
 public:
  virtual void OnMemberEnter(const IdName* member) = 0;
  virtual void OnMemberLeave(const IdName* member) = 0;
  virtual void OnMemberOpen(const IdName* member, int result) = 0;
  virtual void OnMemberClose(const IdName* member, int result) = 0;
  virtual void OnMemberSwitch(const IdName* member, int result) = 0;
  virtual void OnRecvData(const IdName* from, const char* data, int len) = 0;
  virtual void OnDataState(int state) = 0;
  virtual void OnRoomClose(int room) = 0;
  virtual void OnJoinRoom(int room, const IdName* me) = 0;
  virtual void OnGotStats(const IdName* member, const MemberStats* stats) = 0;
  virtual void OnDisconnect(int reason) = 0;
  virtual void OnConnect() = 0;
  virtual ~IRoomObserver() = default;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_ROOM_TYPES_H_
