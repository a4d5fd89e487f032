/*
 * Runs the publishing side of a Janus video room: joins it, offers the local media, keeps a record
 * per remote publisher and passes room events on to the observers. A successful attach leads to
 * the join request; its answer brings our own id and the first publishers, and later events add or
 * remove members. Remote media comes over one muxed listener while muxed_ is set, otherwise over a
 * listener per member, and calls on a member's media branch on that. members_, subscriptions_ and
 * muxed_ hold references to the listeners, so code that removes one while still using it takes a
 * local reference first.
 */
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"

#include "peerconnection/gst_codecs.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "webrtc/api/test/fakeconstraints.h"
#include "webrtc/base/logging.h"

#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/room/global_render.h"
#include "tovel_rtc/room/janus_plugin_listeners.h"
#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/video/video_mgr.h"

namespace tovel_rtc {

namespace {

// Indexed by the type number given to Init: 0 is "private", 1 "public", 2 "shared".
const char* const kRoomTypes[] = {"private", "public", "shared"};

// Janus answers ids as numbers or texts; both read as text (anything else reads as "").
std::string AsText(const Json::Value& v) { return JanusText(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

JanusPluginVideoRoomHandler::JanusPluginVideoRoomHandler(JanusClient2* client)
    : JanusPluginHandler(client, kPluginVideoRoom) {
  // Without a client no connection signals arrive; the methods that send requests test client_
  // themselves.
  if (client) {
    client->SignalConnect.connect(this, &JanusPluginVideoRoomHandler::HandleConnect);
    client->SignalDisConnect.connect(this, &JanusPluginVideoRoomHandler::HandleDisconnect);
  }
  videoCodec_ = GetDefaultVideoCodec();
  // "opus2", in any letter case, is how the default codec asks for stereo. audioCodec_ is then not
  // assigned here, Join adds the stereo key to its request, and the connection prefers plain
  // "opus".
  if (strcasecmp(GetDefaultAudioCodec().c_str(), "opus2") == 0) {
    stereo_ = true;
  } else {
    stereo_ = false;
    audioCodec_ = GetDefaultAudioCodec();
  }
  EnsureFactory();
}

JanusPluginVideoRoomHandler::~JanusPluginVideoRoomHandler() = default;

// The text is kept in displayName_ because the local buffer ends with the call. Each call rewrites
// it, so a returned pointer should not be held across another call.
const char* JanusPluginVideoRoomHandler::Name() {
  char buf[260];
  if (!handleId_.empty())
    snprintf(buf, sizeof(buf), "videoRoom(%s %llu)", handleId_.c_str(), static_cast<unsigned long long>(room_));
  else
    snprintf(buf, sizeof(buf), "janus.plugin.videoroom");
  displayName_ = buf;
  return displayName_.c_str();
}

// The choice between id and name decides the key under which a stream is known. ReportMemberStats
// uses the same key towards the video manager, so both have to go through this method.
std::string JanusPluginVideoRoomHandler::MemberStreamName(const IdName& member) const {
  return useId_ ? member.id : member.name;
}

std::string JanusPluginVideoRoomHandler::GetStreamName(bool) { return MemberStreamName(me_); }

// Only stores the values and sends nothing. OnAttached joins with room_ and me_.name as they are
// then, so Init has to run before the attach completes. A type above 2 leaves roomType_ empty, and
// Join then leaves "type" out of its request.
void JanusPluginVideoRoomHandler::Init(const char* display, uint64_t room, const char* roomName, unsigned type) {
  CopyName(me_.name, display);
  room_ = room;
  roomName_ = Str(roomName);
  roomType_ = type < 3 ? kRoomTypes[type] : "";
  LOG(LS_INFO) << Tag() << "Init " << me_.name << ", with room " << room_ << "/" << roomName_ << ", type "
               << roomType_;
}

// Observers are kept as plain pointers and are not owned, so one must be removed before it is
// destroyed. A second registration is refused, which keeps each event from reaching the same
// observer twice.
bool JanusPluginVideoRoomHandler::addObserver(IRoomObserver* observer) {
  if (!observer) return false;
  for (IRoomObserver* o : observers_) {
    if (o == observer) {
      LOG(LS_WARNING) << Tag() << "addObserver already exist, skip it";
      return false;
    }
  }
  observers_.push_back(observer);
  return true;
}

bool JanusPluginVideoRoomHandler::delObserver(IRoomObserver* observer) {
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (*it == observer) {
      observers_.erase(it);
      return true;
    }
  }
  LOG(LS_WARNING) << Tag() << "delObserver " << static_cast<void*>(observer) << " not exist";
  return false;
}

// ---------------------------------------------------------------------------
// Event delivery

void JanusPluginVideoRoomHandler::HandleMemberEnter(const IdName* m) {
  LOG(LS_INFO) << "HandleMemberEnter member:" << m->id << "," << m->name;
  // The loop runs over a copy, so an observer may add or remove observers from inside its
  // callback. One removed during the round can still be called in that round. The other delivery
  // loops work the same way.
  for (IRoomObserver* o : ObserversCopy()) o->OnMemberEnter(m);
}

void JanusPluginVideoRoomHandler::HandleMemberLeave(const IdName* m) {
  LOG(LS_INFO) << "HandleMemberLeave member:" << m->id << "," << m->name;
  for (IRoomObserver* o : ObserversCopy()) o->OnMemberLeave(m);
}

void JanusPluginVideoRoomHandler::HandleMemberOpen(const IdName* m, int result) {
  LOG(LS_INFO) << "HandleMemberOpen member:" << m->id << "," << m->name << " result:" << result;
  for (IRoomObserver* o : ObserversCopy()) o->OnMemberOpen(m, result);
}

void JanusPluginVideoRoomHandler::HandleMemberClose(const IdName* m, int result) {
  LOG(LS_INFO) << "HandleMemberClose member:" << m->id << "," << m->name << " result:" << result;
  for (IRoomObserver* o : ObserversCopy()) o->OnMemberClose(m, result);
}

void JanusPluginVideoRoomHandler::HandleMemberSwitch(const IdName* m, int result) {
  LOG(LS_INFO) << "HandleMemberSwitch member:" << m->id << "," << m->name << " result:" << result;
  for (IRoomObserver* o : ObserversCopy()) o->OnMemberSwitch(m, result);
}

void JanusPluginVideoRoomHandler::HandleMemberStats(const IdName* m, const MemberStats* stats) {
  LOG(LS_VERBOSE) << "MemberStats " << m->id << "," << m->name << " Vol " << stats->volIn << "," << stats->volOut;
  for (IRoomObserver* o : ObserversCopy()) o->OnGotStats(m, stats);
}

// Observers take the room number as an int, so only the low 32 bits are passed: 1234 arrives as
// 1234, 4294967297 as 1. OnRoomDestroyed converts the number in the same way.
void JanusPluginVideoRoomHandler::HandleRoomJoin(uint64_t room, const IdName* me) {
  LOG(LS_INFO) << "HandleRoomJoin " << room << " myInfo:" << me->id << "," << me->name;
  for (IRoomObserver* o : ObserversCopy()) o->OnJoinRoom(static_cast<int>(static_cast<uint32_t>(room)), me);
}

// Also the way out for a failed attach and a failed join, so observers get OnRoomClose in those
// cases too. Close runs first, so they find the members already gone; the self reference keeps
// this object alive through the loop, even if closing releases the other references.
void JanusPluginVideoRoomHandler::OnRoomDestroyed() {
  rtc::scoped_refptr<JanusPluginVideoRoomHandler> hold(this);
  LOG(LS_INFO) << Tag() << " OnRoomDestroyed " << room_;
  Close();
  for (IRoomObserver* o : ObserversCopy()) o->OnRoomClose(static_cast<int>(static_cast<uint32_t>(room_)));
}

void JanusPluginVideoRoomHandler::HandleConnect(std::string sessionId) {
  LOG(LS_INFO) << Tag() << "HandleConnect session id:" << sessionId;
  for (IRoomObserver* o : ObserversCopy()) o->OnConnect();
}

void JanusPluginVideoRoomHandler::HandleDisconnect(int reason) {
  LOG(LS_INFO) << Tag() << "HandleDisconnect reason:" << reason;
  rtc::scoped_refptr<JanusPluginVideoRoomHandler> hold(this);
  // A room whose attach was still waiting never had a handle in the lost session: the client
  // attaches it in the new one, and the room joins there.
  if (reason == kJanusSessionLost && client_ && client_->IsPending(this))
    LOG(LS_INFO) << Tag() << "waits for the next session";
  else
    Close();
  for (IRoomObserver* o : ObserversCopy()) o->OnDisconnect(reason);
}

void JanusPluginVideoRoomHandler::OnDataState(int state) {
  LOG(LS_INFO) << "DataState change :" << state;
  for (IRoomObserver* o : ObserversCopy()) o->OnDataState(state);
}

void JanusPluginVideoRoomHandler::OnData(const char* data, int len) {
  // A message is the sender's id, a zero byte, then the payload. For "42", zero, "hi" the length
  // is 5, head is 2, the payload starts at offset 3 and size is 2. A message without a zero byte,
  // or with more than 64 bytes before it, is dropped. An unknown sender is only logged: the data
  // is still delivered, with an identity that was not filled in.
  if (!data || len <= 0) return;
  size_t head = strnlen(data, static_cast<size_t>(len));
  if (head >= static_cast<size_t>(len) || head > 64) {
    LOG(LS_INFO) << "ignore empty msg " << len;
    return;
  }
  std::string from(data, head);
  IdName who;
  if (!getMember(from.c_str(), &who)) LOG(LS_WARNING) << "recv unknown msg from " << from;
  const char* payload = data + head + 1;
  int size = len - static_cast<int>(head) - 1;
  for (IRoomObserver* o : ObserversCopy()) o->OnRecvData(&who, payload, size);
}

// The numbers go two ways: to the observers under the member's identity, and to the video manager
// under its stream name.
void JanusPluginVideoRoomHandler::ReportMemberStats(const IdName* member, const MemberStats* stats) {
  HandleMemberStats(member, stats);
  IVideoMgr::current()->UpdateStats(MemberStreamName(*member).c_str(), stats);
}

void JanusPluginVideoRoomHandler::OnStats(const char*, const MemberStats* stats) { ReportMemberStats(&me_, stats); }

// ---------------------------------------------------------------------------
// Join

void JanusPluginVideoRoomHandler::OnAttached(int result) {
  // The join waits for the handle, because the request is sent on it. A failed attach ends as a
  // closed room, so an observer waiting for OnJoinRoom still hears an outcome.
  if (result == kJanusSuccess)
    Join(room_, me_.name);
  else
    OnRoomDestroyed();
}

// Sends the join request and creates the peer connection at once, without waiting for the answer;
// Publish later makes its offer on that connection. Without a client only the connection is
// created.
void JanusPluginVideoRoomHandler::Join(uint64_t room, const char* display) {
  room_ = room;
  std::string name = Str(display);  // |display| may be me_.name itself
  CopyName(me_.name, name);
  LOG(LS_INFO) << Tag() << "Join " << room_ << ", user=" << name;
  if (client_) {
    JanusRequest* req = new JanusRequest(this, "join");
    Json::Value body(Json::objectValue);
    body["ptype"] = "publisher";
    body["room"] = Json::UInt64(room_);
    if (stereo_) body["stero_audio"] = true;
    if (!roomType_.empty()) body["type"] = roomType_;
    if (!roomName_.empty()) body["desc"] = roomName_;
    body["display"] = name;
    req->SetBody(body);
    req->SignalDone.connect(this, &JanusPluginVideoRoomHandler::HandleJoinResp);
    client_->StartRequest(req);
  }
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.servers = SendIceServers;
  // The timeout is in milliseconds: after 3 seconds without incoming packets the connection counts
  // as not receiving. Continual gathering goes on looking for candidates after the first round,
  // which helps the connection survive a change of network.
  config.ice_connection_receiving_timeout = 3000;
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  // The codecs named in "configure" are offered first.
  config.preferred_audio_codec = stereo_ ? "opus" : audioCodec_;
  config.preferred_video_codec = videoCodec_;
  EnsureFactory();
  CreatePeerConnection(config);
}

// An ack only says that the gateway took the request; the real answer comes in a later call, so
// nothing may be concluded from it.
void JanusPluginVideoRoomHandler::HandleJoinResp(int code, const Json::Value& data, JanusRequest*) {
  if (code == kJanusAck) return;
  if (code != kJanusSuccess) {
    LOG(LS_WARNING) << Tag() << "join error";
    OnRoomDestroyed();
    return;
  }
  // Our own id is what every other member knows us by: an answer without a usable one is a
  // failed join.
  std::string id = AsText(JanusMember(data, "id"));
  if (!data.isObject() || (!JanusMember(data, "id").isNull() && id.empty())) {
    LOG(LS_ERROR) << Tag() << "join error: unreadable answer " << JanusWriteJson(data);
    OnRoomDestroyed();
    return;
  }
  CopyName(me_.id, id);
  const Json::Value& priv = JanusMember(data, "private_id");
  // JsonCpp's isUInt also accepts a whole real such as 7.0, hence the separate type test. Any
  // other value leaves privateId_ as it was.
  if (priv.type() != Json::realValue && priv.isUInt()) privateId_ = priv.asUInt();
  LOG(LS_INFO) << Tag() << "success join room " << AsText(JanusMember(data, "room")) << " with " << me_.id << ", priv_id "
               << privateId_;
  // The order matters to observers: our own join is reported before the first OnMemberEnter. The
  // muxed listener is set up in between, so an observer that asks for media from inside
  // OnMemberEnter is already routed to it.
  HandleRoomJoin(room_, &me_);
  if (useMuxed_) {
    // A listener left from an earlier join is attached again rather than replaced. A new one takes
    // over the interval of a room-wide StartMemberStats made before it existed.
    if (!muxed_) {
      muxed_ = new rtc::RefCountedObject<MultiReceiveHandler>(this);
      if (statsInterval_ > 0) muxed_->loadStats(statsInterval_);
    }
    muxed_->reAttach();
  }
  HandlePublishers(JanusMember(data, "publishers"));
}

// Serves both the join answer and later events, so the same publisher can turn up twice; the first
// record is kept, along with its display name. Only records are made here: no media is received
// until SetMemberMedia or SubscribeMedia asks for it.
void JanusPluginVideoRoomHandler::HandlePublishers(const Json::Value& list) {
  if (!list.isArray()) return;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& p = list[i];
    if (!p.isObject()) continue;
    std::string id = AsText(p["id"]);
    if (id.empty()) {
      LOG(LS_WARNING) << Tag() << " skip publisher without a usable id " << JanusWriteJson(p["id"]);
      continue;
    }
    if (members_.count(id)) {
      LOG(LS_INFO) << Tag() << " skip exist id " << id;
      continue;
    }
    rtc::scoped_refptr<PublisherReceiveHandler> rec(new rtc::RefCountedObject<PublisherReceiveHandler>(this));
    IdName who;
    CopyName(who.id, id);
    CopyName(who.name, AsText(p["display"]));
    rec->setMember(who);
    LOG(LS_INFO) << Tag() << " " << i << " Got peer " << who.id << "," << who.name;
    // Stored before the event goes out, so an observer can look the member up or set its media
    // from inside OnMemberEnter. The local reference keeps the identity valid even if the callback
    // removes the member.
    members_[id] = rec;
    HandleMemberEnter(&rec->member());
  }
}

void JanusPluginVideoRoomHandler::OnEvent(const Json::Value& data) {
  if (!data.isObject()) return;
  const Json::Value& kindValue = JanusMember(data, "videoroom");
  std::string kind = kindValue.isString() ? kindValue.asString() : "";
  if (kind == "destroyed") {
    OnRoomDestroyed();
    return;
  }
  if (kind != "event") return;
  // One event may carry several of these keys, so they are handled one after the other and not as
  // alternatives.
  if (!data["publishers"].isNull()) HandlePublishers(data["publishers"]);
  if (!data["leaving"].isNull()) {
    std::string id = AsText(data["leaving"]);
    LOG(LS_INFO) << Tag() << "leaving " << id;
    onMemberLeave(id);
  }
  // members_ lists publishers, so a member that stops publishing is dropped like one that leaves.
  // A later "publishers" entry brings it back with a new record.
  if (!data["unpublished"].isNull()) onMemberLeave(AsText(data["unpublished"]));
  const Json::Value& error = data["error"];
  if (!error.isNull()) LOG(LS_INFO) << Tag() << "error " << (error.isString() ? error.asString() : JanusWriteJson(error));
}

void JanusPluginVideoRoomHandler::onMemberLeave(const std::string& id) {
  LOG(LS_INFO) << Tag() << "onMemberLeave " << id;
  if (muxed_) muxed_->OnMemberLeave(id);
  auto it = members_.find(id);
  if (it == members_.end()) return;
  // Keeps the record alive after it is erased from members_, because HandleMemberLeave still
  // points at its identity.
  rtc::scoped_refptr<PublisherReceiveHandler> rec = it->second;
  // The member's extra subscriptions end with its feed.
  for (auto sub = subscriptions_.begin(); sub != subscriptions_.end();) {
    if (id == (*sub)->member().id) {
      rtc::scoped_refptr<PublisherReceiveHandler> extra = *sub;
      sub = subscriptions_.erase(sub);
      extra->Leave();
    } else {
      ++sub;
    }
  }
  // While the muxed listener is in use, SetMemberMedia never attaches the member's own record, so
  // there is no handle of its own to end; the muxed listener was told above.
  if (!muxed_) rec->Leave();
  members_.erase(it);
  // Reported last, when the record is gone: getMember called from inside OnMemberLeave no longer
  // finds this id.
  HandleMemberLeave(&rec->member());
}

void JanusPluginVideoRoomHandler::OnMuxedRefused() {
  if (!muxed_) return;
  LOG(LS_WARNING) << Tag() << "the gateway refuses the muxed listener: members are received one handle each";
  // muxed_ and useMuxed_ are cleared before SetMemberMedia runs below, since it would otherwise
  // send the wishes back to the refused listener; a later join will not create one either. The
  // wishes are copied out before Close, so they do not depend on what closing does to the feed
  // list.
  rtc::scoped_refptr<MultiReceiveHandler> muxed = muxed_;
  muxed_ = nullptr;
  useMuxed_ = false;
  std::map<uint64_t, MediaFlags> asked = muxed->feeds();
  muxed->Close();
  // What was asked of the muxed listener goes to each member's own listener.
  for (auto& [id, rec] : members_) {
    int64_t feed = 0;
    if (!FeedNumber(id, &feed)) continue;
    auto wanted = asked.find(static_cast<uint64_t>(feed));
    if (wanted != asked.end()) SetMemberMedia(id.c_str(), &wanted->second);
  }
}

void JanusPluginVideoRoomHandler::OnJsep(const Json::Value& jsep) {
  // Our own stream is reported open or failed here, when the gateway's answer arrives. Success
  // needs an answer that can be applied and that refuses none of the media we published.
  if (!SetRemoteJsep(jsep)) {
    LOG(LS_ERROR) << Tag() << "unreadable answer to our offer";
    HandleMemberOpen(&me_, kJanusParseError);
    return;
  }
  std::string refused = RefusedMedia(jsep["sdp"].asString());
  if (!refused.empty()) {
    LOG(LS_ERROR) << Tag() << "the gateway refused our " << refused;
    HandleMemberOpen(&me_, kJanusError);
    return;
  }
  HandleMemberOpen(&me_, kMemberOk);
}

// Returns the refused kinds joined by a comma, such as "audio,video", or an empty text. Only kinds
// marked in published_ count: with both published, an answer of "m=audio 9 ..." and "m=video 0
// ..." without "a=bundle-only" gives "video". Other sections, such as data, leave kind empty and
// are never reported.
std::string JanusPluginVideoRoomHandler::RefusedMedia(const std::string& sdp) const {
  // A media section answered with port 0 is refused (no codec in common, or the room does
  // not take that kind), unless it only rides on the bundle's transport. One answered
  // "a=inactive" is refused as well: the gateway says so for a codec it cannot match, on the
  // bundle's port, and not a byte of that kind would ever flow.
  std::string refused;
  std::string kind;  // of the current section
  bool port0 = false, bundleOnly = false, inactive = false;
  // Attributes follow their "m=" line, so a section can only be judged once the next one begins,
  // and the last one after the loop. Clearing the flags keeps them from leaking into the next
  // section; it also discards an "a=inactive" that stands before the first section.
  auto endSection = [&] {
    const bool out = (port0 && !bundleOnly) || inactive;
    if (out && ((kind == "audio" && published_.audio) || (kind == "video" && published_.video)))
      refused += (refused.empty() ? "" : ",") + kind;
    kind.clear();
    port0 = bundleOnly = inactive = false;
  };
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(at, end - at);
    at = end + 1;
    // SDP lines end in CR LF; with the CR left on, the exact comparisons below would never match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      endSection();
      if (line.rfind("m=audio ", 0) == 0) kind = "audio";
      if (line.rfind("m=video ", 0) == 0) kind = "video";
      port0 = line.rfind("m=audio 0 ", 0) == 0 || line.rfind("m=video 0 ", 0) == 0;
    } else if (line == "a=bundle-only") {
      bundleOnly = true;
    } else if (line == "a=inactive") {
      inactive = true;
    }
  }
  endSection();
  return refused;
}

