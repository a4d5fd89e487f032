// The two kinds of video-room listener handles.
//
// PublisherReceiveHandler listens to exactly one remote feed, and is at the
// same time the member record the publisher keeps for each remote publisher.
// MultiReceiveHandler receives many feeds of one room over a single handle
// joined as "muxed-listener".
#ifndef TOVEL_RTC_JANUS_PLUGIN_LISTENERS_H_
#define TOVEL_RTC_JANUS_PLUGIN_LISTENERS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/base/messagehandler.h"

#include "tovel_rtc/room/janus_plugin_handler.h"
#include "tovel_rtc/room/room_types.h"

namespace tovel_rtc {

class JanusPluginVideoRoomHandler;

// The feed number of a member id: its leading decimal digits (0 when there are none); false,
// logged, when they do not fit a signed 64-bit number.
bool FeedNumber(const std::string& id, int64_t* out);

class PublisherReceiveHandler : public JanusPluginHandler {
 public:
  explicit PublisherReceiveHandler(JanusPluginVideoRoomHandler* owner);

  bool Switch(const MediaFlags* media);
  const IdName& member() const { return member_; }
  void setMember(const IdName& member) { member_ = member; }
  const MediaFlags& media() const { return media_; }
  bool extra() const { return extra_; }
  void setExtra(bool extra) { extra_ = extra; }
  bool started() const { return started_; }
  // True once the gateway refused the classic "listener" join and the handle
  // joined as a "subscriber" instead.
  bool subscriberJoin() const { return subscriberJoin_; }

  void OnAttached(int result) override;
  void OnEvent(const Json::Value& data) override;
  void OnJsep(const Json::Value& jsep) override;
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override;
  void OnAddStream(webrtc::MediaStreamInterface* stream) override;
  void OnFailure(const std::string& error) override;
  std::string GetStreamName(bool local) override;
  const char* Name() override;
  void OnStats(const char* label, const MemberStats* stats) override;
  void OnData(const char* data, int len) override;
  bool ReceivesOneMember() const override { return true; }
  RemoteDescriptionRules RemoteRules() const override { return ReceivingRules(); }
  // The member left the room: the handle ends, and an open stream is reported closed.
  void Leave();

 protected:
  ~PublisherReceiveHandler() override = default;

 private:
  void Join();
  void OnListenerJoinResult(int code, const Json::Value& data, JanusRequest* req);
  void OnStartResult(int code, const Json::Value& data, JanusRequest* req);
  void OnSwitchResult(int code, const Json::Value& data, JanusRequest* req);
  void ReportMemberOpen(int result);
  void ReportMemberClose(int result);
  // The identity events of this handle carry (an extra one names its handle id).
  IdName ReportedIdentity() const;

  bool started_ = false;
  uint64_t room_ = 0;
  JanusPluginVideoRoomHandler* owner_;
  IdName member_;
  MediaFlags media_{true, true, true};
  bool extra_ = false;
  bool subscriberJoin_ = false;
  bool retryingAsSubscriber_ = false;
  bool opened_ = false;  // the stream was reported open
};

class MultiReceiveHandler : public JanusPluginHandler, public rtc::MessageHandler {
 public:
  explicit MultiReceiveHandler(JanusPluginVideoRoomHandler* owner);

  void reAttach();
  bool AddFeed(uint64_t feed, const MediaFlags& media);
  bool AddFeeds(const std::map<uint64_t, MediaFlags>& feeds);
  bool ConfigureFeed(uint64_t feed, const MediaFlags& media);
  const MediaFlags* FindFeed(uint64_t feed) const;
  webrtc::MediaStreamInterface* FindStream(const std::string& id);
  void OnMemberLeave(const std::string& id);
  bool started() const { return started_; }
  size_t feedCount() const { return feeds_.size(); }
  const std::map<uint64_t, MediaFlags>& feeds() const { return feeds_; }
  size_t renderCount();

  void OnAttached(int result) override;
  void OnDetached(int result) override;
  void OnEvent(const Json::Value& data) override;
  void OnJsep(const Json::Value& jsep) override;
  JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc) override;
  void OnAddStream(webrtc::MediaStreamInterface* stream) override;
  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override;
  void DeletePeerConnection() override;
  void Close() override;
  const char* Name() override;
  void OnHangup(const char* reason) override;
  void OnStats(const char* label, const MemberStats* stats) override;
  void OnData(const char* data, int len) override;
  void OnMessage(rtc::Message* msg) override;
  RemoteDescriptionRules RemoteRules() const override { return ReceivingRules(); }

  // The feed id of a received stream: its label without the first three
  // characters (a label of four characters or fewer is taken whole).
  static std::string FeedIdOfStream(const std::string& label);

 protected:
  ~MultiReceiveHandler() override;

 private:
  void HandleJoinResp(int code, const Json::Value& data, JanusRequest* req);
  void HandleAddResp(int code, const Json::Value& data, JanusRequest* req);
  void HandleConfResp(int code, const Json::Value& data, JanusRequest* req);
  void RemoveFeedStream(const std::string& id);
  void ClearRenders();
  // The feeds asked of this handle hear that the gateway's offer was refused.
  void ReportRefusedOffer();

  bool started_ = false;
  bool answered_ = false;
  std::map<uint64_t, MediaFlags> feeds_;
  std::map<std::string, std::unique_ptr<GlobalRender>> renders_;
  std::map<std::string, rtc::scoped_refptr<webrtc::MediaStreamInterface>> streams_;
  std::recursive_mutex lock_;
  JanusPluginVideoRoomHandler* owner_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_PLUGIN_LISTENERS_H_
