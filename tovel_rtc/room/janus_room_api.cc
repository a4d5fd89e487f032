/*
 * Puts one room's operations and the process-wide client, settings and log hooks behind a single
 * class. Each room object owns one plugin handler: the constructor sets it up and attaches it to
 * the shared gateway client, the per-room methods pass their arguments on to it, and Close or the
 * destructor lets it go. Once the handler is gone, those methods return a neutral result instead
 * of failing. The static part shares one lazily created client and a mutex-guarded key/value table
 * among all rooms. Destroy tears the client down first, then the media-server connections, then
 * the devices.
 */
#include "tovel_rtc/room/janus_room_api.h"
#include "tovel_rtc/room/zlm_rtc.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "webrtc/base/fileutils.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

#include "tovel_rtc/janus/janus_client2.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/room/janus_plugin_listeners.h"
#include "tovel_rtc/room/janus_plugin_video_room_handler.h"
#include "tovel_rtc/devices/janus_video_capturer.h"

namespace tovel_rtc {

// The most recently constructed room. A newer room takes the place over, and a destructor clears
// it only if it still points at the object being destroyed.
RoomService* RoomService::Current = nullptr;

namespace {

// One client for the whole process, created on demand by GetJanusClient and deleted by Destroy.
// Other code here tests it for null, since a room-independent call can come before the first use
// or after Destroy.
JanusClient2* g_client = nullptr;
// Called by SetConfigArgs after each stored value; null means nobody is told.
ConfigObserver g_configObserver = nullptr;
std::string g_logDir;
// Stays null until SetLogHooks installs it, which makes RotateLogFiles a no-op until then.
void (*g_rotateLogs)() = nullptr;

// The function-local static is built on first use, so the table is ready however early a setting
// is written. Callers must hold g_configMutex for as long as they use the returned reference.
std::map<std::string, std::string>& ConfigArgs() {
  static std::map<std::string, std::string> args;
  return args;
}
// Values are written on the main thread and read by upload workers too.
std::mutex g_configMutex;

const char kName[] = "tovel_rtc::RoomService::";

rtc::Thread* SignalingThread() { return JanusDevice::GetInstance()->GetSignalingThread(); }

}  // namespace

// Creates the client on first call and binds it to the signaling thread. After Destroy has reset
// the pointer, the next call builds a fresh client, so a caller should not keep the old pointer
// across Destroy.
JanusClient2* RoomService::GetJanusClient() {
  if (!g_client) g_client = new JanusClient2(SignalingThread());
  return g_client;
}

// ---------------------------------------------------------------------------
// Construction

RoomService::RoomService(const char* user, int64_t room, bool useId, const char* roomName, int type) {
  LOG(LS_INFO) << kName << "RoomService " << Str(user) << "@" << room << ", use id=" << useId
               << ", roomName=" << Str(roomName);
  JanusClient2* client = GetJanusClient();
  handler_ = new rtc::RefCountedObject<JanusPluginVideoRoomHandler>(client);
  created_ = true;
  // A negative type is replaced by 99 before the conversion to unsigned: -1 gives 99, not
  // 4294967295, while 0 and above pass unchanged. Init and setUseId come before AttachPlugin so
  // that the handler already holds its room and id mode when the attach result reaches it.
  handler_->Init(user, static_cast<uint64_t>(room), roomName, type >= 0 ? static_cast<unsigned>(type) : 99u);
  handler_->setUseId(useId);
  client->AttachPlugin(handler_);
  Current = this;
}

// Unregisters the observer before deleting it, so that closing the handler cannot report to a dead
// object. After an earlier Close the handler is already null, so it is neither touched nor closed
// a second time.
RoomService::~RoomService() {
  LOG(LS_INFO) << kName << "~RoomService";
  if (observer_) {
    if (handler_) handler_->delObserver(observer_);
    delete observer_;
    observer_ = nullptr;
  }
  if (handler_ && created_) handler_->Close();
  handler_ = nullptr;
  if (Current == this) Current = nullptr;
}

// The room takes ownership: the destructor deletes whichever observer is stored at that time.
// Passing null unregisters the stored observer without deleting it, which hands it back to the
// caller. After Close the call changes nothing, and the stored observer is still deleted with the
// room.
void RoomService::SetObserver(IRoomObserver* observer) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_) return;
  if (observer)
    handler_->addObserver(observer);
  else if (observer_)
    handler_->delObserver(observer_);
  observer_ = observer;
}

