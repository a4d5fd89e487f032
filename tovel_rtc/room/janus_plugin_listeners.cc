/*
 * Receives the media of a video room's publishers, in two ways: one handle and connection per
 * member, or one handle and connection shared by many feeds. In both, attaching leads to a join
 * request, the gateway's offer goes through OnJsep() to CreateAnswer(), a "start" request is built
 * for the answer, and an arriving stream is reported to the owning room handler as a member that
 * opened. Request results come back through SignalDone, where an ack is only an interim reply. The
 * shared handle keeps its wanted feeds in a map that outlives a hang-up, so that a timer-driven
 * rejoin can ask for them again. Owner pointers are checked before use because a handle can exist
 * without its room.
 */
#include "tovel_rtc/room/janus_plugin_listeners.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

#include "tovel_rtc/room/global_render.h"
#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"
#include "tovel_rtc/janus/janus_request.h"

namespace tovel_rtc {

namespace {

// Error code of a gateway that does not know a participant type.
const int kInvalidElement = 430;
// Delay in milliseconds between two checks of MultiReceiveHandler::reAttach().
const int kReAttachMs = 10000;

// A plugin error carries its number in "error_code"; when that member is absent the number is
// taken from "code" instead, so both shapes of error can be compared with kInvalidElement.
int ErrorCode(const Json::Value& data) {
  const Json::Value& code = data.isObject() && data.isMember("error_code") ? data["error_code"] : JanusMember(data, "code");
  return JanusInt(code);
}

// Text of a value the gateway sent for the log: a string as it is, anything else as JSON.
std::string LogText(const Json::Value& v) { return v.isString() ? v.asString() : JanusWriteJson(v); }

bool IsVideoRoom(const Json::Value& data, const char* kind) {
  const Json::Value& v = JanusMember(data, "videoroom");
  return v.isString() && v.asString() == kind;
}

}  // namespace

// Reads the leading decimal digits of a member id and stops at the first other character, so
// "12ab" gives 12. Returns false only on overflow, and then leaves *out untouched.
bool FeedNumber(const std::string& id, int64_t* out) {
  int64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') break;
    // Tests before multiplying, since signed overflow is undefined. With n = 922337203685477580 a
    // next digit 7 passes and gives exactly INT64_MAX, while 8 lowers the limit to
    // 922337203685477579 and is refused.
    if (n > (INT64_MAX - (c - '0')) / 10) {
      LOG(LS_WARNING) << "feed id out of range " << id;
      return false;
    }
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// ===========================================================================
// PublisherReceiveHandler

PublisherReceiveHandler::PublisherReceiveHandler(JanusPluginVideoRoomHandler* owner)
    : JanusPluginHandler(owner ? owner->client() : nullptr, kPluginVideoRoom), owner_(owner) {
  // Room and factory are copied once, so later changes in the owner do not reach this handle.
  // Sharing the owner's factory keeps both connections on the same one.
  if (owner_) {
    room_ = owner_->room();
    factory_ = owner_->factory();
  }
}

// Rebuilds the name at each call because the handle id is empty until the handle has one. The
// returned pointer refers to displayName_ and is good only until the name is next rebuilt;
// snprintf cuts a name that does not fit the buffer.
const char* PublisherReceiveHandler::Name() {
  char buf[260];
  if (!handleId_.empty())
    snprintf(buf, sizeof(buf), "roomRecv(%s %llu/%s,%s)", handleId_.c_str(), static_cast<unsigned long long>(room_),
             member_.id, member_.name);
  else
    snprintf(buf, sizeof(buf), "roomRecv(- %llu/%s,%s)", static_cast<unsigned long long>(room_), member_.id,
             member_.name);
  displayName_ = buf;
  return displayName_.c_str();
}

// An extra handle is named by its handle id, so its stream does not take the name that the
// member's ordinary stream has.
std::string PublisherReceiveHandler::GetStreamName(bool) {
  if (extra_ || !owner_) return handleId_;
  return owner_->MemberStreamName(member_);
}

// Gives the identity under which the owner hears of this handle. An extra handle keeps the
// member's name but puts its handle id in place of the member id, matching GetStreamName().
IdName PublisherReceiveHandler::ReportedIdentity() const {
  IdName who = member_;
  if (extra_) CopyName(who.id, handleId_);
  return who;
}

// The owner gets a pointer to a local copy, which is valid only during the call.
void PublisherReceiveHandler::ReportMemberOpen(int result) {
  if (!owner_) return;
  IdName who = ReportedIdentity();
  owner_->HandleMemberOpen(&who, result);
}

void PublisherReceiveHandler::ReportMemberClose(int result) {
  if (!owner_) return;
  IdName who = ReportedIdentity();
  owner_->HandleMemberClose(&who, result);
}

// Closes the handle and reports the member closed only if its stream had been opened. Clearing
// opened_ first means a repeated Leave() reports nothing more.
void PublisherReceiveHandler::Leave() {
  // Close() may release the last outside reference; this one keeps the object alive for the report
  // that follows.
  rtc::scoped_refptr<PublisherReceiveHandler> hold(this);
  // Read before Close(), so that the teardown cannot change the answer.
  bool wasOpen = opened_ && pc_;
  opened_ = false;
  Close();
  if (wasOpen) ReportMemberClose(0);
}

void PublisherReceiveHandler::OnAttached(int code) {
  if (code != kJanusSuccess) {
    // A failure is reported only while there is no handle id, that is, when the attach never
    // produced a handle.
    if (handleId_.empty() && owner_) ReportMemberOpen(kMemberAttachFailed);
    return;
  }
  LOG(LS_INFO) << Tag() << "OnAttached";
  // Each new attach starts with the "listener" form again, whatever an earlier join fell back to.
  subscriberJoin_ = false;
  Join();
  InitializePeerConnection();
  if (owner_ && owner_->published().data) CreateDataChannel(owner_->ordered());
}

// Sends the subscription in one of two forms, chosen by subscriberJoin_: a "listener" names its
// feed directly, a "subscriber" lists it as the single entry of "streams". OnListenerJoinResult()
// calls this a second time when the first form is refused.
void PublisherReceiveHandler::Join() {
  LOG(LS_INFO) << Tag() << "Join";
  if (!client_) return;
  JanusRequest* req = new JanusRequest(this, "join");
  Json::Value body(Json::objectValue);
  body["room"] = Json::UInt64(room_);
  int64_t feed = 0;
  if (!FeedNumber(member_.id, &feed)) {
    // Never a join for some other feed: the member's id does not name one.
    ReportMemberOpen(2);
    return;
  }
  if (subscriberJoin_) {
    // The current gateway's form of the same subscription.
    body["ptype"] = "subscriber";
    Json::Value stream(Json::objectValue);
    stream["feed"] = Json::Int64(feed);
    body["streams"].append(stream);
  } else {
    body["ptype"] = "listener";
    body["feed"] = Json::Int64(feed);
  }
  // A private id of 0 counts as not having one, so the field is left out.
  if (owner_ && owner_->privateId() != 0) body["private_id"] = Json::UInt(owner_->privateId());
  media_.ToJson(body);
  req->SetBody(body);
  req->SignalDone.connect(this, &PublisherReceiveHandler::OnListenerJoinResult);
  client_->StartRequest(req);
}

void PublisherReceiveHandler::OnListenerJoinResult(int code, const Json::Value& data, JanusRequest*) {
  if (code == kJanusAck) return;
  if (code == kJanusSuccess) {
    if (IsVideoRoom(data, "attached"))
      LOG(LS_INFO) << Tag() << "attached " << LogText(data["id"]) << "/" << LogText(data["display"]);
    return;
  }
  // The fallback runs at most once per attach: subscriberJoin_ is set before the second join, so
  // another 430 falls through to the failure report below.
  if (code == kJanusError && !subscriberJoin_ && ErrorCode(data) == kInvalidElement) {
    LOG(LS_WARNING) << Tag() << "gateway refuses ptype listener, join as subscriber";
    subscriberJoin_ = true;
    // The same refusal can also arrive as an event. This flag lets OnEvent() swallow one such
    // event instead of deleting the connection that the second join needs.
    retryingAsSubscriber_ = true;
    Join();
    return;
  }
  ReportMemberOpen(kMemberJoinFailed);
}

// Acts only on room events that carry an error; the rest is ignored here. An error other than the
// expected refusal ends the peer connection, and OnJsep() makes a new one if an offer still
// follows.
void PublisherReceiveHandler::OnEvent(const Json::Value& data) {
  if (!IsVideoRoom(data, "event")) return;
  if (data["error"].isNull()) return;
  if (retryingAsSubscriber_ && ErrorCode(data) == kInvalidElement) {
    // The refused "listener" join, already answered by the subscriber join.
    retryingAsSubscriber_ = false;
    return;
  }
  LOG(LS_ERROR) << Tag() << "error " << LogText(data["error"]);
  DeletePeerConnection();
}

void PublisherReceiveHandler::OnJsep(const Json::Value& jsep) {
  if (!pc_) InitializePeerConnection();
  if (!CreateAnswer(jsep)) ReportMemberOpen(kMemberAnswerFailed);
}

void PublisherReceiveHandler::OnFailure(const std::string& error) {
  LOG(LS_ERROR) << Tag() << "CreateAnswer Failure " << error;
  ReportMemberOpen(kMemberAnswerFailed);
}

// Builds the "start" request but does not start it, unlike Join(); it is returned to the caller.
// The media flags are sent again, so a Switch() made before the connection existed takes effect
// here.
JanusRequest* PublisherReceiveHandler::SendLocalJsep(webrtc::SessionDescriptionInterface*) {
  if (!client_) return nullptr;
  JanusRequest* req = new JanusRequest(this, "start");
  Json::Value body(Json::objectValue);
  body["room"] = Json::UInt64(room_);
  media_.ToJson(body);
  req->SetBody(body);
  req->SignalDone.connect(this, &PublisherReceiveHandler::OnStartResult);
  return req;
}

void PublisherReceiveHandler::OnStartResult(int code, const Json::Value& data, JanusRequest*) {
  // Success alone is not enough: started_ is set only when the reply has a "started" member.
  if (code == kJanusSuccess && !JanusMember(data, "started").isNull()) {
    LOG(LS_INFO) << Tag() << "started set started to true";
    started_ = true;
  }
}

void PublisherReceiveHandler::OnAddStream(webrtc::MediaStreamInterface* stream) {
  JanusPluginHandler::OnAddStream(stream);
  if (!owner_) return;
  // Set before the report, so a Leave() made from inside the owner's callback already counts the
  // member as open and reports its close.
  opened_ = true;
  ReportMemberOpen(kMemberOk);
  if (owner_->statsInterval() > 0) loadStats(owner_->statsInterval());
}

bool PublisherReceiveHandler::Switch(const MediaFlags* media) {
  if (!media) return false;
  LOG(LS_INFO) << Tag() << "Switch " << media->ToString();
  // Stored before the connection check, so that even when this returns false the new flags go out
  // with the next join or start request.
  media_ = *media;
  if (!pc_ || !client_) {
    LOG(LS_WARNING) << Tag() << "Switch without connection is not support, will try later";
    return false;
  }
  JanusRequest* req = new JanusRequest(this, "configure");
  Json::Value body(Json::objectValue);
  media_.ToJson(body);
  req->SetBody(body);
  req->SignalDone.connect(this, &PublisherReceiveHandler::OnSwitchResult);
  client_->StartRequest(req);
  return true;
}

void PublisherReceiveHandler::OnSwitchResult(int code, const Json::Value&, JanusRequest* req) {
  if (code == kJanusAck) return;
  if (code != kJanusSuccess) {
    LOG(LS_INFO) << Tag() << "switched error " << code;
    if (owner_) owner_->HandleMemberSwitch(&member_, kMemberSwitchFailed);
    return;
  }
  LOG(LS_INFO) << Tag() << "switched return";
  // Takes the flags from the request that was confirmed, not from the latest call, since another
  // Switch() may have changed media_ in the meantime.
  if (req) media_ = MediaFlags::FromJson(req->message["body"]);
  if (owner_) owner_->HandleMemberSwitch(&member_, kMemberOk);
}

void PublisherReceiveHandler::OnStats(const char*, const MemberStats* stats) {
  // A sample still under way when the handle closed is not the member's any more.
  if (owner_ && pc_) owner_->ReportMemberStats(&member_, stats);
}

void PublisherReceiveHandler::OnData(const char* data, int len) {
  if (owner_ && len != 0) owner_->OnData(data, len);
}

// ===========================================================================
// MultiReceiveHandler

MultiReceiveHandler::MultiReceiveHandler(JanusPluginVideoRoomHandler* owner)
    : JanusPluginHandler(owner ? owner->client() : nullptr, kPluginVideoRoom), owner_(owner) {
  if (owner_) factory_ = owner_->factory();
  InitializePeerConnection();
  if (owner_ && owner_->published().data) CreateDataChannel(owner_->ordered());
}

MultiReceiveHandler::~MultiReceiveHandler() {
  // Drops the pending reAttach() timer message, which would otherwise be delivered to a destroyed
  // object.
  if (rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread()) thread->Clear(this);
  ClearRenders();
}

const char* MultiReceiveHandler::Name() {
  char buf[260];
  if (!handleId_.empty())
    snprintf(buf, sizeof(buf), "multiRecv(%s %llu)", handleId_.c_str(),
             static_cast<unsigned long long>(owner_ ? owner_->room() : 0));
  else
    snprintf(buf, sizeof(buf), "mutliRecv");
  displayName_ = buf;
  return displayName_.c_str();
}

// Strips the three-character prefix of a stream label to get the feed id: "abc1234" gives "1234".
// A label of four characters or fewer is returned whole; OnAddStream() ignores labels that short.
std::string MultiReceiveHandler::FeedIdOfStream(const std::string& label) {
  if (label.size() <= 4) return label;
  return label.substr(3);
}

// Brings the shared handle back to a joined state. While the owner has a peer connection, the
// client is connected and no join has succeeded, it either repeats the join on a handle still
// attached or attaches anew, which leads to the join through OnAttached().
void MultiReceiveHandler::reAttach() {
  if (owner_ && owner_->peerConnection() && client_ && client_->IsConnected() && !started_) {
    if (client_->IsAttached(this)) {
      OnAttached(0);
    } else {
      LOG(LS_INFO) << Tag() << "reAttach";
      client_->AttachPlugin(this);
    }
  }
  // Re-checked every 10 s on the signalling thread, even without an owner:
  // the handle may lose its join (hang-up, failed join) at any time.
  if (owner_) {
    // Each call posts one message and OnMessage() calls back here, so a single outside call keeps
    // the cycle going. It ends when Close() clears owner_.
    if (rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread())
      thread->PostDelayed(kReAttachMs, this, 0);
  }
}

void MultiReceiveHandler::OnMessage(rtc::Message*) { reAttach(); }

// Joins without naming any feed. The wanted feeds stay in feeds_ and are added once
// HandleJoinResp() sees the room's "muxed-created".
void MultiReceiveHandler::OnAttached(int code) {
  if (code != kJanusSuccess) {
    LOG(LS_WARNING) << Tag() << "**Attach Error " << code;
    return;
  }
  if (!owner_ || !client_) return;
  LOG(LS_INFO) << Tag() << "Join with " << feeds_.size() << " feeds";
  JanusRequest* req = new JanusRequest(this, "join");
  Json::Value body(Json::objectValue);
  body["room"] = Json::UInt64(owner_->room());
  body["ptype"] = "muxed-listener";
  if (owner_->privateId() != 0) body["private_id"] = Json::UInt(owner_->privateId());
  req->SetBody(body);
  req->SignalDone.connect(this, &MultiReceiveHandler::HandleJoinResp);
  client_->StartRequest(req);
}

void MultiReceiveHandler::HandleJoinResp(int code, const Json::Value& data, JanusRequest*) {
  if (code == kJanusAck) return;
  if (code == kJanusSuccess) {
    if (IsVideoRoom(data, "muxed-created")) {
      LOG(LS_INFO) << Tag() << "HandleJoinResp success with " << feeds_.size() << " feeds";
      // Must be set before AddFeeds(): while it is false that call only queues feeds, and nothing
      // would be sent to the gateway.
      started_ = true;
      if (!feeds_.empty()) AddFeeds(feeds_);
    }
    return;
  }
  LOG(LS_WARNING) << Tag() << "HandleJoinResp error " << code << ", reset started_!";
  started_ = false;
  // The maintained gateway knows no muxed listener; the room then receives its members
  // through single-feed listeners instead of asking again every 10 s.
  if (code == kJanusError && ErrorCode(data) == kInvalidElement && owner_) owner_->OnMuxedRefused();
}

bool MultiReceiveHandler::AddFeed(uint64_t feed, const MediaFlags& media) {
  std::map<uint64_t, MediaFlags> one;
  one[feed] = media;
  return AddFeeds(one);
}

// Before the join succeeds, feeds are only stored in feeds_ and true means queued. Afterwards they
// go out in one "add" request, and feeds_ changes only when HandleAddResp() gets the confirmation.
// An empty map returns false and sends nothing.
bool MultiReceiveHandler::AddFeeds(const std::map<uint64_t, MediaFlags>& feeds) {
  if (feeds.empty()) return false;
  if (started_) {
    if (!client_) return false;
    JanusRequest* req = new JanusRequest(this, "add");
    Json::Value body(Json::objectValue);
    Json::Value list(Json::arrayValue);
    for (auto& [feed, media] : feeds) {
      Json::Value e(Json::objectValue);
      e["feed"] = Json::UInt64(feed);
      media.ToJson(e);
      list.append(e);
    }
    body["listeners"] = list;
    req->SetBody(body);
    req->SignalDone.connect(this, &MultiReceiveHandler::HandleAddResp);
    return client_->StartRequest(req);
  }
  for (auto& [feed, media] : feeds) {
    LOG(LS_INFO) << Tag() << "add Pending Feed " << feed;
    feeds_[feed] = media;
  }
  return true;
}

void MultiReceiveHandler::HandleAddResp(int code, const Json::Value& data, JanusRequest*) {
  const char* tag = "tovel_rtc::MultiReceiveHandler::HandleAddResp: ";
  if (code == kJanusAck) return;
  if (code == kJanusSuccess && IsVideoRoom(data, "muxed-attached")) {
    const Json::Value& list = data["feeds"];
    Json::ArrayIndex n = list.isArray() ? list.size() : 0;
    for (Json::ArrayIndex i = 0; i < n; ++i) {
      const Json::Value& e = list[i];
      const Json::Value& id = JanusMember(e, "id");
      // The type is tested as well because isUInt64() also accepts a real with a whole value, such
      // as 7.0.
      if (id.type() == Json::realValue || !id.isUInt64()) {
        LOG(LS_WARNING) << tag << "skip feed without a usable id " << JanusWriteJson(e);
        continue;
      }
      MediaFlags f;
      // A missing flag counts as on, and a value that is not a boolean counts as off. An entry
      // with id 7 and only "audio": false is stored with audio off, video and data on.
      f.audio = e["audio"].isNull() || (e["audio"].isBool() && e["audio"].asBool());
      f.video = e["video"].isNull() || (e["video"].isBool() && e["video"].asBool());
      f.data = e["data"].isNull() || (e["data"].isBool() && e["data"].asBool());
      feeds_[id.asUInt64()] = f;
    }
    LOG(LS_INFO) << tag << "Add " << n << " feeds, now have " << feeds_.size() << " feeds";
  } else if (code != kJanusSuccess) {
    LOG(LS_WARNING) << tag << "add failed " << code;
  }
}

// Before the join, the flags replace those queued for the feed, or queue the feed if it was not
// there, and go out with the first "add". After it, feeds_ keeps the old flags until
// HandleConfResp() sees success.
bool MultiReceiveHandler::ConfigureFeed(uint64_t feed, const MediaFlags& media) {
  if (!started_) {
    LOG(LS_INFO) << Tag() << "conf Pending Feed " << feed;
    feeds_[feed] = media;
    return true;
  }
  if (!client_) return false;
  JanusRequest* req = new JanusRequest(this, "configure");
  Json::Value body(Json::objectValue);
  media.ToJson(body);
  body["feed"] = Json::UInt64(feed);
  req->SetBody(body);
  req->SignalDone.connect(this, &MultiReceiveHandler::HandleConfResp);
  return client_->StartRequest(req);
}

void MultiReceiveHandler::HandleConfResp(int code, const Json::Value&, JanusRequest* req) {
  if (!req) return;
  // Feed and flags are read from the request that was sent, so overlapping configure requests are
  // each matched to their own feed.
  const Json::Value& body = req->message["body"];
  IdName who;
  const Json::Value& feedValue = body["feed"];
  uint64_t feed = feedValue.isIntegral() ? feedValue.asUInt64() : 0;
  CopyName(who.id, std::to_string(feed));
  if (code == kJanusAck || !owner_) return;
  if (code != kJanusSuccess) {
    owner_->HandleMemberSwitch(&who, kMemberSwitchFailed);
    return;
  }
  owner_->getMember(who.id, &who);
  MediaFlags f = MediaFlags::FromJson(body);
  feeds_[feed] = f;
  LOG(LS_INFO) << "tovel_rtc::MultiReceiveHandler::HandleConfResp: feed " << feed << " config success "
               << f.ToString();
  owner_->HandleMemberSwitch(&who, kMemberOk);
}

// The pointer refers into feeds_ and stays valid until that entry is erased, for instance by
// OnMemberLeave(). Null means the feed is not known.
const MediaFlags* MultiReceiveHandler::FindFeed(uint64_t feed) const {
  auto it = feeds_.find(feed);
  return it == feeds_.end() ? nullptr : &it->second;
}

// No reference is added for the caller; streams_ holds the one that keeps the stream alive, until
// the feed is removed or its stream replaced.
webrtc::MediaStreamInterface* MultiReceiveHandler::FindStream(const std::string& id) {
  // lock_ guards renders_ and streams_. It is recursive, so an owner callback made while it is
  // held can call back into this method or renderCount() on the same thread.
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

size_t MultiReceiveHandler::renderCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return renders_.size();
}

void MultiReceiveHandler::OnJsep(const Json::Value& jsep) {
  // The first usable offer is answered through CreateAnswer(); later ones go to SetRemoteJsep(). A
  // hang-up clears answered_, so the offer after a rejoin is treated as a first one again.
  if (!answered_) {
    // A refused offer leaves the handle waiting for a usable one.
    answered_ = CreateAnswer(jsep);
    if (!answered_) ReportRefusedOffer();
  } else if (!SetRemoteJsep(jsep)) {
    ReportRefusedOffer();
  }
}

// All feeds share one connection, so a refused offer is reported as a failed open for each feed in
// feeds_. The id is filled in before the lookup, so the owner can tell which feed is meant.
void MultiReceiveHandler::ReportRefusedOffer() {
  if (!owner_) return;
  for (const auto& [feed, media] : feeds_) {
    IdName who;
    CopyName(who.id, std::to_string(feed));
    owner_->getMember(who.id, &who);
    owner_->HandleMemberOpen(&who, kMemberAnswerFailed);
  }
}

JanusRequest* MultiReceiveHandler::SendLocalJsep(webrtc::SessionDescriptionInterface*) {
  if (!client_) return nullptr;
  JanusRequest* req = new JanusRequest(this, "start");
  return req;
}

void MultiReceiveHandler::OnAddStream(webrtc::MediaStreamInterface* stream) {
  if (!stream) return;
  std::string label = stream->label();
  LOG(LS_INFO) << Tag() << "OnAddStream " << label;
  if (label.size() <= 4) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Drops the three-character prefix and keeps at most 63 characters of the rest as the key for
  // both maps.
  std::string id = label.substr(3, 63);
  renders_.erase(id);  // a feed's old sink drops its frame before the new one shows
  std::unique_ptr<GlobalRender> render(new GlobalRender());
  IdName who;
  CopyName(who.id, id);
  if (owner_) {
    owner_->getMember(id.c_str(), &who);
    owner_->HandleMemberOpen(&who, kMemberOk);
  }
  OnRenderCreated(render.get());
  webrtc::VideoTrackVector tracks = stream->GetVideoTracks();
  // A stream without video still gets a render, with a null track: RemoveFeedStream() reports a
  // close only for ids found in renders_.
  render->SetTrack(tracks.empty() ? nullptr : tracks[0].get(), owner_ ? owner_->MemberStreamName(who) : id);
  renders_[id] = std::move(render);
  streams_[id] = stream;
}

void MultiReceiveHandler::OnRemoveStream(webrtc::MediaStreamInterface* stream) {
  std::string label = stream ? stream->label() : std::string();
  LOG(LS_INFO) << Tag() << "OnRemoveStream " << label;
  RemoveFeedStream(FeedIdOfStream(label));
}

// Reports the close only when a render exists, so a removed stream followed by OnMemberLeave() is
// reported once. After ClearRenders() there is no render left, and the stream is dropped without a
// report.
void MultiReceiveHandler::RemoveFeedStream(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = renders_.find(id);
  if (it != renders_.end()) {
    if (owner_) {
      IdName who;
      CopyName(who.id, id);
      owner_->getMember(id.c_str(), &who);
      owner_->HandleMemberClose(&who, kMemberOk);
    }
    // Erased by key rather than by the iterator, which stays valid even if the owner's callback
    // has already removed the entry.
    renders_.erase(id);
  }
  streams_.erase(id);
}

void MultiReceiveHandler::OnMemberLeave(const std::string& id) {
  RemoveFeedStream(id);
  // Forgetting the feed here keeps it out of the list that is added again after a rejoin.
  feeds_.erase(strtoull(id.c_str(), nullptr, 10));
  if (stats_) stats_->RemoveStats(id);
  LOG(LS_INFO) << Tag() << "OnMemberLeave, now have " << feeds_.size() << " feeds";
}

void MultiReceiveHandler::ClearRenders() {
  std::map<std::string, std::unique_ptr<GlobalRender>> old;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The renders are moved out under the lock and destroyed after it is released, so their
    // destructors do not run while lock_ is held.
    old.swap(renders_);
  }
  if (!old.empty()) LOG(LS_INFO) << Tag() << "clear " << old.size() << " renders";
  old.clear();
}

// The sinks go first, while the connection that delivers their tracks still exists.
void MultiReceiveHandler::DeletePeerConnection() {
  ClearRenders();
  JanusPluginHandler::DeletePeerConnection();
}

// Clearing started_ lets the next reAttach() check join again. feeds_ is kept on purpose, as it is
// the list HandleJoinResp() adds after that join.
void MultiReceiveHandler::OnHangup(const char* reason) {
  JanusPluginHandler::OnHangup(reason);
  started_ = false;
  answered_ = false;
}

// The hang-up and the detach run while owner_ is still set. Clearing owner_ then stops further
// reports and re-arming of the timer, and the last step removes a check that is already queued.
void MultiReceiveHandler::Close() {
  OnHangup("ByClose");
  if (client_) client_->DetachPlugin(this);
  started_ = false;
  owner_ = nullptr;
  if (rtc::Thread* thread = JanusDevice::GetInstance()->GetSignalingThread()) thread->Clear(this);
}

void MultiReceiveHandler::OnDetached(int code) { LOG(LS_INFO) << Tag() << "OnDetached" << code; }

void MultiReceiveHandler::OnEvent(const Json::Value&) {}

void MultiReceiveHandler::OnStats(const char* label, const MemberStats* stats) {
  if (!label || strcmp(label, "0") == 0 || !owner_) return;
  IdName who;
  // Only a label the owner can resolve to a member is passed on; here the lookup result decides,
  // whereas the open and close reports go out with the bare id.
  if (owner_->getMember(label, &who)) owner_->ReportMemberStats(&who, stats);
}

void MultiReceiveHandler::OnData(const char* data, int len) {
  if (owner_ && len != 0) owner_->OnData(data, len);
}

}  // namespace tovel_rtc