// ---------------------------------------------------------------------------
// Publishing

bool JanusPluginVideoRoomHandler::Publish(bool audio, bool video) {
  // True only means that an offer was started. The outcome reaches observers as OnMemberOpen for
  // our own identity, sent from OnJsep, OnPublishResult or OnFailure.
  if (!audio && !video) {
    LOG(LS_WARNING) << Tag() << "wrong args, use unpublish to do it";
    return false;
  }
  // Without a session the offer would go to the gateway's bare address.
  if (!client_ || !client_->IsConnected()) {
    LOG(LS_ERROR) << Tag() << "Publish: no session with the gateway (lost, or not connected yet)";
    return false;
  }
  // A room codec this build has no encoder for would be answered without that media.
  if (audio && !audioCodec_.empty() && !webrtc::gst::CodecByEncoding(false, audioCodec_)) {
    LOG(LS_ERROR) << Tag() << "Publish: audio codec " << audioCodec_ << " cannot be sent by this build";
    return false;
  }
  if (video && !videoCodec_.empty() && !webrtc::gst::CodecByEncoding(true, videoCodec_)) {
    LOG(LS_ERROR) << Tag() << "Publish: video codec " << videoCodec_ << " cannot be sent by this build";
    return false;
  }
  if (!AddStreams(audio, video)) return false;
  // Records the tracks the local stream really has, not what was asked: Publish(true, true)
  // without a video track leaves video false. This has to be set before the offer is made, because
  // SendLocalJsep sends these flags and RefusedMedia checks the answer against them.
  published_.audio = audio && localStream_ && !localStream_->GetAudioTracks().empty();
  published_.video = video && localStream_ && !localStream_->GetVideoTracks().empty();
  // The channel comes before CreateOffer so that the offer can include a data section.
  if (published_.data) CreateDataChannel(ordered_);
  webrtc::FakeConstraints constraints;
  // This connection only sends; remote media arrives on the listeners' own connections.
  constraints.AddMandatory(webrtc::MediaConstraintsInterface::kOfferToReceiveAudio, false);
  constraints.AddMandatory(webrtc::MediaConstraintsInterface::kOfferToReceiveVideo, false);
  pc_->CreateOffer(this, &constraints);
  if (statsInterval_ > 0) loadStats(statsInterval_);
  return true;
}

