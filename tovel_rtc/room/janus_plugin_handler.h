// JanusPluginHandler: base of every object that owns one Janus plugin handle
// and the one peer connection that goes with it. It applies the gateway's
// session descriptions, sends its own, trickles candidates both ways, owns the
// data channel, the local tracks and the render sinks of its video.
// Everything runs on the signalling thread.
#ifndef TOVEL_RTC_JANUS_PLUGIN_HANDLER_H_
#define TOVEL_RTC_JANUS_PLUGIN_HANDLER_H_

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/datachannelinterface.h"
#include "webrtc/api/jsep.h"
#include "webrtc/api/mediastreaminterface.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/sigslot.h"

#include "tovel_rtc/janus/janus_handler_interface.h"
#include "tovel_rtc/devices/janus_local_media.h"
#include "tovel_rtc/room/remote_description_check.h"
#include "tovel_rtc/room/room_types.h"

namespace webrtc {
class FakeConstraints;
}

namespace tovel_rtc {

class JanusClient2;
class JanusRequest;
class JanusVideoCapturer;
class GlobalRender;
class JanusStatObserver;

// Plugin types (index into the client's plugin-name table).
enum JanusPluginType {
  kPluginNone = 0,
  kPluginEchoTest = 1,
  kPluginAudioBridge = 2,
  kPluginRecordPlay = 3,
  kPluginSip = 4,
  kPluginStreaming = 5,
  kPluginVideoCall = 6,
  kPluginVideoRoom = 7,
  kPluginVoiceMail = 8,
  kPluginZlm = 9,
};

typedef std::vector<webrtc::PeerConnectionInterface::IceServer> IceServers;
// Process-wide ICE server lists: the receive list serves every connection made
// by InitializePeerConnection, the send list the video-room publisher.
extern IceServers SendIceServers;
extern IceServers RecvIceServers;

int addIceServer(IceServers& list, const char* url, const char* username, const char* password);
int ClearSendIceServers();
int ClearRecvIceServers();

class JanusPluginHandler : public webrtc::PeerConnectionObserver,
                           public webrtc::CreateSessionDescriptionObserver,
                           public webrtc::DataChannelObserver,
                           public sigslot::has_slots<>,
                           public JanusPluginHandlerInterface {
 public:
  JanusPluginHandler(JanusClient2* client, int pluginType);

  // PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) override;
  void OnAddStream(webrtc::MediaStreamInterface* stream) override;
  void OnRemoveStream(webrtc::MediaStreamInterface* stream) override;
  void OnDataChannel(webrtc::DataChannelInterface* channel) override;
  void OnRenegotiationNeeded() override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceConnectionReceivingChange(bool receiving) override;

  // Janus side, called by the client.
  void OnAttached(int result) override = 0;
  void OnDetached(int result) override;
  void OnEvent(const Json::Value& data) override = 0;
  void OnJsep(const Json::Value& jsep) override = 0;
  void OnHangup(const char* reason) override;
  void OnTrickle(const Json::Value& candidate) override;
  virtual void OnData(const char* data, int size);
  virtual void OnDataState(int state);
  void SetVideoReceiving(bool receiving) override;
  void SetAudioReceiving(bool receiving) override;
  void SetWebrtcUp(bool up) override;
  virtual std::string GetStreamName(bool local);
  const char* Name() override;
  void Close() override;
  virtual JanusVideoCapturer* SelectCaptureDevice();
  virtual void DeletePeerConnection();
  virtual void ReservedSlot(void* arg);
  virtual void OnIceComplete();
  virtual JanusRequest* SendLocalJsep(webrtc::SessionDescriptionInterface* desc);
  virtual void OnStats(const char* member, const MemberStats* stats);
  virtual void OnRenderCreated(GlobalRender* render);
  // True for a handle whose connection carries one remote member's media only.
  virtual bool ReceivesOneMember() const { return false; }
  // What this handle takes of the gateway's session descriptions.
  virtual RemoteDescriptionRules RemoteRules() const { return RemoteDescriptionRules(); }

  // CreateSessionDescriptionObserver
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override;
  void OnFailure(const std::string& error) override;

  // DataChannelObserver
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t previous) override;

  std::string GetHandleId() const override { return handleId_; }
  void SetHandleId(const std::string& id) override;
  int GetPluginType() const override { return pluginType_; }
  rtc::RefCountInterface* HandlerRefCount() override {
    return static_cast<webrtc::CreateSessionDescriptionObserver*>(this);
  }
  JanusClient2* client() const { return client_; }

