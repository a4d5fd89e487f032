// The client side of one class room on the gateway's video-room plugin: joins
// as publisher, publishes the local media with "configure", keeps the member
// table, owns the room's listeners, sends and receives data messages, and
// reports every room event to the room's observers.
#ifndef TOVEL_RTC_JANUS_PLUGIN_VIDEO_ROOM_HANDLER_H_
#define TOVEL_RTC_JANUS_PLUGIN_VIDEO_ROOM_HANDLER_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "tovel_rtc/room/janus_plugin_handler.h"
#include "tovel_rtc/room/room_types.h"

namespace tovel_rtc {

class PublisherReceiveHandler;
class MultiReceiveHandler;

class JanusPluginVideoRoomHandler : public JanusPluginHandler {
 public:
  explicit JanusPluginVideoRoomHandler(JanusClient2* client);

  // Room operations (forwarded by RoomService).
  void Init(const char* display, uint64_t room, const char* roomName, unsigned type);
  bool addObserver(IRoomObserver* observer);
  bool delObserver(IRoomObserver* observer);
  bool Publish(bool audio, bool video);
  void UnPublish();
  bool SetupData(bool enable, bool ordered);
  bool Configure(const MediaFlags* media, int bitrate, bool isPublic, const char* record);
  bool SendTo(const char* id, const void* data, unsigned len);
  bool SubscribeMedia(const char* id, const MediaFlags* media);
  bool UnSubscribeMedia(const char* handleId);
  bool SetMemberMedia(const char* id, const MediaFlags* media);
  bool GetMemberMedia(const char* id, MediaFlags* out);
  bool SetMemberStream(const char* id, const MediaFlags* media);
  bool GetMemberStream(const char* id, MediaFlags* out);
  bool SetVolume(const char* id, float volume);
  bool getMember(const char* id, IdName* out);
  int GetMembers(IdName* out, int max);
  bool StartMemberStats(const char* id, int interval);
  const MemberStats* GetMemberStats(const char* id);
  void Close() override;

  // Called by the listeners.
  void HandleMemberEnter(const IdName* member);
  void HandleMemberLeave(const IdName* member);
  void HandleMemberOpen(const IdName* member, int result);
  void HandleMemberClose(const IdName* member, int result);
  void HandleMemberSwitch(const IdName* member, int result);
  void HandleMemberStats(const IdName* member, const MemberStats* stats);
  // The gateway refused the muxed listener (430): members asked for and to come are
  // received through single-feed listeners.
  void OnMuxedRefused();
  void ReportMemberStats(const IdName* member, const MemberStats* stats);
  std::string MemberStreamName(const IdName& member) const;
  void OnData(const char* data, int len) override;

  // Plugin handler overrides.
  void OnAttached(int result) override;
  void OnEvent(const Json::Value& data) override;
  void OnJsep(const Json::Value& jsep) override;
  void OnDataState(int state) override;
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override;
  std::string GetStreamName(bool local) override;
  const char* Name() override;
  void OnStats(const char* label, const MemberStats* stats) override;
  void OnFailure(const std::string& error) override;
  RemoteDescriptionRules RemoteRules() const override { return OffererRules(); }

  uint64_t room() const { return room_; }
  uint32_t privateId() const { return privateId_; }
  int statsInterval() const { return statsInterval_; }
  bool useId() const { return useId_; }
  void setUseId(bool useId) { useId_ = useId; }
  const MediaFlags& published() const { return published_; }
  bool ordered() const { return ordered_; }
  const IdName& me() const { return me_; }
  const std::string& roomType() const { return roomType_; }
  MultiReceiveHandler* muxed() const { return muxed_.get(); }
  // Whether the room receives member feeds over one muxed handle (the
  // classic gateway) or one handle per member.
  void setUseMuxed(bool use) { useMuxed_ = use; }
  bool useMuxed() const { return useMuxed_; }
  PublisherReceiveHandler* FindMember(const std::string& id);

  // Janus client signals.
  void HandleConnect(std::string sessionId);
  void HandleDisconnect(int reason);

 protected:
  ~JanusPluginVideoRoomHandler() override;

 private:
  void Join(uint64_t room, const char* display);
  void HandleJoinResp(int code, const Json::Value& data, JanusRequest* req);
  void HandlePublishers(const Json::Value& list);
  void onMemberLeave(const std::string& id);
  void OnRoomDestroyed();
  void HandleRoomJoin(uint64_t room, const IdName* me);
  void OnPublishResult(int code, const Json::Value& data, JanusRequest* req);
  void OnUnpublishResult(int code, const Json::Value& data, JanusRequest* req);
  void OnConfigureResult(int code, const Json::Value& data, JanusRequest* req);
  webrtc::MediaStreamInterface* FindMemberStream(const char* id);
  // "audio", "video" or "audio,video": what we publish that the answer refused; "" for none.
  std::string RefusedMedia(const std::string& sdp) const;
  std::vector<IRoomObserver*> ObserversCopy() const { return observers_; }

  std::string audioCodec_;
  std::string videoCodec_;
  int statsInterval_ = 0;
  bool useId_ = true;
  uint64_t room_ = 0;
  std::string roomName_;
  std::string roomType_;
  bool stereo_ = false;
  MediaFlags published_;
  bool ordered_ = false;
  bool isPublic_ = false;
  int bitrate_ = 0;
  IdName me_;
  uint32_t privateId_ = 0;
  std::map<std::string, rtc::scoped_refptr<PublisherReceiveHandler>> members_;
  std::list<rtc::scoped_refptr<PublisherReceiveHandler>> subscriptions_;
  rtc::scoped_refptr<MultiReceiveHandler> muxed_;
  std::vector<IRoomObserver*> observers_;
  bool useMuxed_ = true;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_PLUGIN_VIDEO_ROOM_HANDLER_H_