// Ends the room but keeps this object usable: later calls find no handler and return false, 0 or
// null. It has no thread check because it may run off the signaling thread, in which case the
// client is asked to do the closing there.
void RoomService::Close() {
  LOG(LS_INFO) << kName << "Close";
  if (!handler_) {
    LOG(LS_INFO) << kName << "Close: skip Close without room";
    return;
  }
  // Removed first, so the stored observer gets no events from the closing itself.
  if (observer_) handler_->delObserver(observer_);
  // Moving the reference out empties handler_ before any closing starts, so a call back into this
  // object already sees a closed room. The local reference keeps the handler alive until this
  // method returns.
  rtc::scoped_refptr<JanusPluginVideoRoomHandler> handler = std::move(handler_);
  rtc::Thread* thread = SignalingThread();
  if (thread && !thread->IsCurrent() && g_client) {
    // The client closes the handler on its own thread, holding its own reference.
    g_client->PostCloseHandler(handler.get());
  } else {
    handler->Close();
  }
}

// ---------------------------------------------------------------------------
// Forwarded operations

void RoomService::SetVideParam(int fps, int width, int height) {
  // This check, repeated in most per-room methods, ties them to one thread and is active only in
  // builds with debug checks. Close and SetVolume go without it and look at the signaling thread
  // instead.
  RTC_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << kName << "SetVideParam: " << width << "x" << height << "@" << fps;
  if (handler_) handler_->SetVideoParam(fps, width, height);
}

void RoomService::SetAudioParam(int agc, int aec) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << kName << "SetAudioParam: " << " agc " << agc << ", aec " << aec;
  if (handler_) handler_->SetAudioParam(agc, aec);
}

bool RoomService::Mute(bool mute) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->Mute(mute);
  LOG(LS_INFO) << kName << "Mute: " << mute << " return " << r;
  return r;
}

// Counts as muted when there is no room or no local audio track, not just when the track is
// disabled.
bool RoomService::IsMute() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_) return true;
  webrtc::AudioTrackInterface* track = handler_->localAudioTrack();
  return !track || !track->enabled();
}

bool RoomService::SetMemberStream(const char* id, const MediaFlags* media) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->SetMemberStream(id, media);
  LOG(LS_INFO) << kName << "SetMemberStream: " << Str(id) << " " << (media ? media->ToString() : "") << " return "
               << r;
  return r;
}

bool RoomService::GetMemberStream(const char* id, MediaFlags* out) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ && handler_->GetMemberStream(id, out);
}

// Can be called from any thread while the room stays open: off the signaling thread, the work is
// run there and the caller waits for its result.
bool RoomService::SetVolume(const char* id, float volume) {
  if (!handler_) return false;
  rtc::Thread* thread = SignalingThread();
  if (g_client && thread && !thread->IsCurrent()) {
    JanusPluginVideoRoomHandler* h = handler_.get();
    // Invoke blocks until the lambda has run, so the raw handler pointer stays valid as long as
    // handler_ is not released meanwhile. The id is held in a string of its own for the trip
    // across threads.
    std::string key = Str(id);
    return thread->Invoke<bool>([h, key, volume] { return h->SetVolume(key.c_str(), volume); });
  }
  return handler_->SetVolume(id, volume);
}

bool RoomService::SetVideoDevice(const char* name) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->SetVideoDevice(name);
  LOG(LS_INFO) << kName << "SetVideoDevice: " << Str(name) << " return " << r;
  return r;
}

bool RoomService::SetVideoDevice(int index) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->SetVideoDevice(index);
  LOG(LS_INFO) << kName << "SetVideoDevice: " << index << " return " << r;
  return r;
}

// Separates two empty cases: 0 without a room, -1 with a room that has no capturer. Since 0 is
// also what a closed room returns, it does not prove that a device is in use.
int RoomService::GetVideoDevice() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_) return 0;
  JanusVideoCapturer* capturer = handler_->GetVideoCapturer();
  return capturer ? capturer->GetCaptureIndex() : -1;
}

