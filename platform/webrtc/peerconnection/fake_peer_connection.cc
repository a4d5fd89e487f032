// In-process peer connections without media, for fast signalling tests:
// deterministic descriptions and candidates, and two fake connections that
// exchanged descriptions and candidates "connect" and pass data-channel
// messages to each other. Every callback is posted to the signalling thread.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include "peerconnection/gst_peer_connection.h"
#include "webrtc/api/jsepsessiondescription.h"
#include "webrtc/api/mediastream.h"
#include "webrtc/api/test/fakepeerconnectionfactory.h"
#include "webrtc/base/logging.h"

namespace webrtc {
namespace fake {

namespace {
constexpr int kDeadPort = 9;
std::atomic<int> g_next_id{1};
}  // namespace

class FakePeerConnection;
class FakeDataChannel;

// Live fake connections by their candidate port; a candidate names its peer.
class Registry {
 public:
  static Registry& Get() {
    // Allocated once and never freed, so a connection destroyed during process exit can still
    // remove itself.
    static Registry* r = new Registry;
    return *r;
  }
  void Add(int port, FakePeerConnection* pc) {
    std::lock_guard<std::mutex> lock(mutex_);
    pcs_[port] = pc;
  }
  void Remove(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    pcs_.erase(port);
  }
  // Runs `f` with the connection of that port while it cannot go away.
  template <class F>
  bool With(int port, F f) {
    // The mutex stays held while f runs, and Close needs it to remove its entry, so a destructor
    // on another thread waits for f to end. f must not call back into the registry, because one
    // thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pcs_.find(port);
    if (it == pcs_.end()) return false;
    f(it->second);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<int, FakePeerConnection*> pcs_;
};

// One end of an in-process channel. It starts in kConnecting, gets its other end through Link and
// passes messages by handing them straight to that end. Observer calls go through the poster, and
// each posted task holds a reference, so the channel outlives its pending notifications.
class FakeDataChannel : public DataChannelInterface {
 public:
  FakeDataChannel(const std::string& label, std::shared_ptr<gst::Poster> poster, bool ordered)
      : label_(label), poster_(std::move(poster)), ordered_(ordered) {}
  void RegisterObserver(DataChannelObserver* o) override { observer_ = o; }
  void UnregisterObserver() override { observer_ = nullptr; }
  std::string label() const override { return label_; }
  bool reliable() const override { return ordered_; }
  bool ordered() const override { return ordered_; }
  int id() const override { return 0; }
  DataState state() const override { return state_; }
  uint64_t buffered_amount() const override { return 0; }
  void Close() override { SetState(kClosed); }
  bool Send(const DataBuffer& buffer) override;

  void SetState(DataState s) {
    if (state_ == s) return;
    // The state changes at once and the observer hears of it later. If a channel opens and closes
    // before the first task runs, both notifications find state() at kClosed.
    state_ = s;
    rtc::scoped_refptr<FakeDataChannel> self(this);
    poster_->Post([self] {
      if (self->observer_) self->observer_->OnStateChange();
    });
  }
  void Receive(const DataBuffer& buffer) {
    rtc::scoped_refptr<FakeDataChannel> self(this);
    // The task keeps its own copy of the buffer object, since the sender's may be gone by then.
    // observer_ is read when the task runs, so an observer unregistered in the meantime gets
    // nothing.
    poster_->Post([self, buffer] {
      if (self->observer_) self->observer_->OnMessage(buffer);
    });
  }
  // Linked channels hold references to each other; dropping this one breaks the cycle, which would
  // otherwise keep both alive.
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = nullptr;
  }
  void Link(const rtc::scoped_refptr<FakeDataChannel>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = peer;
  }