// Builds the "configure" request that goes with the local description and returns it without
// starting it. A bitrate of 0 is left out, so no limit is named to the gateway.
JanusRequest* JanusPluginVideoRoomHandler::SendLocalJsep(webrtc::SessionDescriptionInterface*) {
  if (!client_) return nullptr;
  JanusRequest* req = new JanusRequest(this, "configure");
  Json::Value body(Json::objectValue);
  published_.ToJson(body);
  if (bitrate_ != 0) body["bitrate"] = bitrate_;
  body["public"] = isPublic_;
  if (!audioCodec_.empty()) body["audiocodec"] = audioCodec_;
  if (!videoCodec_.empty()) body["videocodec"] = videoCodec_;
  // A room with a name is recorded: room "demo" and user "anna" give "videoroom-demo-user-anna".
  // Names that do not fit are cut at 255 characters.
  if (!roomName_.empty()) {
    char file[256];
    snprintf(file, sizeof(file), "videoroom-%s-user-%s", roomName_.c_str(), me_.name);
    body["record"] = true;
    body["filename"] = file;
  }
  req->SetBody(body);
  req->SignalDone.connect(this, &JanusPluginVideoRoomHandler::OnPublishResult);
  return req;
}

// Success is passed over in silence because OnJsep reports it from the answer; reporting here too
// would give observers two open events for one publish.
void JanusPluginVideoRoomHandler::OnPublishResult(int code, const Json::Value&, JanusRequest*) {
  if (code == kJanusSuccess || code == kJanusAck) return;
  HandleMemberOpen(&me_, code);
}