const char* RoomService::GetVideoDeviceName() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_) return nullptr;
  JanusVideoCapturer* capturer = handler_->GetVideoCapturer();
  // A running capturer knows the device really in use; without one, the name kept by the handler
  // is the answer.
  if (capturer) return capturer->capture_name().c_str();
  return handler_->captureDeviceName().c_str();
}

bool RoomService::SetMemberMedia(const char* id, const MediaFlags* media) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->SetMemberMedia(id, media);
  LOG(LS_INFO) << kName << "SetMemberMedia: " << Str(id) << " " << (media ? media->ToString() : "") << " return "
               << r;
  return r;
}

bool RoomService::GetMemberMedia(const char* id, MediaFlags* out) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ && handler_->GetMemberMedia(id, out);
}

bool RoomService::SubscribeMedia(const char* id, const MediaFlags* media) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->SubscribeMedia(id, media);
  LOG(LS_INFO) << kName << "SubscribeMedia: " << Str(id) << " " << (media ? media->ToString() : "") << " return "
               << r;
  return r;
}

bool RoomService::UnSubscribeMedia(const char* id) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->UnSubscribeMedia(id);
  LOG(LS_INFO) << kName << "UnSubscribeMedia: " << Str(id) << " return " << r;
  return r;
}

bool RoomService::Publish(bool audio, bool video) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->Publish(audio, video);
  LOG(LS_INFO) << kName << "Publish: " << audio << "," << video << " return " << r;
  return r;
}

// Asks the handler for local tracks without going through its Publish. UnPreview is the
// counterpart that removes them.
bool RoomService::Preview(bool audio, bool video) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->CreateLocalTracks(audio, video, true);
  LOG(LS_INFO) << kName << "Preview: " << audio << "," << video << " return " << r;
  return r;
}

bool RoomService::UnPublish() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << kName << "UnPublish";
  if (!handler_) return false;
  handler_->UnPublish();
  // The handler's UnPublish returns nothing, so true means that there was a room to ask, not that
  // the gateway has confirmed.
  return true;
}

bool RoomService::UnPreview() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << kName << "UnPreview";
  return handler_ && handler_->RemoveLocalTracks();
}

bool RoomService::Broadcast(const void* data, int len) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return SendTo("", data, len);
}

bool RoomService::SendTo(const char* id, const void* data, int len) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  // The negative check must precede the cast: a length of -1 would otherwise become 4294967295
  // bytes. Broadcast gets the same protection by calling this method.
  if (!handler_ || len < 0) return false;
  return handler_->SendTo(id, data, static_cast<unsigned>(len));
}

bool RoomService::SetupData(bool enable, bool ordered) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  LOG(LS_INFO) << kName << "SetupData: " << enable << "," << ordered;
  return handler_ && handler_->SetupData(enable, ordered);
}

bool RoomService::Configure(const MediaFlags* media, int bitrate, bool isPublic, const char* record) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->Configure(media, bitrate, isPublic, record);
  LOG(LS_INFO) << kName << "Configure: " << (media ? media->ToString() : "") << " bitrate " << bitrate
               << ", record " << Str(record) << " return " << r;
  return r;
}

bool RoomService::GetMember(const char* id, IdName* out) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ && handler_->getMember(id, out);
}

int RoomService::GetMembers(IdName* out, int max) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ ? handler_->GetMembers(out, max) : 0;
}

// Copies the member record even when it is not filled in yet. The result tells the caller whether
// the id is non-empty, so check it before using the copy.
bool RoomService::GetMyInfo(IdName* out) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_) return false;
  if (out) *out = handler_->me();
  return handler_->me().id[0] != 0;
}

bool RoomService::StartMemberStats(const char* id, int interval) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  bool r = handler_ && handler_->StartMemberStats(id, interval);
  LOG(LS_INFO) << kName << "StartMemberStats: " << Str(id) << "," << interval << " return " << r;
  return r;
}