 private:
  std::string label_;
  std::shared_ptr<gst::Poster> poster_;
  bool ordered_;
  DataChannelObserver* observer_ = nullptr;
  std::atomic<DataState> state_{kConnecting};
  std::mutex mutex_;
  rtc::scoped_refptr<FakeDataChannel> peer_;
};

bool FakeDataChannel::Send(const DataBuffer& buffer) {
  // A message of 65535 bytes passes and one of 65536 is refused, as is anything sent before the
  // channel opens.
  if (state_ != kOpen || buffer.size() > 65535) return false;
  rtc::scoped_refptr<FakeDataChannel> peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copying the pointer keeps the peer alive after the lock is released, even if Detach runs
    // right then, and lets Receive run without holding mutex_.
    peer = peer_;
  }
  if (!peer) return false;
  peer->Receive(buffer);
  return true;
}

// Plays one side of a call. Apply moves the signalling state and produces candidates,
// AddIceCandidate collects the other side's ports, and both lead to TryConnect, which finds the
// peer through the registry and links the data channels. The signalling state changes directly in
// the call while its callback is posted, so the getter can be ahead of the observer. After Close,
// descriptions, candidates and new channels are refused.
class FakePeerConnection : public PeerConnectionInterface {
 public:
  FakePeerConnection(rtc::Thread* signaling, const RTCConfiguration& config, PeerConnectionObserver* observer)
      : config_(config), observer_(observer), id_(g_next_id++), port_(40000 + id_) {
    poster_ = std::make_shared<gst::Poster>(signaling);
    Registry::Get().Add(port_, this);
  }
  ~FakePeerConnection() override {
    // Close leaves the registry first, so peers can no longer find this object. Posted tasks
    // capture a plain this, so the poster is shut down before the members they use are destroyed.
    Close();
    poster_->Shutdown();
  }

  rtc::scoped_refptr<StreamCollectionInterface> local_streams() override {
    return rtc::scoped_refptr<StreamCollectionInterface>(new rtc::RefCountedObject<webrtc::StreamCollection>(local_));
  }
  rtc::scoped_refptr<StreamCollectionInterface> remote_streams() override {
    return rtc::scoped_refptr<StreamCollectionInterface>(new rtc::RefCountedObject<webrtc::StreamCollection>(remote_));
  }
  bool AddStream(MediaStreamInterface* stream) override {
    if (!stream || closed_) return false;
    for (auto& s : local_) if (s->label() == stream->label()) return false;
    local_.push_back(stream);
    return true;
  }
  void RemoveStream(MediaStreamInterface* stream) override {
    local_.erase(std::remove(local_.begin(), local_.end(), stream), local_.end());
  }
  rtc::scoped_refptr<DataChannelInterface> CreateDataChannel(const std::string& label,
                                                             const DataChannelInit* init) override {
    if (closed_) return nullptr;
    rtc::scoped_refptr<FakeDataChannel> dc(
        new rtc::RefCountedObject<FakeDataChannel>(label, poster_, init ? init->ordered : true));
    channels_.push_back(dc);
    return dc;
  }
  bool GetStats(StatsObserver* observer, MediaStreamTrackInterface*, StatsOutputLevel) override {
    if (!observer || closed_) return false;
    rtc::scoped_refptr<StatsObserver> obs(observer);
    const bool up = connected_;
    poster_->Post([obs, up] {
      StatsReport pair(StatsReport::kStatsReportTypeCandidatePair, "Conn-fake");
      pair.AddBoolean(StatsReport::kStatsValueNameActiveConnection, up);
      pair.AddString(StatsReport::kStatsValueNameLocalAddress, "127.0.0.1:1");
      pair.AddString(StatsReport::kStatsValueNameRemoteAddress, "127.0.0.1:2");
      // The list points at a local object, so the observer has to copy what it needs before
      // OnComplete returns.
      StatsReports reports{&pair};
      obs->OnComplete(reports);
    });
    return true;
  }

  void CreateOffer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface* c) override {
    bool audio = false, video = false;
    // Here -1 means the caller expressed no wish, 0 declines to receive and 1 asks for it. The
    // value affects both whether an offer has the section and which direction it states.
    int ra = -1, rv = -1;
    if (FindConstraint(c, MediaConstraintsInterface::kOfferToReceiveAudio, &audio, nullptr)) ra = audio;
    if (FindConstraint(c, MediaConstraintsInterface::kOfferToReceiveVideo, &video, nullptr)) rv = video;
    MakeDescription(observer, true, ra, rv);
  }
  void CreateOffer(CreateSessionDescriptionObserver* observer, const RTCOfferAnswerOptions& o) override {
    MakeDescription(observer, true, o.offer_to_receive_audio, o.offer_to_receive_video);
  }
  void CreateAnswer(CreateSessionDescriptionObserver* observer, const MediaConstraintsInterface*) override {
    MakeDescription(observer, false, -1, -1);
  }