void JanusPluginVideoRoomHandler::OnFailure(const std::string& error) {
  JanusPluginHandler::OnFailure(error);
  HandleMemberOpen(&me_, kMemberOfferFailed);
}

void JanusPluginVideoRoomHandler::UnPublish() {
  if (!client_) return;
  JanusRequest* req = new JanusRequest(this, "unpublish");
  req->SignalDone.connect(this, &JanusPluginVideoRoomHandler::OnUnpublishResult);
  client_->StartRequest(req);
}

void JanusPluginVideoRoomHandler::OnUnpublishResult(int code, const Json::Value& data, JanusRequest*) {
  if (code == kJanusAck) return;
  if (code != kJanusSuccess) {
    HandleMemberClose(&me_, kMemberUnpublishFailed);
    return;
  }
  // The flags are cleared only when the gateway confirms, so after a failed request published_
  // still describes what is being sent. published_.data is kept: it is the choice made through
  // SetupData, and the next Publish reads it again.
  if (!data.isObject() || data["unpublished"].isNull()) return;
  LOG(LS_INFO) << Tag() << "unpublished " << AsText(data["unpublished"]);
  published_.audio = false;
  published_.video = false;
  HandleMemberClose(&me_, kMemberOk);
}

// Only stores the choice. The channel is created by the next Publish, so a call made after
// publishing does not change the current connection.
bool JanusPluginVideoRoomHandler::SetupData(bool enable, bool ordered) {
  LOG(LS_WARNING) << Tag() << "setup datachannel " << enable << ", order " << ordered;
  published_.data = enable;
  ordered_ = ordered;
  return true;
}

