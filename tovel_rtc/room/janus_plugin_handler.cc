#include "tovel_rtc/room/janus_plugin_handler.h"

#include <cstdio>

#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

#include "tovel_rtc/janus/log_mask.h"
#include "tovel_rtc/room/global_render.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/devices/janus_video_capturer.h"

namespace tovel_rtc {

IceServers SendIceServers;
IceServers RecvIceServers;

namespace {

template <size_t N>
const char* StateName(const char* const (&table)[N], int state) {
  return state >= 0 && state < static_cast<int>(N) ? table[state] : "unknown";
}

const char* const kSignalingStates[] = {"kStable",          "kHaveLocalOffer",     "kHaveLocalPrAnswer",
                                        "kHaveRemoteOffer", "kHaveRemotePrAnswer", "kClosed"};
const char* const kIceConnectionStates[] = {
    "kIceConnectionNew",    "kIceConnectionChecking",     "kIceConnectionConnected", "kIceConnectionCompleted",
    "kIceConnectionFailed", "kIceConnectionDisconnected", "kIceConnectionClosed",    "kIceConnectionMax"};
const char* const kIceGatheringStates[] = {"kIceGatheringNew", "kIceGatheringGathering", "kIceGatheringComplete"};

}  // namespace

// ---------------------------------------------------------------------------
// ICE server lists

int addIceServer(IceServers& list, const char* url, const char* username, const char* password) {
  if (!url || !*url) {
    LOG(LS_WARNING) << "tovel_rtc::addIceServer: ice server url can't be empty";
    return -1;
  }
  for (auto& server : list) {
    if (server.uri == url) {
      LOG(LS_WARNING) << "tovel_rtc::addIceServer: update ice server url " << url;
      if (username) server.username = username;
      if (password) server.password = password;
      return 0;
    }
  }
  webrtc::PeerConnectionInterface::IceServer server;
  server.uri = url;
  server.username = username ? username : "";
  server.password = password ? password : "";
  list.push_back(server);
  LOG(LS_INFO) << "AddIceServer " << server.uri << "," << server.username;
  return static_cast<int>(list.size());
}

int ClearSendIceServers() {
  int n = static_cast<int>(SendIceServers.size());
  SendIceServers.clear();
  LOG(LS_INFO) << "clear " << n << " ice servers2";
  return n;
}

int ClearRecvIceServers() {
  int n = static_cast<int>(RecvIceServers.size());
  RecvIceServers.clear();
  LOG(LS_INFO) << "clear " << n << " ice servers";
  return n;
}

// ---------------------------------------------------------------------------
// DummySetSessionDescriptionObserver

DummySetSessionDescriptionObserver* DummySetSessionDescriptionObserver::Create(const std::string& tag) {
  return new rtc::RefCountedObject<DummySetSessionDescriptionObserver>(tag);
}

void DummySetSessionDescriptionObserver::OnSuccess() { LOG(LS_INFO) << tag_ << " OnSuccess"; }

void DummySetSessionDescriptionObserver::OnFailure(const std::string& error) {
  LOG(LS_INFO) << tag_ << " OnFailure " << error;
}

// ---------------------------------------------------------------------------
// Construction and names

JanusPluginHandler::JanusPluginHandler(JanusClient2* client, int pluginType)
    : client_(client), pluginType_(pluginType) {
  captureName_ = JanusDevice::GetInstance()->GetVideoDevice();
}

// Reads the messages of a channel the gateway opened; its state changes are not the handler's.
struct JanusPluginHandler::RemoteChannel : public webrtc::DataChannelObserver {
  RemoteChannel(JanusPluginHandler* h, webrtc::DataChannelInterface* c) : handler(h), channel(c) {
    channel->RegisterObserver(this);
  }
  ~RemoteChannel() override { channel->UnregisterObserver(); }
  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override { handler->OnMessage(buffer); }
  JanusPluginHandler* handler;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
};

JanusPluginHandler::~JanusPluginHandler() {
  JanusPluginHandler::DeletePeerConnection();
  if (stats_) {
    // A statistics request still under way must not reach a dead handler.
    if (rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread()) thread->Clear(stats_.get());
    stats_->Detach();
  }
  remoteRender_.reset();
  previewRender_.reset();
  remoteStream_ = nullptr;
  videoTrack_ = nullptr;
  audioTrack_ = nullptr;
  localStream_ = nullptr;
  if (dataChannel_) dataChannel_->UnregisterObserver();
  dataChannel_ = nullptr;
  DropRemoteChannels();
  pc_ = nullptr;
  factory_ = nullptr;
  pending_.clear();
  audioConstraints_.reset();
  stats_ = nullptr;
  disconnect_all();
}

void JanusPluginHandler::SetHandleId(const std::string& id) {
  handleId_ = id;
  displayName_.clear();
}

const char* JanusPluginHandler::Name() {
  char buf[260];
  if (!handleId_.empty())
    snprintf(buf, sizeof(buf), "%s(%s)", JanusPluginName(pluginType_), handleId_.c_str());
  else
    snprintf(buf, sizeof(buf), "%s", JanusPluginName(pluginType_));
  displayName_ = buf;
  return displayName_.c_str();
}

std::string JanusPluginHandler::Tag() {
  if (displayName_.empty()) Name();
  return displayName_ + ": ";
}

std::string JanusPluginHandler::GetStreamName(bool local) {
  webrtc::MediaStreamInterface* stream = local ? localStream_.get() : remoteStream_.get();
  return handleId_ + (stream ? stream->label() : std::string());
}

// ---------------------------------------------------------------------------
// Peer connection

void JanusPluginHandler::EnsureFactory() {
  if (!factory_) factory_ = JanusDevice::GetInstance()->GetPeerConnectionFactory();
}

bool JanusPluginHandler::InitializePeerConnection() {
  if (pc_) {
    LOG(LS_WARNING) << Tag() << " already has a PeerConnection, skip and use it or call DeletePeerConnection first";
    return false;
  }
  EnsureFactory();
  if (!factory_) {
    DeletePeerConnection();
    return false;
  }
  if (!CreateDefaultPeerConnection()) DeletePeerConnection();
  return pc_ != nullptr;
}

bool JanusPluginHandler::CreateDefaultPeerConnection() {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.servers = RecvIceServers;
  return CreatePeerConnection(config);
}

bool JanusPluginHandler::CreatePeerConnection(webrtc::PeerConnectionInterface::RTCConfiguration& config) {
  LOG(LS_INFO) << Tag() << "CreatePeerConnection";
  if (!factory_) {
    LOG(LS_WARNING) << Tag() << " without peer_connection_factory_ can't CreatePeerConnection";
    return false;
  }
  if (pc_) {
    LOG(LS_WARNING) << Tag() << " already has a PeerConnection, skip and use it, or call DeletePeerConnection first";
    return false;
  }
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  completedSent_ = false;
  pc_ = factory_->CreatePeerConnection(config, this);
  return pc_ != nullptr;
}

bool JanusPluginHandler::UpdateICE(const IceServers& servers) {
  if (!pc_) return false;
  LOG(LS_INFO) << Tag() << "UpdateICE With " << servers.size() << " servers";
  pc_->UpdateIce(servers, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Session descriptions

void JanusPluginHandler::OnSuccess(webrtc::SessionDescriptionInterface* desc) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
  if (!pc_ || !desc) return;
  std::string sdp;
  desc->ToString(&sdp);
  std::string type = desc->type();
  // The request is made before the peer connection takes the description,
  // so that no subclass sees a description it no longer owns.
  JanusRequest* req = SendLocalJsep(desc);
  pc_->SetLocalDescription(DummySetSessionDescriptionObserver::Create(Tag() + "SetLocalDescription"),
                           owned.release());
  if (!req) return;
  LOG(LS_INFO) << Tag() << "OnSuccess GotMySDP:" << MaskLogSecrets(sdp);
  Json::Value jsep(Json::objectValue);
  jsep["sdp"] = sdp;
  jsep["type"] = type;
  req->message["jsep"] = jsep;
  if (client_)
    client_->StartRequest(req);
  else
    delete req;
}

void JanusPluginHandler::OnFailure(const std::string& error) { LOG(LS_ERROR) << Tag() << "OnFailure " << error; }

JanusRequest* JanusPluginHandler::SendLocalJsep(webrtc::SessionDescriptionInterface*) {
  if (!client_) return nullptr;
  return new JanusRequest(this, std::string());
}

bool JanusPluginHandler::SetRemoteJsep(const Json::Value& jsep) {
  if (!pc_) {
    LOG(LS_WARNING) << Tag() << "without peer_connection!";
    return false;
  }
  if (!jsep.isObject() || !jsep["type"].isString() || !jsep["sdp"].isString()) {
    LOG(LS_INFO) << Tag() << "SetRemoteJsep invalid sdp, must have type and sdp";
    return false;
  }
  std::string type = jsep["type"].asString();
  std::string sdp = jsep["sdp"].asString();
  LOG(LS_INFO) << Tag() << "SetRemoteJsep type:" << type << ", sdp:" << MaskLogSecrets(sdp);
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc(webrtc::CreateSessionDescription(type, sdp, &error));
  if (!desc) {
    LOG(LS_WARNING) << Tag() << "Can't parse received session description message.";
    return false;
  }
  // Readable is not enough: the media engine must never see a description of a shape it
  // does not expect (one that repeats a mid crashed it).
  std::string why;
  if (!CheckRemoteDescription(type, sdp, RemoteRules(), &why)) {
    LOG(LS_ERROR) << Tag() << "refused the gateway's " << type << ": " << why;
    return false;
  }
  pc_->SetRemoteDescription(DummySetSessionDescriptionObserver::Create(Tag() + "SetRemoteDescription"),
                            desc.release());
  remoteSet_ = true;
  for (auto& cand : pending_) pc_->AddIceCandidate(cand.get());
  pending_.clear();
  return true;
}

bool JanusPluginHandler::CreateAnswer(const Json::Value& jsep) {
  if (!pc_) {
    LOG(LS_WARNING) << Tag() << "without peer_connection!";
    return false;
  }
  if (!SetRemoteJsep(jsep)) return false;
  LOG(LS_INFO) << Tag() << "CreateAnswer";
  pc_->CreateAnswer(this, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Trickle

void JanusPluginHandler::SendCompleted() {
  if (!client_ || completedSent_) return;
  completedSent_ = true;
  Json::Value c(Json::objectValue);
  c["completed"] = true;
  client_->Trickle(this, c);
}

void JanusPluginHandler::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!client_) return;
  if (!candidate) {
    LOG(LS_INFO) << Tag() << "OnIceComplete";
    SendCompleted();
    return;
  }
  std::string text;
  candidate->ToString(&text);
  LOG(LS_INFO) << Tag() << "OnIceCandidate " << candidate->sdp_mline_index() << "," << candidate->sdp_mid() << ","
               << text;
  Json::Value c(Json::objectValue);
  c["candidate"] = text;
  c["sdpMLineIndex"] = candidate->sdp_mline_index();
  c["sdpMid"] = candidate->sdp_mid();
  ++trickled_;
  client_->Trickle(this, c);
}

void JanusPluginHandler::OnIceComplete() {
  LOG(LS_INFO) << Tag() << "OnIceComplete";
  // The end of our candidates is also announced to the gateway, once.
  SendCompleted();
}

void JanusPluginHandler::OnTrickle(const Json::Value& candidate) {
  if (!candidate.isObject()) {
    LOG(LS_WARNING) << Tag() << "trikle parse error : not an object";
    return;
  }
  if (candidate["completed"].isBool()) {
    if (!candidate["completed"].asBool()) LOG(LS_WARNING) << Tag() << "trikle completed is not true";
    return;
  }
  const Json::Value& text = candidate["candidate"];
  const Json::Value& index = candidate["sdpMLineIndex"];
  const Json::Value& mid = candidate["sdpMid"];
  webrtc::SdpParseError error;
  webrtc::IceCandidateInterface* cand = nullptr;
  // An index beyond int would throw when read as one.
  if (text.isString() && (index.isNull() || (index.isIntegral() && index.isInt())))
    cand = webrtc::CreateIceCandidate(mid.isString() ? mid.asString() : std::string(),
                                      index.isInt() ? index.asInt() : 0, text.asString(), &error);
  if (!cand) {
    LOG(LS_WARNING) << Tag() << "trikle parse error " << error.line << ":" << error.description;
    return;
  }
  std::unique_ptr<webrtc::IceCandidateInterface> owned(cand);
  if (remoteSet_ && pc_)
    pc_->AddIceCandidate(owned.get());
  else
    pending_.push_back(std::move(owned));
}

// ---------------------------------------------------------------------------
// Remote streams

void JanusPluginHandler::OnAddStream(webrtc::MediaStreamInterface* stream) {
  if (!pc_) {
    LOG(LS_INFO) << Tag() << "OnAddStream without pc, skip it";
    return;
  }
  if (!stream) return;
  LOG(LS_INFO) << Tag() << "OnAddStream " << stream->label();
  remoteStream_ = stream;
  remoteRender_.reset();  // the old sink drops its stream's frame before the new one shows
  remoteRender_.reset(new GlobalRender());
  OnRenderCreated(remoteRender_.get());
  webrtc::VideoTrackVector tracks = stream->GetVideoTracks();
  remoteRender_->SetTrack(tracks.empty() ? nullptr : tracks[0].get(), GetStreamName(false));
}

void JanusPluginHandler::OnRemoveStream(webrtc::MediaStreamInterface* stream) {
  LOG(LS_INFO) << Tag() << "OnRemoveStream " << (stream ? stream->label() : std::string());
}

void JanusPluginHandler::OnDataChannel(webrtc::DataChannelInterface* channel) {
  LOG(LS_INFO) << Tag() << "OnDataChannel";
  if (channel && channel != dataChannel_.get()) remoteChannels_.emplace_back(new RemoteChannel(this, channel));
}

void JanusPluginHandler::DropRemoteChannels() { remoteChannels_.clear(); }

void JanusPluginHandler::OnRenegotiationNeeded() { LOG(LS_INFO) << Tag() << "OnRenegotiationNeeded"; }

void JanusPluginHandler::OnRenderCreated(GlobalRender*) {}

void JanusPluginHandler::ReservedSlot(void*) {}

// ---------------------------------------------------------------------------
// Data channel

bool JanusPluginHandler::CreateDataChannel(bool ordered) {
  if (dataChannel_) {
    LOG(LS_INFO) << Tag() << "CreateDataChannel use exist datachannel " << static_cast<void*>(dataChannel_.get());
    return true;
  }
  if (!pc_) return true;
  LOG(LS_INFO) << Tag() << "CreateDataChannel " << ordered;
  webrtc::DataChannelInit init;
  init.reliable = false;
  init.ordered = ordered;
  init.maxRetransmitTime = -1;
  init.maxRetransmits = -1;
  init.negotiated = false;
  init.id = -1;
  dataChannel_ = pc_->CreateDataChannel("data", &init);
  if (dataChannel_) dataChannel_->RegisterObserver(this);
  return true;
}

void JanusPluginHandler::OnStateChange() {
  if (!dataChannel_) {
    LOG(LS_WARNING) << Tag() << "OnStateChange without data_channel";
    return;
  }
  int state = dataChannel_->state();
  LOG(LS_INFO) << Tag() << "OnDataState " << state;
  OnDataState(state);
}

void JanusPluginHandler::OnMessage(const webrtc::DataBuffer& buffer) {
  LOG(LS_INFO) << Tag() << "OnRecvData " << buffer.binary << ",Size:" << buffer.size();
  OnData(reinterpret_cast<const char*>(buffer.data.data()), static_cast<int>(buffer.size()));
}

void JanusPluginHandler::OnBufferedAmountChange(uint64_t) {}
void JanusPluginHandler::OnData(const char*, int) {}
void JanusPluginHandler::OnDataState(int) {}

// ---------------------------------------------------------------------------
// State callbacks

void JanusPluginHandler::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState state) {
  LOG(LS_INFO) << Tag() << "OnSignalingChange " << state << "," << StateName(kSignalingStates, state);
}

void JanusPluginHandler::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) {
  LOG(LS_INFO) << Tag() << "OnIceConnectionChange " << state << "," << StateName(kIceConnectionStates, state);
  if (state == webrtc::PeerConnectionInterface::kIceConnectionFailed && client_ && client_->IsConnected() &&
      client_->IsAttached(this))
    client_->PostDisconnect(4);
}

