// RoomService: the facade through which the program runs one class in a
// Janus video room, plus the process-wide operations of the real-time layer
// (gateway connection, ICE server lists, configuration arguments, teardown).
#ifndef TOVEL_RTC_JANUS_ROOM_API_H_
#define TOVEL_RTC_JANUS_ROOM_API_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tovel_rtc/room/room_types.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/thread_checker.h"

namespace tovel_rtc {

class JanusClient2;
class JanusPluginVideoRoomHandler;

typedef void (*ConfigObserver)(const char* key, const char* value);

// Threads: a room service is used on the thread that made it, which in the program is
// the main thread, also the signalling thread; its operations check that they run there.
// Two may be called from any thread: SetVolume runs the handler's volume change on the
// signalling thread and waits for it, and Close posts the closing of the handler there.
// The static operations and RoomService::Current are for the main thread only, unlocked.
class RoomService {
 public:
  // |type| picks the room type text: 0 "private", 1 "public", 2 "shared",
  // anything else none. Null strings count as empty.
  RoomService(const char* user, int64_t room, bool useId, const char* roomName, int type);
  virtual ~RoomService();

  virtual void SetVideParam(int fps, int width, int height);
  virtual void SetAudioParam(int agc, int aec);
  virtual bool Mute(bool mute);
  virtual bool IsMute();
  virtual bool SetMemberStream(const char* id, const MediaFlags* media);
  virtual bool GetMemberStream(const char* id, MediaFlags* out);
  virtual bool SetVolume(const char* id, float volume);
  virtual bool SetVideoDevice(const char* name);
  virtual bool SetVideoDevice(int index);
  virtual int GetVideoDevice();
  virtual const char* GetVideoDeviceName();
  virtual bool SetMemberMedia(const char* id, const MediaFlags* media);
  virtual bool GetMemberMedia(const char* id, MediaFlags* out);
  virtual bool SubscribeMedia(const char* id, const MediaFlags* media);
  virtual bool UnSubscribeMedia(const char* id);
  virtual bool Publish(bool audio, bool video);
  virtual bool Preview(bool audio, bool video);
  virtual bool UnPublish();
  virtual bool UnPreview();
  virtual bool Broadcast(const void* data, int len);
  virtual bool SendTo(const char* id, const void* data, int len);
  virtual bool SetupData(bool enable, bool ordered);
  virtual bool Configure(const MediaFlags* media, int bitrate, bool isPublic, const char* record);
  virtual void Close();
  virtual bool GetMember(const char* id, IdName* out);
  virtual int GetMembers(IdName* out, int max);
  virtual bool GetMyInfo(IdName* out);

  // A non-null observer is registered with the room (and owned by it); null
  // unregisters the current one without deleting it.
  void SetObserver(IRoomObserver* observer);
  IRoomObserver* GetObserver() const { return observer_; }
  // Interval in ms: > 0 now and periodically, 0 once, -1 stop.
  bool StartMemberStats(const char* id, int interval);
  bool StopMemberStats(const char* id);
  // Latest statistics record of a member ("" = own streams), or null.
  const MemberStats* GetMemberStats(const char* id);
  bool UpdateICE();
  bool UpdateRecvICE();
  JanusPluginVideoRoomHandler* handler() const { return handler_.get(); }

  // The most recently constructed room service, or null.
  static RoomService* Current;

  static bool Connect(const char* host, int port, bool secure);
  static bool ConnectUri(const char* uri);
  static bool Disconnect();
  static bool IsConnected();
  static bool SetProxy(const char* proxy);
  static int AddRecvIce(const char* url, const char* user, const char* pwd);
  static int AddSendIce(const char* url, const char* user, const char* pwd);
  static int ClearRecvIce();
  static int ClearSendIce();
  static int ClearConfigArgs();
  static bool SetConfigArgs(const char* key, const char* value);
  static const char* GetConfigArgs(const char* key);
  // A copy of the value taken under the values' lock (for threads other than the main one).
  static bool CopyConfigArgs(const char* key, std::string* value);
  static void SetConfgObserver(ConfigObserver observer);
  // Exit-time teardown of the real-time layer.
  static void Destroy();
  // The log folder and rotation come from the program's logging sink, which
  // registers them here (the real-time layer does not depend on the shell).
  static const char* GetLogDir();
  static void RotateLogFiles();
  static void SetLogHooks(const char* logDir, void (*rotate)());
  static int GetAppPath(char* out);
  static int64_t GetDiskSpace(const char* path);
  static std::string IdNameListToJson(const std::vector<IdName>& list);
  // The process-wide Janus client, created on first use.
  static JanusClient2* GetJanusClient();

 private:
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  rtc::ThreadChecker thread_checker_;
  rtc::scoped_refptr<JanusPluginVideoRoomHandler> handler_;
  bool created_ = false;
  IRoomObserver* observer_ = nullptr;  // owned
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_ROOM_API_H_