bool JanusPluginVideoRoomHandler::Configure(const MediaFlags* media, int bitrate, bool isPublic,
                                            const char* record) {
  // Stored before the connection is tested, so even when this returns false the next publish sends
  // both values through SendLocalJsep. media and record are not kept and have to be given again.
  isPublic_ = isPublic;
  bitrate_ = bitrate;
  LOG(LS_INFO) << Tag() << "Configure publish " << isPublic << ", bitrate " << bitrate;
  if (!pc_ || me_.id[0] == 0) {
    LOG(LS_WARNING) << Tag() << "Configure without connection is not support, will try later";
    return false;
  }
  Json::Value body(Json::objectValue);
  if (media) {
    LOG(LS_INFO) << Tag() << "Configure media " << media->ToString();
    media->ToJson(body);
  }
  if (bitrate > 0) {
    LOG(LS_INFO) << Tag() << "Configure bitrate " << bitrate;
    body["bitrate"] = bitrate;
  }
  std::string rec = Str(record);
  if (!rec.empty()) {
    LOG(LS_INFO) << Tag() << "Configure record " << rec;
    body["record"] = true;
    body["filename"] = rec;
  }
  // Tested before "public" is added, so a call that gives nothing but isPublic sends no request
  // and returns false.
  if (body.empty()) {
    LOG(LS_INFO) << Tag() << "Configure nothing skip";
    return false;
  }
  LOG(LS_INFO) << Tag() << "Configure public " << isPublic;
  body["public"] = isPublic;
  if (!client_) return false;
  JanusRequest* req = new JanusRequest(this, "configure");
  req->SetBody(body);
  // No result handler is connected: true means that the request was handed to the client, not that
  // the gateway accepted it.
  client_->StartRequest(req);
  return true;
}