bool RoomService::StopMemberStats(const char* id) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  // Stopping is a start with interval -1, so it takes the same path through the handler and
  // appears in the log as StartMemberStats.
  return StartMemberStats(id, -1);
}

const MemberStats* RoomService::GetMemberStats(const char* id) {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ ? handler_->GetMemberStats(id) : nullptr;
}

bool RoomService::UpdateICE() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  return handler_ && handler_->UpdateICE(SendIceServers);
}

// Applies the receive servers to the muxed listener. It returns false when the room has none, as
// when members are received through one listener each.
bool RoomService::UpdateRecvICE() {
  RTC_DCHECK_RUN_ON(&thread_checker_);
  if (!handler_ || !handler_->muxed()) return false;
  return handler_->muxed()->UpdateICE(RecvIceServers);
}

// ---------------------------------------------------------------------------
// Process-wide operations

bool RoomService::Connect(const char* host, int port, bool secure) {
  JanusClient2* client = GetJanusClient();
  LOG(LS_INFO) << kName << "Connect: " << Str(host) << "@" << port;
  char url[512];
  snprintf(url, sizeof(url), "http%s://%s:%d/janus", secure ? "s" : "", Str(host).c_str(), port);
  client->Connect(url);
  return true;
}

bool RoomService::ConnectUri(const char* uri) {
  if (!uri || !*uri) return false;
  JanusClient2* client = GetJanusClient();
  LOG(LS_INFO) << kName << "Connect: " << uri;
  client->Connect(uri);
  return true;
}

// Returns true only if there was a live connection to end. Otherwise an existing client is still
// cleared, and the result is false.
bool RoomService::Disconnect() {
  if (g_client && g_client->IsConnected()) {
    g_client->Disconnect();
    LOG(LS_INFO) << kName << "Disconnect: return 1";
    return true;
  }
  if (g_client) g_client->Clear();
  LOG(LS_INFO) << kName << "Disconnect: return 0";
  return false;
}

bool RoomService::IsConnected() { return g_client && g_client->IsConnected(); }

bool RoomService::SetProxy(const char* proxy) {
  JanusClient2* client = GetJanusClient();
  LOG(LS_INFO) << kName << "SetProxy: " << Str(proxy);
  client->SetProxy(proxy ? proxy : "");
  return true;
}

// Fills the receive list, which is separate from the send list and is handed over by
// UpdateRecvICE. The password is deliberately absent from the log line; keep it so here and in
// AddSendIce.
int RoomService::AddRecvIce(const char* url, const char* user, const char* pwd) {
  LOG(LS_INFO) << kName << "AddRecvIce: " << Str(url) << " user " << Str(user);
  return addIceServer(RecvIceServers, url, user, pwd);
}

int RoomService::AddSendIce(const char* url, const char* user, const char* pwd) {
  LOG(LS_INFO) << kName << "AddSendIce: " << Str(url) << " user " << Str(user);
  return addIceServer(SendIceServers, url, user, pwd);
}

int RoomService::ClearRecvIce() {
  LOG(LS_INFO) << kName << "ClearRecvIce";
  return ClearRecvIceServers();
}

int RoomService::ClearSendIce() {
  LOG(LS_INFO) << kName << "ClearSendIce";
  return ClearSendIceServers();
}

// Returns how many settings were dropped. The config observer is not called for them.
int RoomService::ClearConfigArgs() {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(g_configMutex);
    n = static_cast<int>(ConfigArgs().size());
    ConfigArgs().clear();
  }
  LOG(LS_INFO) << "ClearConfigArgs return " << n;
  return n;
}

bool RoomService::SetConfigArgs(const char* key, const char* value) {
  if (!key || !*key) {
    LOG(LS_INFO) << "SetConfigArgs without key, value=" << Str(value);
    return false;
  }
  std::string stored = Str(value);
  {
    // The lock ends with this block, before the observer runs. The mutex is not recursive, so an
    // observer that reads or writes a setting would deadlock if it were still held. The observer
    // receives the local copy, which a concurrent write cannot change.
    std::lock_guard<std::mutex> lock(g_configMutex);
    ConfigArgs()[key] = stored;
  }
  LOG(LS_INFO) << "SetConfigArgs " << key << "=" << stored;
  if (g_configObserver) g_configObserver(key, stored.c_str());
  return true;
}