  bool InitializePeerConnection();
  bool CreatePeerConnection(webrtc::PeerConnectionInterface::RTCConfiguration& config);
  // False (logged) when the description cannot be used; one that breaks RemoteRules() never
  // reaches the peer connection.
  bool SetRemoteJsep(const Json::Value& jsep);
  // False (logged) when the offer is refused: no answer is made then.
  bool CreateAnswer(const Json::Value& jsep);
  bool CreateDataChannel(bool ordered);
  bool UpdateICE(const IceServers& servers);

  // Local media.
  void EnsureFactory();
  // Uses |factory| instead of the device object's (an in-process factory for
  // signalling tests, or a factory of another kind).
  void SetFactory(webrtc::PeerConnectionFactoryInterface* factory) { factory_ = factory; }
  bool CreateLocalTracks(bool audio, bool video, bool preview);
  bool RemoveLocalTracks();
  bool AddStreams(bool audio, bool video);
  JanusVideoCapturer* GetVideoCapturer();
  bool SetVideoDevice(const char* name);
  bool SetVideoDevice(int index);
  bool Mute(bool mute);
  void SetAudioParam(int agc, int aec);
  void SetVideoParam(int fps, int width, int height);

  // Statistics.
  bool loadStats(int interval);
  MemberStats* GetLocalStats();
  JanusStatObserver* statsObserver() const { return stats_.get(); }

  webrtc::PeerConnectionInterface* peerConnection() const { return pc_.get(); }
  webrtc::PeerConnectionFactoryInterface* factory() const { return factory_.get(); }
  webrtc::DataChannelInterface* dataChannel() const { return dataChannel_.get(); }
  webrtc::MediaStreamInterface* localStream() const { return localStream_.get(); }
  webrtc::MediaStreamInterface* remoteStream() const { return remoteStream_.get(); }
  webrtc::AudioTrackInterface* localAudioTrack() const { return audioTrack_.get(); }
  webrtc::VideoTrackInterface* localVideoTrack() const { return videoTrack_.get(); }
  bool remoteDescriptionSet() const { return remoteSet_; }
  size_t pendingCandidates() const { return pending_.size(); }
  bool webrtcUp() const { return webrtcUp_; }
  int trickledCandidates() const { return trickled_; }
  bool completedSent() const { return completedSent_; }
  const std::string& captureDeviceName() const { return captureName_; }

 protected:
  ~JanusPluginHandler() override;

  // The handler's log prefix: display name and ": ".
  std::string Tag();
  bool CreateDefaultPeerConnection();
  void SendCompleted();

  rtc::scoped_refptr<JanusStatObserver> stats_;
  JanusClient2* client_ = nullptr;
  std::string displayName_;
  int pluginType_ = 0;
  std::string handleId_;
  bool audioReceiving_ = false;
  bool videoReceiving_ = false;
  bool webrtcUp_ = false;
  std::string captureName_;
  std::unique_ptr<webrtc::FakeConstraints> audioConstraints_;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_;
  bool remoteSet_ = false;
  bool completedSent_ = false;
  int trickled_ = 0;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> dataChannel_;
  // Channels the gateway opened towards us. The maintained gateway relays a publisher's
  // messages to a subscriber on a channel of its own instead of the subscriber's "data"
  // channel; their messages are read like those of the own channel.
  struct RemoteChannel;
  std::vector<std::unique_ptr<RemoteChannel>> remoteChannels_;
  void DropRemoteChannels();
  rtc::scoped_refptr<webrtc::MediaStreamInterface> localStream_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audioTrack_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> remoteStream_;
  std::unique_ptr<GlobalRender> previewRender_;
  std::unique_ptr<GlobalRender> remoteRender_;
};

// Logs the outcome of SetLocalDescription / SetRemoteDescription.
class DummySetSessionDescriptionObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  static DummySetSessionDescriptionObserver* Create(const std::string& tag);
  void OnSuccess() override;
  void OnFailure(const std::string& error) override;

 protected:
  explicit DummySetSessionDescriptionObserver(const std::string& tag) : tag_(tag) {}
  ~DummySetSessionDescriptionObserver() override = default;

 private:
  std::string tag_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_PLUGIN_HANDLER_H_