// ---------------------------------------------------------------------------
// Data messages

bool JanusPluginVideoRoomHandler::SendTo(const char* id, const void* data, unsigned len) {
  // The message is the receiver's id, a zero byte, then the data: 3 bytes for "42" make 6 bytes.
  // An empty id makes the message start with the zero byte. An unknown receiver is only logged and
  // the message is still sent.
  std::string to = Str(id);
  if (dataChannel_ && data && len) {
    IdName who;
    if (!to.empty() && !getMember(to.c_str(), &who))
      LOG(LS_WARNING) << Tag() << "SendTo no exist member " << to << ", len " << len;
    std::vector<uint8_t> msg(to.begin(), to.end());
    msg.push_back(0);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    msg.insert(msg.end(), p, p + len);
    return dataChannel_->Send(webrtc::DataBuffer(msg, true));
  }
  LOG(LS_WARNING) << Tag() << "without datachannel, skip send " << to << ", len" << len;
  return false;
}

// ---------------------------------------------------------------------------
// Members and their media

PublisherReceiveHandler* JanusPluginVideoRoomHandler::FindMember(const std::string& id) {
  auto it = members_.find(id);
  return it == members_.end() ? nullptr : it->second.get();
}

// An empty id or our own id gives our own identity. For an unknown id the result is false and out
// is left untouched; out may be null when only the existence of the member matters.
bool JanusPluginVideoRoomHandler::getMember(const char* id, IdName* out) {
  std::string key = Str(id);
  if (!key.empty() && key != me_.id) {
    auto it = members_.find(key);
    if (it == members_.end()) {
      LOG(LS_VERBOSE) << Tag() << "getMember noSuch user " << key;
      return false;
    }
    if (out) *out = it->second->member();
    return true;
  }
  LOG(LS_VERBOSE) << Tag() << "getMember return myInfo";
  if (out) *out = me_;
  return true;
}

