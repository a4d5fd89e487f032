#ifndef PEERCONNECTION_GST_PEER_CONNECTION_H_
#define PEERCONNECTION_GST_PEER_CONNECTION_H_

// A peer connection over one GStreamer webrtcbin. webrtcbin calls back on its
// own threads; every callback is copied and posted to the signalling thread
// (never waiting inside webrtcbin), where the observers are called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/api/mediastream.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/thread.h"
#include "webrtc/voice_engine/voice_engine_impl.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstStructure GstStructure;
typedef struct _GstPromise GstPromise;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace webrtc {
namespace gst {

void EnsureGstInit();

// Makes the process's DTLS certificate now (RSA key generation takes a
// noticeable while), so that no connection waits for it later.
void PrepareDtlsCertificate();

// The receive buffering for a measured inter-arrival jitter: small on a
// quiet network, growing at once with jitter, shrinking slowly.
int NextJitterBufferMs(int current_ms, double jitter_ms);

// Posts closures to one thread for one owner. Shut down, it drops every
// pending closure and refuses new ones; GStreamer callbacks hold it by a
// shared pointer so they may outlive the owner safely.
class Poster : public rtc::MessageHandler {
 public:
  explicit Poster(rtc::Thread* thread) : thread_(thread) {}
  ~Poster() override;
  void Post(std::function<void()> task);
  void PostDelayed(int ms, std::function<void()> task);
  void Shutdown();
  rtc::Thread* thread() const { return thread_; }
  void OnMessage(rtc::Message* msg) override;

 private:
  rtc::Thread* thread_;
  std::mutex mutex_;
  bool alive_ = true;
};

// What the factory shares with its peer connections.
struct FactoryContext {
  rtc::Thread* signaling_thread = nullptr;
  rtc::Thread* worker_thread = nullptr;
  VoiceEngineImpl* voice_engine = nullptr;
  bool loopback_only = false;
};

class GstDataChannel;
class GstPeerConnection;
struct GstCodec;

// Per-connection state reachable from GStreamer threads.
struct PcShared {
  std::shared_ptr<Poster> poster;
  std::mutex mutex;
  // Under mutex: the mids of the local description by m-line, and the
  // decoder outputs by mid.
  std::vector<std::string> local_mids;
  std::map<std::string, rtc::scoped_refptr<VideoSource>> video_outputs;
  std::map<std::string, std::shared_ptr<AudioReceiveStream>> audio_outputs;
  GstElement* pipeline = nullptr;
  // Under mutex: the receive jitter buffers (owned references).
  std::vector<GstElement*> jitter_buffers;
  // Under mutex: the receive storages (owned references) with the time webrtcbin gave each,
  // and whether the last answer negotiated FEC, the only thing that reads them.
  struct ReceiveStorage {
    GstElement* element;
    uint64_t size_time;
  };
  std::vector<ReceiveStorage> receive_storages;
  bool fec_negotiated = false;
  VoiceEngineImpl* voice_engine = nullptr;
  std::atomic<bool> closing{false};
};

class GstPeerConnection : public PeerConnectionInterface {
 public:
  static rtc::scoped_refptr<GstPeerConnection> Create(const FactoryContext& context,
                                                      const RTCConfiguration& configuration,
                                                      PeerConnectionObserver* observer);

  rtc::scoped_refptr<StreamCollectionInterface> local_streams() override;
  rtc::scoped_refptr<StreamCollectionInterface> remote_streams() override;
  bool AddStream(MediaStreamInterface* stream) override;
  void RemoveStream(MediaStreamInterface* stream) override;
  rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                             const DataChannelInit* config) override;
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track, StatsOutputLevel level) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) override;
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* constraints) override;
  void SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override;
  void SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override;
  const SessionDescriptionInterface* local_description() const override { return local_desc_.get(); }
  const SessionDescriptionInterface* remote_description() const override { return remote_desc_.get(); }
  bool UpdateIce(const IceServers& servers, const MediaConstraintsInterface* constraints) override;
  bool AddIceCandidate(const IceCandidateInterface* candidate) override;
  SignalingState signaling_state() override { return signaling_state_; }
  IceConnectionState ice_connection_state() override { return ice_state_; }
  IceGatheringState ice_gathering_state() override { return gathering_state_; }
  void Close() override;

  // True while messages wait on the pipeline's bus (none should: nothing reads them).
  bool HasQueuedBusMessages() const;

 protected:
  GstPeerConnection(const FactoryContext& context, const RTCConfiguration& configuration,
                    PeerConnectionObserver* observer);
  ~GstPeerConnection() override;

 private:
  struct Sender;
  friend struct GstCallbacks;

  bool Init();
  void AddSender(MediaStreamTrackInterface* track, const std::string& stream_label);
  void BuildSender(Sender* sender, const GstCodec& codec);
  void BuildSenders(const SessionDescriptionInterface& answer);
  void EnsureReceiveTransceivers(int audio, int video);
  void CreateDescription(bool offer, CreateSessionDescriptionObserver* observer, int recv_audio, int recv_video);
  void SetDescription(bool local, SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc);
  void OnDescriptionApplied(bool local, const std::string& type);
  void OnDescriptionRefused(bool local);
  void UpdateRemoteStreams();
  void ArmIceTimeout();
  void AdaptJitterBuffers();
  void SizeReceiveStorages(bool fec);
  void SetSignalingState(SignalingState state);
  void OnIceStateFromGst(int state);
  void OnGatheringStateFromGst(int state);
  void OnLocalCandidate(int mline, const std::string& candidate);
  void OnRemoteDataChannel(GstWebRTCDataChannel* channel);
  void OnStats(rtc::scoped_refptr<StatsObserver> observer, GstStructure* stats);
  void ApplyIceServers(const IceServers& servers);
  void CheckThread(const char* what) const;

  FactoryContext context_;
  RTCConfiguration configuration_;
  PeerConnectionObserver* observer_;
  bool loopback_only_;
  std::shared_ptr<PcShared> shared_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;

  std::vector<rtc::scoped_refptr<MediaStreamInterface>> local_streams_;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> remote_streams_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::vector<rtc::scoped_refptr<GstDataChannel>> data_channels_;
  std::map<uint32_t, std::pair<std::string, std::string>> ssrc_info_;  // ssrc -> (kind, track id)
  std::vector<std::string> known_remote_mids_;
  std::map<std::string, std::string> track_names_;  // transceiver name -> track id
  bool recv_audio_transceiver_ = false;
  bool recv_video_transceiver_ = false;

  std::unique_ptr<SessionDescriptionInterface> local_desc_;
  std::unique_ptr<SessionDescriptionInterface> remote_desc_;
  // What the last SetLocal/RemoteDescription replaced, put back when
  // webrtcbin refuses the new one.
  std::unique_ptr<SessionDescriptionInterface> replaced_desc_;
  SignalingState replaced_state_ = kStable;
  int description_generation_ = 0;
  SignalingState signaling_state_ = kStable;
  IceConnectionState ice_state_ = kIceConnectionNew;
  IceGatheringState gathering_state_ = kIceGatheringNew;
  int ice_generation_ = 0;
  bool closed_ = false;
};

}  // namespace gst
}  // namespace webrtc

#endif  // PEERCONNECTION_GST_PEER_CONNECTION_H_