// The variant for worker threads: the value is copied under the lock, so later writes do not
// affect it. On a missing key it returns false and leaves the output as it was.
bool RoomService::CopyConfigArgs(const char* key, std::string* value) {
  if (!key || !value) return false;
  std::lock_guard<std::mutex> lock(g_configMutex);
  auto it = ConfigArgs().find(key);
  if (it == ConfigArgs().end()) return false;
  *value = it->second;
  return true;
}

// Returns a pointer into the table itself, so it holds only until that key is set again or the
// table is cleared. Use CopyConfigArgs where another thread may write meanwhile.
const char* RoomService::GetConfigArgs(const char* key) {
  if (!key) return nullptr;
  std::lock_guard<std::mutex> lock(g_configMutex);
  auto it = ConfigArgs().find(key);
  if (it == ConfigArgs().end()) {
    LOG(LS_VERBOSE) << "GetConfigArgs no such key " << key;
    return nullptr;
  }
  return it->second.c_str();
}

void RoomService::SetConfgObserver(ConfigObserver observer) {
  LOG(LS_INFO) << "SetConfgObserver " << reinterpret_cast<void*>(observer);
  g_configObserver = observer;
}

// Shuts down what the rooms share, so close the rooms first: they rely on the client deleted here.
void RoomService::Destroy() {
  LOG(LS_INFO) << kName << "Destroy " << 10;
  rtc::Thread* thread = rtc::Thread::Current();
  if (g_client && g_client->IsConnected()) {
    Disconnect();
    int round = 0;
    // Keeps handling this thread's messages while the disconnect completes, for at most 10 rounds
    // of 200 ms, about two seconds. After that it logs a warning and tears down anyway.
    for (; round < 10 && IsConnected(); ++round)
      if (thread) thread->ProcessMessages(200);
    if (IsConnected()) LOG(LS_WARNING) << kName << "Destroy: disconnect client timeout";
  } else if (thread) {
    // With no connection to wait for, one 200 ms turn still lets messages already queued on this
    // thread run before the client is deleted.
    thread->ProcessMessages(200);
  }
  delete g_client;
  g_client = nullptr;
  RtcCloseAll();  // media-server connections go before the devices they use
  JanusDevice::GetInstance()->Shutdown();
}

const char* RoomService::GetLogDir() { return g_logDir.c_str(); }

void RoomService::RotateLogFiles() {
  if (g_rotateLogs) g_rotateLogs();
}

void RoomService::SetLogHooks(const char* logDir, void (*rotate)()) {
  g_logDir = Str(logDir);
  g_rotateLogs = rotate;
}

// The output buffer must hold at least 256 bytes: up to 255 characters plus the terminator. The
// result is the length without the terminator, so the fallback "./" returns 2. A null buffer, a
// longer path or a failed lookup returns 0 and writes nothing.
int RoomService::GetAppPath(char* out) {
  rtc::Pathname app;
  if (!rtc::Filesystem::GetAppPathname(&app)) return 0;
  std::string path = app.folder().empty() ? "./" : app.folder();
  if (!out || path.size() > 255) return 0;
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

int64_t RoomService::GetDiskSpace(const char* path) {
  struct statvfs st;
  if (!path || statvfs(path, &st) != 0) return 0;
  // Uses the blocks open to unprivileged processes, not all free ones. Both factors are widened
  // before multiplying, so the product is computed in 64 bits: 1000 blocks of 4096 bytes give
  // 4096000. A result of 0 can mean a full disk as well as a failed query.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string RoomService::IdNameListToJson(const std::vector<IdName>& list) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json::Value arr(Json::arrayValue);
  for (const IdName& e : list) {
    Json::Value o(Json::objectValue);
    o["id"] = e.id;
    o["name"] = e.name;
    arr.append(o);
  }
  Json::StreamWriterBuilder b;
  // Empty indentation puts the text on a single line, for example [{"id":"7","name":"Ann"}].
  b["indentation"] = "";
  return Json::writeString(b, arr);
}

}  // namespace tovel_rtc