// With a null out only the count is returned, so a caller can size its array first. A max of 0 or
// less means no limit, and the array must then hold every member.
int JanusPluginVideoRoomHandler::GetMembers(IdName* out, int max) {
  if (!out) return static_cast<int>(members_.size());
  int n = 0;
  for (auto& [id, rec] : members_) {
    if (max > 0 && n >= max) break;
    out[n++] = rec->member();
  }
  return n;
}

bool JanusPluginVideoRoomHandler::SubscribeMedia(const char* id, const MediaFlags* media) {
  // Adds a further listener with a handle of its own, beside whatever SetMemberMedia set up and
  // even while the muxed listener is in use. Asking for data alone is refused. Each call adds
  // another subscription, also for a member that already has one.
  std::string key = Str(id);
  if (!media || (!media->audio && !media->video)) {
    LOG(LS_WARNING) << Tag() << "SubscribeMedia args error " << key << "," << (media ? media->ToString() : "");
    return false;
  }
  IdName who;
  if (!getMember(key.c_str(), &who) || !client_) {
    LOG(LS_WARNING) << Tag() << "SubscribeMedia noSuch user " << key;
    return false;
  }
  int64_t feed = 0;
  if (!FeedNumber(who.id, &feed)) {
    LOG(LS_WARNING) << Tag() << "SubscribeMedia refused: id names no feed " << who.id;
    return false;
  }
  LOG(LS_INFO) << Tag() << "SubscribeMedia " << key << ", " << media->ToString();
  rtc::scoped_refptr<PublisherReceiveHandler> rec(new rtc::RefCountedObject<PublisherReceiveHandler>(this));
  rec->setExtra(true);
  rec->setMember(who);
  rec->Switch(media);
  client_->AttachPlugin(rec.get());
  subscriptions_.push_back(rec);
  return true;
}