void JanusPluginHandler::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) {
  LOG(LS_INFO) << Tag() << "OnIceGatheringChange " << state << "," << StateName(kIceGatheringStates, state);
  // Some peer connections never report a null candidate: the gathering
  // state is then the only sign that our candidates are complete.
  if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete && pc_) SendCompleted();
}

void JanusPluginHandler::OnIceConnectionReceivingChange(bool receiving) {
  LOG(LS_INFO) << Tag() << "OnIceConnectionReceivingChange " << receiving;
}

void JanusPluginHandler::OnDetached(int result) { LOG(LS_INFO) << Tag() << "OnDetached " << result; }

void JanusPluginHandler::SetVideoReceiving(bool receiving) { videoReceiving_ = receiving; }
void JanusPluginHandler::SetAudioReceiving(bool receiving) { audioReceiving_ = receiving; }
void JanusPluginHandler::SetWebrtcUp(bool up) { webrtcUp_ = up; }

// ---------------------------------------------------------------------------
// Hang-up, close, deletion

void JanusPluginHandler::OnHangup(const char* reason) {
  LOG(LS_INFO) << Tag() << "OnHangup " << (reason ? reason : "unknown reason");
  DeletePeerConnection();
}

void JanusPluginHandler::Close() {
  OnHangup("ByClose");
  if (client_) client_->DetachPlugin(this);
}

