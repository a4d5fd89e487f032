#ifndef WEBRTC_API_PEERCONNECTIONINTERFACE_H_
#define WEBRTC_API_PEERCONNECTIONINTERFACE_H_

// Peer connections and the factory that makes them, their media and data
// channels. Every callback of a peer connection, its session-description
// observers, its data channels and its statistics reaches the program on the
// factory's signalling thread; frames arrive on capture and decoding threads
// and audio on the audio device module's threads.

#include <memory>
#include <string>
#include <vector>

#include "webrtc/api/datachannelinterface.h"
#include "webrtc/api/jsep.h"
#include "webrtc/api/mediaconstraintsinterface.h"
#include "webrtc/api/mediastreaminterface.h"
#include "webrtc/api/statstypes.h"
#include "webrtc/base/refcount.h"
#include "webrtc/base/scoped_ref_ptr.h"

namespace rtc {
class Thread;
}

namespace cricket {
// Gathers ICE candidates. This build's connections use webrtcbin's own
// gatherer; a given allocator is accepted and not used.
class PortAllocator {
 public:
  virtual ~PortAllocator() {}
};
class VideoCapturer;
class WebRtcVideoEncoderFactory;
class WebRtcVideoDecoderFactory;
}  // namespace cricket

namespace webrtc {

class AudioDeviceModule;
class VoiceEngine;
// Makes DTLS certificates. webrtcbin makes its own; a given store is not used.
class DtlsIdentityStoreInterface {
 public:
  virtual ~DtlsIdentityStoreInterface() {}
};

class StreamCollectionInterface : public rtc::RefCountInterface {
 public:
  virtual size_t count() = 0;
  virtual MediaStreamInterface* at(size_t index) = 0;
  virtual MediaStreamInterface* find(const std::string& label) = 0;

 protected:
  ~StreamCollectionInterface() override {}
};

// Receives the reports of one GetStats request, on the signalling thread.
class StatsObserver : public rtc::RefCountInterface {
 public:
  // The reports live only during the call.
  virtual void OnComplete(const StatsReports& reports) = 0;

 protected:
  ~StatsObserver() override {}
};

class PeerConnectionInterface : public rtc::RefCountInterface {
 public:
  enum SignalingState {
    kStable,
    kHaveLocalOffer,
    kHaveLocalPrAnswer,
    kHaveRemoteOffer,
    kHaveRemotePrAnswer,
    kClosed,
  };

  enum IceGatheringState { kIceGatheringNew, kIceGatheringGathering, kIceGatheringComplete };

  enum IceConnectionState {
    kIceConnectionNew,
    kIceConnectionChecking,
    kIceConnectionConnected,
    kIceConnectionCompleted,
    kIceConnectionFailed,
    kIceConnectionDisconnected,
    kIceConnectionClosed,
    kIceConnectionMax,
  };

  struct IceServer {
    std::string uri;  // "stun:host:port" or "turn:host:port?transport=udp"
    std::vector<std::string> urls;
    std::string username;
    std::string password;
  };
  typedef std::vector<IceServer> IceServers;

  enum IceTransportsType { kNone, kRelay, kNoHost, kAll };
  enum BundlePolicy { kBundlePolicyBalanced, kBundlePolicyMaxBundle, kBundlePolicyMaxCompat };
  enum RtcpMuxPolicy { kRtcpMuxPolicyNegotiate, kRtcpMuxPolicyRequire };
  enum TcpCandidatePolicy { kTcpCandidatePolicyEnabled, kTcpCandidatePolicyDisabled };
  enum ContinualGatheringPolicy { GATHER_ONCE, GATHER_CONTINUALLY };

  struct RTCConfiguration {
    static const int kUndefined = -1;
    static const int kAudioJitterBufferMaxPackets = 50;

    IceTransportsType type = kAll;
    IceServers servers;
    BundlePolicy bundle_policy = kBundlePolicyBalanced;
    RtcpMuxPolicy rtcp_mux_policy = kRtcpMuxPolicyNegotiate;
    TcpCandidatePolicy tcp_candidate_policy = kTcpCandidatePolicyEnabled;
    int audio_jitter_buffer_max_packets = kAudioJitterBufferMaxPackets;
    bool audio_jitter_buffer_fast_accelerate = false;
    int ice_connection_receiving_timeout = kUndefined;
    int ice_backup_candidate_pair_ping_interval = kUndefined;
    ContinualGatheringPolicy continual_gathering_policy = GATHER_ONCE;
    bool disable_ipv6 = false;

    // Own additions of this build:
    // Gather and accept only 127.0.0.1 candidates. -1 = the factory's setting.
    int ice_loopback_only = kUndefined;
    // A connection that is neither connected nor failed this long after both
    // descriptions were applied is reported as kIceConnectionFailed.
    int ice_failure_timeout_ms = 10000;
    // The codec offered first of each kind ("vp9", "h264", "g722", ...; case
    // ignored); empty or unknown keeps the build's own order.
    std::string preferred_audio_codec;
    std::string preferred_video_codec;
  };

  struct RTCOfferAnswerOptions {
    static const int kUndefined = -1;
    static const int kMaxOfferToReceiveMedia = 1;
    static const int kOfferToReceiveMediaTrue = 1;

    RTCOfferAnswerOptions() = default;
    RTCOfferAnswerOptions(int audio, int video, bool vad, bool restart, bool rtp_mux)
        : offer_to_receive_audio(audio),
          offer_to_receive_video(video),
          voice_activity_detection(vad),
          ice_restart(restart),
          use_rtp_mux(rtp_mux) {}