  void SetLocalDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override {
    Apply(true, observer, desc);
  }
  void SetRemoteDescription(SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc) override {
    Apply(false, observer, desc);
  }
  // The connection keeps ownership. Applying the next local description frees this one, so the
  // returned pointer is valid only until then.
  const SessionDescriptionInterface* local_description() const override { return local_desc_.get(); }
  const SessionDescriptionInterface* remote_description() const override { return remote_desc_.get(); }
  bool UpdateIce(const IceServers&, const MediaConstraintsInterface*) override { return !closed_; }

  bool AddIceCandidate(const IceCandidateInterface* candidate) override {
    // A candidate must come after the remote description; an earlier one is refused and not
    // queued, so the caller has to hold it back.
    if (!candidate || closed_ || !remote_desc_) return false;
    std::string text;
    candidate->ToString(&text);
    ParsedCandidate parsed;
    if (!ParseCandidateText(text, nullptr, &parsed, nullptr)) return false;
    // A fake peer sends the same port once per media section, so duplicates are normal here. They
    // only make TryConnect pair the same two sides again, which creates no second channel and
    // opens nothing twice.
    if (parsed.port != kDeadPort) remote_ports_.push_back(parsed.port);
    TryConnect();
    return true;
  }

  SignalingState signaling_state() override { return signaling_; }
  IceConnectionState ice_connection_state() override { return ice_; }
  IceGatheringState ice_gathering_state() override { return gathering_; }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Removal waits for the registry mutex, so a peer in the middle of pairing finishes with
    // channels_ before the loop below walks it.
    Registry::Get().Remove(port_);
    for (auto& dc : channels_) {
      dc->Detach();
      dc->SetState(DataChannelInterface::kClosed);
    }
    // These are set directly, so closing posts no signalling or ICE callback; only the channels
    // notify their observers.
    signaling_ = kClosed;
    ice_ = kIceConnectionClosed;
  }

  // Another fake connection that has our candidate reached us.
  bool HasRemotePort(int port) const {
    return std::find(remote_ports_.begin(), remote_ports_.end(), port) != remote_ports_.end();
  }
  int port() const { return port_; }
  bool ready() const { return local_desc_ && remote_desc_ && !closed_; }
  const std::vector<rtc::scoped_refptr<FakeDataChannel>>& channels() const { return channels_; }

  // Both sides are ready and know each other: up. Posted to each side.
  void MarkConnected(const std::vector<rtc::scoped_refptr<FakeDataChannel>>& peer_channels) {
    // Channels are paired by label. The links are made before the opening task is posted, so a
    // channel that this task opens already has its peer to send to.
    for (auto& mine : channels_)
      for (auto& theirs : peer_channels)
        if (mine->label() == theirs->label()) mine->Link(theirs);
    poster_->Post([this] {
      if (connected_ || closed_) return;
      connected_ = true;
      SetIce(kIceConnectionConnected);
      for (auto& dc : channels_) dc->SetState(DataChannelInterface::kOpen);
    });
  }

  // The answering side learns of channels it did not create.
  void AnnounceChannel(const std::string& label, std::vector<rtc::scoped_refptr<FakeDataChannel>>* created) {
    for (auto& dc : channels_)
      if (dc->label() == label) {
        created->push_back(dc);
        return;
      }
    rtc::scoped_refptr<FakeDataChannel> dc(new rtc::RefCountedObject<FakeDataChannel>(label, poster_, true));
    channels_.push_back(dc);
    created->push_back(dc);
    // TryConnect announces channels before it calls MarkConnected, so this task is posted ahead of
    // the one that opens the channel.
    poster_->Post([this, dc] {
      if (observer_ && !closed_) observer_->OnDataChannel(dc.get());
    });
  }

 private:
  void SetIce(IceConnectionState s) {
    if (ice_ == s) return;
    ice_ = s;
    if (observer_) observer_->OnIceConnectionChange(s);
  }

  void MakeDescription(CreateSessionDescriptionObserver* observer, bool offer, int recv_audio, int recv_video) {
    rtc::scoped_refptr<CreateSessionDescriptionObserver> obs(observer);
    // An answer needs a remote offer to mirror; a remote answer left over from an earlier round
    // does not count. The refusal is posted too, so the observer is not called from inside
    // CreateAnswer by this code.
    if (closed_ || (!offer && (!remote_desc_ || remote_desc_->type() != SessionDescriptionInterface::kOffer))) {
      poster_->Post([obs] { obs->OnFailure("wrong state for this description"); });
      return;
    }
    bool send_audio = false, send_video = false;
    std::ostringstream msid_audio, msid_video;
    for (auto& s : local_) {
      for (auto& t : s->GetAudioTracks()) {
        send_audio = true;
        // The ssrc comes from the connection id: id 3 gives 31 for audio and 32 for video, so two
        // connections do not share one. RemoteStreams on the other side rebuilds streams and
        // tracks from the label and track id in these lines.
        msid_audio << "a=ssrc:" << (id_ * 10 + 1) << " msid:" << s->label() << " " << t->id() << "\r\n";
      }
      for (auto& t : s->GetVideoTracks()) {
        send_video = true;
        msid_video << "a=ssrc:" << (id_ * 10 + 2) << " msid:" << s->label() << " " << t->id() << "\r\n";
      }
    }
    // m-lines: the offer's own choice, an answer mirrors the offer.
    std::vector<std::string> kinds;
    bool data = !channels_.empty();
    if (offer) {
      if (send_audio || recv_audio > 0) kinds.push_back("audio");
      if (send_video || recv_video > 0) kinds.push_back("video");
    } else {
      std::string text;
      remote_desc_->ToString(&text);
      std::vector<SdpSection> sections;
      ParseSdpText(text, &sections, nullptr, nullptr, nullptr);
      data = false;
      // Section 0 is skipped as the part before the first m-line. Media kinds keep the offer's
      // order, and a data section is written after them.
      for (size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].media == "application")
          data = true;
        else
          kinds.push_back(sections[i].media);
      }
    }
    std::ostringstream sdp;
    sdp << "v=0\r\no=- " << id_ << " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // With a local audio track, recv_audio of -1 gives sendrecv and 0 gives sendonly. Without a
    // track, 1 gives recvonly, while -1 leaves audio out of an offer altogether. Answers pass -1,
    // so their sections are sendrecv or recvonly.
    for (const std::string& kind : kinds) {
      const bool audio = kind == "audio";
      const bool sends = audio ? send_audio : send_video;
      const int recv = audio ? recv_audio : recv_video;
      sdp << "m=" << kind << " 9 UDP/TLS/RTP/SAVPF " << (audio ? 111 : 96) << "\r\nc=IN IP4 0.0.0.0\r\n"
          << "a=mid:" << kind << "\r\n"
          << (sends ? (recv == 0 ? "a=sendonly\r\n" : "a=sendrecv\r\n") : "a=recvonly\r\n")
          << (audio ? "a=rtpmap:111 OPUS/48000/2\r\n" : "a=rtpmap:96 VP8/90000\r\n")
          << (audio ? msid_audio.str() : msid_video.str());
    }
    if (data)
      sdp << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:data\r\n"
          << "a=sctp-port:5000\r\n";
    const std::string type = offer ? SessionDescriptionInterface::kOffer : SessionDescriptionInterface::kAnswer;
    const std::string text = sdp.str();
    // Only strings and the observer travel with the task, and the description is built inside it,
    // so a task that never runs leaves no raw pointer without an owner. OnSuccess takes over the
    // new object.
    poster_->Post([obs, type, text] {
      SessionDescriptionInterface* desc = CreateSessionDescription(type, text, nullptr);
      if (desc)
        obs->OnSuccess(desc);
      else
        obs->OnFailure("no media to describe");
    });
  }

  void Apply(bool local, SetSessionDescriptionObserver* observer, SessionDescriptionInterface* desc_in) {
    // Taking ownership first means that each early return below also frees the description.
    std::unique_ptr<SessionDescriptionInterface> desc(desc_in);
    rtc::scoped_refptr<SetSessionDescriptionObserver> obs(observer);
    auto fail = [&](const std::string& why) {
      if (obs) poster_->Post([obs, why] { obs->OnFailure(why); });
    };
    if (!desc) return fail("SessionDescription is NULL.");
    if (closed_) return fail("Called in wrong state: kClosed");
    const bool offer = desc->type() == SessionDescriptionInterface::kOffer;
    // An offer needs kStable; a local answer needs a remote offer, and a remote answer needs a
    // local one. Crossing offers therefore fail: a side that has set its own offer refuses the
    // other's.
    if (local ? (offer ? signaling_ != kStable : signaling_ != kHaveRemoteOffer)
              : (offer ? signaling_ != kStable : signaling_ != kHaveLocalOffer))
      return fail("Called in wrong state");
    std::string text;
    desc->ToString(&text);
    if (local)
      local_desc_ = std::move(desc);
    else
      remote_desc_ = std::move(desc);
    const SignalingState next = offer ? (local ? kHaveLocalOffer : kHaveRemoteOffer) : kStable;
    signaling_ = next;
    std::vector<rtc::scoped_refptr<MediaStreamInterface>> streams;
    if (!local) streams = RemoteStreams(text);
    // True only for the first local description, so candidates are produced once in the life of a
    // connection and a renegotiation brings none.
    const bool had_local = local && !gathered_;
    if (had_local) gathered_ = true;
    const int port = port_;
    int lines = 0;
    if (local) {
      std::vector<SdpSection> sections;
      ParseSdpText(text, &sections, nullptr, nullptr, nullptr);
      lines = static_cast<int>(sections.size()) - 1;
    }
    std::vector<std::string> mids;
    if (local) {
      std::vector<SdpSection> sections;
      ParseSdpText(text, &sections, nullptr, nullptr, nullptr);
      for (size_t i = 1; i < sections.size(); ++i) mids.push_back(sections[i].mid);
    }
    // The task captures next instead of reading signaling_, which a later call may have changed by
    // the time it runs. New streams are announced before success is reported, and candidates come
    // last.
    poster_->Post([this, obs, next, streams, had_local, port, lines, mids] {
      if (closed_) return;
      if (observer_) observer_->OnSignalingChange(next);
      for (auto& s : streams)
        if (observer_) observer_->OnAddStream(s.get());
      if (obs) obs->OnSuccess();
      if (had_local && observer_) {
        gathering_ = kIceGatheringGathering;
        observer_->OnIceGatheringChange(gathering_);
        // A callback may call Close, so closed_ is checked before each candidate and again before
        // gathering is declared complete.
        for (int i = 0; i < lines && !closed_; ++i) {
          std::ostringstream c;
          // Nothing here listens on this port; it is the registry key by which the other side
          // finds this connection.
          c << "candidate:1 1 udp 2130706431 127.0.0.1 " << port << " typ host";
          std::unique_ptr<IceCandidateInterface> candidate(CreateIceCandidate(mids[i], i, c.str(), nullptr));
          observer_->OnIceCandidate(candidate.get());
        }
        if (closed_) return;
        gathering_ = kIceGatheringComplete;
        observer_->OnIceGatheringChange(gathering_);
        observer_->OnIceCandidate(nullptr);
      }
    });
    if (local_desc_ && remote_desc_) {
      poster_->Post([this] { SetIce(kIceConnectionChecking); });
      // The number goes up each time a description is applied with both present, so the timer of
      // an earlier round does nothing: one holding 1 returns once generation_ is 2. A timeout of 0
      // or less sets no timer.
      const int generation = ++generation_;
      if (config_.ice_failure_timeout_ms > 0)
        poster_->PostDelayed(config_.ice_failure_timeout_ms, [this, generation] {
          if (closed_ || connected_ || generation != generation_) return;
          SetIce(kIceConnectionFailed);
        });
      TryConnect();
    }
  }

  // Up once both sides are ready and each has a live candidate of the other.
  void TryConnect() {
    // Descriptions and candidates can arrive in either order, so both paths end here, and the side
    // that completes the picture does the pairing for both.
    if (!ready()) return;
    for (int port : remote_ports_) {
      Registry::Get().With(port, [this](FakePeerConnection* peer) {
        // Ports 40001 and 40002 pair once each side has stored the other's number. A closed peer
        // has left the registry, so With does not find it.
        if (!peer->ready() || !peer->HasRemotePort(port_)) return;
        // Channels created on one side appear on the other.
        std::vector<rtc::scoped_refptr<FakeDataChannel>> mine = channels_, theirs;
        // Announcing in both directions gives the two sides the same labels before linking: with a
        // here and b there, both end up with a and b, and MarkConnected finds a partner for each.
        for (auto& dc : peer->channels()) AnnounceChannel(dc->label(), &mine);
        for (auto& dc : channels_) peer->AnnounceChannel(dc->label(), &theirs);
        MarkConnected(peer->channels());
        peer->MarkConnected(channels_);
      });
    }
  }

  std::vector<rtc::scoped_refptr<MediaStreamInterface>> RemoteStreams(const std::string& sdp) {
    std::vector<rtc::scoped_refptr<MediaStreamInterface>> added;
    std::vector<SdpSection> sections;
    if (!ParseSdpText(sdp, &sections, nullptr, nullptr, nullptr)) return added;
    for (size_t i = 1; i < sections.size(); ++i) {
      for (const std::string& line : sections[i].lines) {
        const size_t at = line.find("msid:");
        if (line.compare(0, 7, "a=ssrc:") != 0 || at == std::string::npos) continue;
        std::istringstream is(line.substr(at + 5));
        std::string label, track;
        is >> label >> track;
        rtc::scoped_refptr<MediaStreamInterface> stream;
        for (auto& s : remote_)
          if (s->label() == label) stream = s;
        if (!stream) {
          stream = MediaStream::Create(label);
          remote_.push_back(stream);
          // Only streams first seen now are returned, so a renegotiation does not announce known
          // ones again, while tracks with new ids still join them.
          added.push_back(stream);
        }
        if (sections[i].media == "audio" && !stream->FindAudioTrack(track))
          stream->AddTrack(AudioTrack::Create(track, LocalAudioSource::Create(nullptr, true).get()).get());
        if (sections[i].media == "video" && !stream->FindVideoTrack(track))
          stream->AddTrack(VideoTrack::Create(track, VideoSource::CreateRemote().get()).get());
      }
    }
    return added;
  }

  RTCConfiguration config_;
  PeerConnectionObserver* observer_;
  std::shared_ptr<gst::Poster> poster_;
  // port_ is computed from id_, so id_ must stay declared before it, because members are
  // initialised in declaration order. Id 1 gets port 40001.
  const int id_;
  const int port_;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> local_;
  std::vector<rtc::scoped_refptr<MediaStreamInterface>> remote_;
  std::vector<rtc::scoped_refptr<FakeDataChannel>> channels_;
  std::vector<int> remote_ports_;
  std::unique_ptr<SessionDescriptionInterface> local_desc_;
  std::unique_ptr<SessionDescriptionInterface> remote_desc_;
  SignalingState signaling_ = kStable;
  IceConnectionState ice_ = kIceConnectionNew;
  IceGatheringState gathering_ = kIceGatheringNew;
  bool gathered_ = false;
  bool connected_ = false;
  bool closed_ = false;
  int generation_ = 0;
};

class FakePeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  explicit FakePeerConnectionFactory(rtc::Thread* signaling) : signaling_(signaling) {}
  void SetOptions(const Options&) override {}
  rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(const PeerConnectionInterface::RTCConfiguration& c,
                                                                   const MediaConstraintsInterface*,
                                                                   std::unique_ptr<cricket::PortAllocator>,
                                                                   std::unique_ptr<DtlsIdentityStoreInterface>,
                                                                   PeerConnectionObserver* observer) override {
    // A connection without an observer is refused. The port allocator and identity store go unused
    // and are destroyed along with the parameters.
    if (!observer) return nullptr;
    return rtc::scoped_refptr<PeerConnectionInterface>(
        new rtc::RefCountedObject<FakePeerConnection>(signaling_, c, observer));
  }
  rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) override {
    return MediaStream::Create(label);
  }
  rtc::scoped_refptr<AudioSourceInterface> CreateAudioSource(const MediaConstraintsInterface* c) override {
    return LocalAudioSource::Create(c, false);
  }
  rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(cricket::VideoCapturer* capturer,
                                                             const MediaConstraintsInterface* c) override {
    return capturer ? VideoSource::Create(nullptr, capturer, c) : nullptr;
  }
  rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& label,
                                                           VideoSourceInterface* source) override {
    return VideoTrack::Create(label, source);
  }
  rtc::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                           AudioSourceInterface* source) override {
    return AudioTrack::Create(label, source);
  }
  VoiceEngine* GetVoiceEngine() override { return nullptr; }

 private:
  rtc::Thread* signaling_;
};

}  // namespace fake

// Returns the fake behind the ordinary factory interface, so callers need no fake types.
// RefCountedObject supplies the counting that scoped_refptr relies on.
rtc::scoped_refptr<PeerConnectionFactoryInterface> CreateFakePeerConnectionFactory(rtc::Thread* signaling_thread) {
  return rtc::scoped_refptr<PeerConnectionFactoryInterface>(
      new rtc::RefCountedObject<fake::FakePeerConnectionFactory>(signaling_thread));
}

}  // namespace webrtc