bool JanusPluginVideoRoomHandler::UnSubscribeMedia(const char* handleId) {
  std::string key = Str(handleId);
  bool removed = false;
  // Matches the handle id and not the member id, since one member may have several extra
  // subscriptions. The local reference keeps the listener alive between its removal from the list
  // and Close.
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    if ((*it)->GetHandleId() == key) {
      rtc::scoped_refptr<PublisherReceiveHandler> rec = *it;
      it = subscriptions_.erase(it);
      rec->Close();
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool JanusPluginVideoRoomHandler::SetMemberMedia(const char* id, const MediaFlags* media) {
  std::string key = Str(id);
  auto it = members_.find(key);
  if (it == members_.end() || !media) {
    LOG(LS_WARNING) << Tag() << "SetMemberMedia noSuch user " << key;
    return false;
  }
  rtc::scoped_refptr<PublisherReceiveHandler> rec = it->second;
  LOG(LS_INFO) << Tag() << "SetMemberMedia " << key << ", " << media->ToString();
  int64_t number = 0;
  if (!FeedNumber(key, &number)) {
    LOG(LS_WARNING) << Tag() << "SetMemberMedia refused: id names no feed " << key;
    return false;
  }
  // With the muxed listener, a feed it already knows is reconfigured even when all flags are off,
  // while an unknown one is added only if something is wanted. Without it, the member's own
  // listener switches media, is attached first if it has no peer connection, and is closed when
  // all flags are off. The results of these calls are not passed on: true means that the member
  // and its feed number were found.
  if (muxed_) {
    uint64_t feed = static_cast<uint64_t>(number);
    if (muxed_->FindFeed(feed))
      muxed_->ConfigureFeed(feed, *media);
    else if (media->audio || media->video || media->data)
      muxed_->AddFeed(feed, *media);
  } else if (media->audio || media->video || media->data) {
    rec->Switch(media);
    if (!rec->peerConnection() && client_) client_->AttachPlugin(rec.get());
  } else {
    rec->Close();
  }
  return true;
}

// Answers with what was asked for, not with what is flowing; GetMemberStream looks at the tracks
// instead. An empty id or our own id gives the published flags. With the muxed listener, a member
// whose feed was never requested gives false.
bool JanusPluginVideoRoomHandler::GetMemberMedia(const char* id, MediaFlags* out) {
  std::string key = Str(id);
  if (key.empty() || key == me_.id) {
    LOG(LS_INFO) << Tag() << "GetMemberMedia return MyInfo";
    if (out) *out = published_;
    return true;
  }
  auto it = members_.find(key);
  if (it == members_.end()) {
    LOG(LS_WARNING) << Tag() << "GetMemberMedia noSuch user " << key;
    return false;
  }
  if (!muxed_) {
    if (out) *out = it->second->media();
    return true;
  }
  const MediaFlags* f = muxed_->FindFeed(strtoull(key.c_str(), nullptr, 10));
  if (!f) return false;
  if (out) *out = *f;
  return true;
}

// Only an empty id names the local stream. The pointer is borrowed, without a reference added for
// the caller, and is null when there is no such member or no stream yet.
webrtc::MediaStreamInterface* JanusPluginVideoRoomHandler::FindMemberStream(const char* id) {
  std::string key = Str(id);
  if (key.empty()) return localStream_.get();
  if (muxed_) return muxed_->FindStream(key);
  auto it = members_.find(key);
  if (it != members_.end()) return it->second->remoteStream();
  LOG(LS_INFO) << "unable to find member with " << key;
  return nullptr;
}

bool JanusPluginVideoRoomHandler::GetMemberStream(const char* id, MediaFlags* out) {
  webrtc::MediaStreamInterface* stream = FindMemberStream(id);
  // Starts from the caller's flags because only audio and video can be read from the tracks; the
  // data flag passes through unchanged. Without a stream, out is not written.
  MediaFlags f = out ? *out : MediaFlags();
  if (stream) {
    f.audio = false;
    f.video = false;
    for (auto& t : stream->GetAudioTracks())
      if (t->enabled()) f.audio = true;
    for (auto& t : stream->GetVideoTracks())
      if (t->enabled()) f.video = true;
    if (out) *out = f;
  }
  LOG(LS_INFO) << "GetMemberStream " << Str(id) << " return " << f.ToString();
  return stream != nullptr;
}

// Switches the tracks on this side only and sends no request to the gateway. SetMemberMedia is the
// call that changes what is received.
bool JanusPluginVideoRoomHandler::SetMemberStream(const char* id, const MediaFlags* media) {
  webrtc::MediaStreamInterface* stream = FindMemberStream(id);
  if (!stream || !media) return false;
  for (auto& t : stream->GetAudioTracks()) t->set_enabled(media->audio);
  for (auto& t : stream->GetVideoTracks()) t->set_enabled(media->video);
  return true;
}

bool JanusPluginVideoRoomHandler::SetVolume(const char* id, float volume) {
  bool ok = false;
  webrtc::MediaStreamInterface* stream = FindMemberStream(id);
  if (stream) {
    webrtc::AudioTrackVector tracks = stream->GetAudioTracks();
    // Only the first audio track is adjusted. A stream without audio, or a track without a source,
    // gives false.
    if (!tracks.empty() && tracks[0]->GetSource()) {
      tracks[0]->GetSource()->SetVolume(volume);
      ok = true;
    }
  }
  LOG(LS_INFO) << "SetVolume " << Str(id) << "," << volume << " return " << ok;
  return ok;
}

// ---------------------------------------------------------------------------
// Statistics

bool JanusPluginVideoRoomHandler::StartMemberStats(const char* id, int interval) {
  std::string key = Str(id);
  // A member's id starts only its own listener, but with the muxed listener the statistics of that
  // whole shared handle. Our own id starts only our own.
  if (!key.empty() && key != me_.id) {
    if (muxed_) return muxed_->loadStats(interval);
    auto it = members_.find(key);
    if (it == members_.end()) return false;
    return it->second->loadStats(interval);
  }
  if (!key.empty()) return loadStats(interval);
  // An empty id means the whole room. The interval is kept so that Publish and a muxed listener
  // created later start with it too. The returned result is that of our own handle alone.
  statsInterval_ = interval;
  bool ok = loadStats(interval);
  if (muxed_) {
    muxed_->loadStats(interval);
  } else {
    for (auto& [mid, rec] : members_) rec->loadStats(interval);
  }
  // Extra subscriptions are listeners of the room too.
  for (auto& rec : subscriptions_) rec->loadStats(interval);
  return ok;
}

const MemberStats* JanusPluginVideoRoomHandler::GetMemberStats(const char* id) {
  std::string key = Str(id);
  if (key.empty()) return GetLocalStats();
  if (muxed_) return muxed_->statsObserver() ? muxed_->statsObserver()->FindStats(key) : nullptr;
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : it->second->GetLocalStats();
}

// ---------------------------------------------------------------------------
// Close

void JanusPluginVideoRoomHandler::Close() {
  // The listeners point back to this object with a plain pointer, so they are closed while it is
  // still held here. Detaching comes last because the client may then give up its reference.
  rtc::scoped_refptr<JanusPluginVideoRoomHandler> hold(this);
  if (muxed_) {
    rtc::scoped_refptr<MultiReceiveHandler> muxed = muxed_;
    // Cleared before the listener is closed, so that calls arriving during the close no longer
    // reach it.
    muxed_ = nullptr;
    muxed->Close();
  } else {
    for (auto& [id, rec] : members_) {
      LOG(LS_INFO) << Tag() << "Close " << id;
      rec->Close();
    }
  }
  std::list<rtc::scoped_refptr<PublisherReceiveHandler>> subs;
  // Moved into a local list first, so a callback that changes subscriptions_ while listeners close
  // cannot disturb the loop.
  subs.swap(subscriptions_);
  for (auto& rec : subs) rec->Close();
  subs.clear();
  // The records go without a call to HandleMemberLeave; OnRoomDestroyed and HandleDisconnect tell
  // the observers afterwards about the room as a whole.
  members_.clear();
  OnHangup("ByClose");
  if (client_) client_->DetachPlugin(this);
}

}  // namespace tovel_rtc