void JanusPluginHandler::DeletePeerConnection() {
  RemoveLocalTracks();
  if (!pc_) return;
  LOG(LS_INFO) << Tag() << "DeletePeerConnection";
  if (stats_) {
    if (rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread()) thread->Clear(stats_.get());
  }
  if (dataChannel_) dataChannel_->UnregisterObserver();
  dataChannel_ = nullptr;
  DropRemoteChannels();
  previewRender_.reset();
  remoteRender_.reset();
  localStream_ = nullptr;
  remoteStream_ = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> last = pc_;
  pc_ = nullptr;
  audioReceiving_ = false;
  videoReceiving_ = false;
  remoteSet_ = false;
  webrtcUp_ = false;
  completedSent_ = false;
  last = nullptr;
}

}  // namespace tovel_rtc

// ---------------------------------------------------------------------------
// Local media (the tracks are made with the process-wide defaults of
// janus_local_media).

namespace tovel_rtc {

JanusVideoCapturer* JanusPluginHandler::SelectCaptureDevice() {
  return tovel_rtc::SelectCaptureDevice(captureName_, Tag());
}

bool JanusPluginHandler::CreateLocalTracks(bool audio, bool video, bool preview) {
  if (!factory_) return true;
  if (audio && !audioTrack_) {
    audioTrack_ = CreateLocalAudioTrack(factory_.get(), audioConstraints_.get());
    if (audioTrack_) LOG(LS_INFO) << Tag() << "add audio_track";
  }
  if (video && !videoTrack_) {
    JanusVideoCapturer* capturer = SelectCaptureDevice();
    if (capturer) {
      videoTrack_ = CreateLocalVideoTrack(factory_.get(), capturer, Tag());
      if (videoTrack_ && preview) {
        previewRender_.reset(new GlobalRender());
        OnRenderCreated(previewRender_.get());
        previewRender_->SetTrack(videoTrack_.get(), GetStreamName(true));
      }
      if (videoTrack_) LOG(LS_INFO) << Tag() << "add video_track";
    }
  }
  return true;
}

bool JanusPluginHandler::RemoveLocalTracks() {
  if (audioTrack_) {
    LOG(LS_INFO) << Tag() << "remove audio_track";
    audioTrack_ = nullptr;
  }
  if (videoTrack_) {
    LOG(LS_INFO) << Tag() << "remove video_track";
    videoTrack_ = nullptr;
  }
  return true;
}

bool JanusPluginHandler::AddStreams(bool audio, bool video) {
  InitializePeerConnection();
  if (!pc_) return false;
  if (localStream_) {
    LOG(LS_WARNING) << Tag() << "already has stream, call RemoveStream first";
    pc_->RemoveStream(localStream_.get());
    localStream_ = nullptr;
  }
  CreateLocalTracks(audio, video, true);
  LOG(LS_INFO) << Tag() << "AddStreams bAudio=" << audio << ",bVideo=" << video;
  localStream_ = factory_->CreateLocalMediaStream(kStreamLabel);
  if (!localStream_) return false;
  if (audio && audioTrack_) localStream_->AddTrack(audioTrack_.get());
  if (video && videoTrack_) localStream_->AddTrack(videoTrack_.get());
  // The preview was named before the stream existed; name it again now.
  if (previewRender_ && videoTrack_) previewRender_->SetTrack(videoTrack_.get(), GetStreamName(true));
  bool ok = pc_->AddStream(localStream_.get());
  if (!ok) LOG(LS_ERROR) << Tag() << "Adding stream to PeerConnection failed";
  return ok;
}

JanusVideoCapturer* JanusPluginHandler::GetVideoCapturer() {
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track = videoTrack_;
  return track ? GetTrackCapturer(track.get()) : nullptr;
}

bool JanusPluginHandler::SetVideoDevice(const char* name) {
  std::string n = name ? name : "";
  LOG(LS_INFO) << Tag() << "SetVideoDevice " << n;
  if (JanusVideoCapturer* capturer = GetVideoCapturer()) {
    if (!capturer->SetCaptureName(n.c_str())) return false;
  }
  captureName_ = n;
  return true;
}

bool JanusPluginHandler::SetVideoDevice(int index) {
  JanusVideoCapturer* capturer = GetVideoCapturer();
  if (!capturer || !capturer->CreateVideoCaptureByIndex(index)) return false;
  captureName_ = capturer->capture_name();
  return true;
}

bool JanusPluginHandler::Mute(bool mute) {
  LOG(LS_INFO) << Tag() << "Mute " << mute;
  if (!audioTrack_) return false;
  return audioTrack_->set_enabled(!mute);
}

void JanusPluginHandler::SetAudioParam(int agc, int aec) {
  LOG(LS_INFO) << Tag() << "SetAudioParam " << agc << "," << aec;
  if (!audioConstraints_) audioConstraints_.reset(new webrtc::FakeConstraints());
  AppendAudioParam(audioConstraints_.get(), agc, aec);
}

void JanusPluginHandler::SetVideoParam(int fps, int width, int height) {
  LOG(LS_INFO) << Tag() << "NoSupported Function SetVideoParam " << fps << "," << width << "x" << height;
}

}  // namespace tovel_rtc