    int offer_to_receive_audio = kUndefined;
    int offer_to_receive_video = kUndefined;
    bool voice_activity_detection = true;
    bool ice_restart = false;
    bool use_rtp_mux = true;
  };

  enum StatsOutputLevel { kStatsOutputLevelStandard, kStatsOutputLevelDebug };

  virtual rtc::scoped_refptr<StreamCollectionInterface> local_streams() = 0;
  virtual rtc::scoped_refptr<StreamCollectionInterface> remote_streams() = 0;

  // Sends the stream's tracks from the next negotiation on. False when a
  // stream with the same label was added already.
  virtual bool AddStream(MediaStreamInterface* stream) = 0;
  virtual void RemoveStream(MediaStreamInterface* stream) = 0;

  // Before the first offer; the label is the channel's name.
  virtual rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                                     const DataChannelInit* config) = 0;

  // Statistics of all streams (track null) or of one track. False when the
  // connection is closed.
  virtual bool GetStats(StatsObserver* observer, MediaStreamTrackInterface* track, StatsOutputLevel level) = 0;

  virtual void CreateOffer(CreateSessionDescriptionObserver* observer,
                           const MediaConstraintsInterface* constraints) = 0;
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& options) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer,
                            const MediaConstraintsInterface* constraints) = 0;

  // Both take ownership of the description.
  virtual void SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;
  virtual void SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) = 0;

  virtual const SessionDescriptionInterface* local_description() const = 0;
  virtual const SessionDescriptionInterface* remote_description() const = 0;

  virtual bool UpdateIce(const IceServers& configuration, const MediaConstraintsInterface* constraints) = 0;
  // False when there is no remote description yet or the candidate does not
  // fit it.
  virtual bool AddIceCandidate(const IceCandidateInterface* candidate) = 0;

  virtual SignalingState signaling_state() = 0;
  virtual IceConnectionState ice_connection_state() = 0;
  virtual IceGatheringState ice_gathering_state() = 0;

  // Ends the connection; no callback follows.
  virtual void Close() = 0;

 protected:
  ~PeerConnectionInterface() override {}
};

// The program's side of a peer connection. All calls on the signalling thread.
class PeerConnectionObserver {
 public:
  virtual void OnSignalingChange(PeerConnectionInterface::SignalingState new_state) = 0;
  // A remote stream was announced by the remote description; its tracks
  // exist from then on, frames follow once media flows.
  virtual void OnAddStream(MediaStreamInterface* stream) = 0;
  virtual void OnRemoveStream(MediaStreamInterface* stream) = 0;
  virtual void OnDataChannel(DataChannelInterface* data_channel) = 0;
  virtual void OnRenegotiationNeeded() = 0;
  virtual void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState new_state) = 0;
  virtual void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState new_state) = 0;
  // A local candidate to trickle to the far side. Once gathering has
  // completed it is called one last time with null (end of candidates).
  virtual void OnIceCandidate(const IceCandidateInterface* candidate) = 0;
  virtual void OnIceConnectionReceivingChange(bool /*receiving*/) {}

 protected:
  virtual ~PeerConnectionObserver() {}
};

class PeerConnectionFactoryInterface : public rtc::RefCountInterface {
 public:
  struct Options {
    bool disable_encryption = false;
    int network_ignore_mask = 0;
    // Gather and accept only 127.0.0.1 candidates. Defaults to the
    // environment variable TOVEL_ICE_LOOPBACK being "1".
    bool ice_loopback_only = false;
  };

  virtual void SetOptions(const Options& options) = 0;

  // The allocator and identity store are taken when given; null ones mean the
  // defaults. Null when the observer is null or the factory cannot make a
  // connection.
  virtual rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration,
      const MediaConstraintsInterface* constraints, std::unique_ptr<cricket::PortAllocator> allocator,
      std::unique_ptr<DtlsIdentityStoreInterface> dtls_identity_store, PeerConnectionObserver* observer) = 0;
  rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration, PeerConnectionObserver* observer) {
    return CreatePeerConnection(configuration, nullptr, nullptr, nullptr, observer);
  }

  virtual rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) = 0;

  // The audio is recorded by the factory's audio device module.
  virtual rtc::scoped_refptr<AudioSourceInterface> CreateAudioSource(
      const MediaConstraintsInterface* constraints) = 0;

  // Takes ownership of the capturer and starts it, on the worker thread, with
  // the format that best meets the constraints (maxWidth/maxHeight/
  // maxFrameRate, min*, aspect ratios).
  virtual rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(
      cricket::VideoCapturer* capturer, const MediaConstraintsInterface* constraints) = 0;

  virtual rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& label,
                                                                   VideoSourceInterface* source) = 0;
  virtual rtc::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                                   AudioSourceInterface* source) = 0;

  // The factory's audio engine (this program's addition).
  virtual VoiceEngine* GetVoiceEngine() = 0;

 protected:
  ~PeerConnectionFactoryInterface() override {}
};

// A factory with threads and an audio device module of its own.
rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory();

// Starts loading the media framework (its plugin registry, which takes seconds
// when it must be built anew) on a thread of its own, so that the first factory,
// made later on the signalling thread, waits only for what is left.
void PrepareMediaFrameworkInBackground();

// A factory working on the given threads with the given audio device module
// (null: the machine's default). The encoder/decoder factories are not used
// by this build and may be null.
rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    rtc::Thread* worker_thread, rtc::Thread* signaling_thread, AudioDeviceModule* default_adm,
    cricket::WebRtcVideoEncoderFactory* encoder_factory, cricket::WebRtcVideoDecoderFactory* decoder_factory);

}  // namespace webrtc

#endif  // WEBRTC_API_PEERCONNECTIONINTERFACE_H_
