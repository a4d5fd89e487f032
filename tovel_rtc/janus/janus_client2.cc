/*
 * Keeps one session with a Janus gateway, over HTTP or over a WebSocket, and carries the requests
 * and events of the plugin handlers attached to it. A request is entered in transactions_ under
 * its transaction id and sent by StartRequest; answers from both transports meet in HandleMessage,
 * which finds the request by transaction and the handler by sender. CompleteRequest then runs the
 * request's SignalDone slots, and these move the session and its handlers on. Handlers wait in
 * pending_ until their attach is answered and live in attached_, keyed by handle id, after that. A
 * session must exist before any attach is sent, and on an orderly end the handles are detached
 * before the session is destroyed. Slots may end the session from inside a callback, so the code
 * checks its state again after signalling.
 */
#include "tovel_rtc/janus/janus_client2.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "tovel_rtc/janus/async_http_request.h"
#include "tovel_rtc/janus/log_mask.h"
#include "tovel_rtc/janus/url.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/stringutils.h"
#include "tovel_rtc/janus/websocketclient.h"

namespace tovel_rtc {
namespace {

// Gateway input is never trusted to have the shape we expect (jsoncpp throws when an array
// or string is indexed by name).
const Json::Value& Member(const Json::Value& v, const char* name) { return JanusMember(v, name); }

// The whole text has to be one decimal number that fits 64 bits. "12" gives 12, while "12a" fails
// because parsing stops before the end, and a number too large fails through r.ec. An empty id, as
// before a session exists, is false too.
bool ParseId(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The comparison is case-sensitive, and every other scheme, the empty one included, gets 80.
int DefaultPort(const std::string& scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

// fmt must hold exactly one conversion, and it must take an int. Text longer than 63 characters is
// cut, not overflowed.
std::string FormatReason(const char* fmt, int value) {
  char buf[64];
  snprintf(buf, sizeof(buf), fmt, value);
  return buf;
}

// A request waiting in the Janus thread's queue; deleted with the message when the queue is
// cleared, so a dropped request does not leak.
class RequestData : public rtc::MessageData {
 public:
  explicit RequestData(JanusRequest* r) : request(r) {}
  // Passes ownership to the caller: the message can be deleted afterwards without taking the
  // request along. A second call returns null.
  JanusRequest* Take() { return request.release(); }

 private:
  std::unique_ptr<JanusRequest> request;
};

class HandlerData : public rtc::MessageData {
 public:
  explicit HandlerData(JanusPluginHandlerInterface* h) : handler(h) {}
  JanusHandlerRef handler;
};

}  // namespace

// Without a thread given, the creating thread becomes the Janus thread, to which StartRequest and
// the Post functions bring their work.
JanusClient2::JanusClient2(rtc::Thread* janus_thread)
    : thread_(janus_thread ? janus_thread : rtc::Thread::Current()) {}

// Queued messages are removed first, since one delivered later would call OnMessage on a destroyed
// object. For the same reason the socket's signals are disconnected before Close, which could
// otherwise report its state back into this object.
JanusClient2::~JanusClient2() {
  // Requests still open are abandoned without their signals; handlers are not closed.
  if (thread_) thread_->Clear(this);
  transactions_.clear();
  doomed_.clear();
  // Transfers still out end here, on their own thread; elsewhere they finish unheard.
  std::set<AsyncHttpRequest*> live;
  live.swap(live_http_);
  if (thread_ && thread_->IsCurrent())
    for (AsyncHttpRequest* http : live) http->Abort();
  if (websocket_) {
    websocket_->SignalData.disconnect(this);
    websocket_->SignalState.disconnect(this);
    websocket_->Close();
  }
}

// The outcome depends on what is there already. A live session with the same URL is only checked,
// a live one with another URL is given up and replaced, and a session still being made for the
// same URL is left to finish. In the remaining cases a new session is begun; an empty URL is
// stored and nothing is sent.
void JanusClient2::Connect(const std::string& url_text) {
  std::string url = rtc::string_trim(url_text);
  if (connected_) {
    if (url == url_) {
      // The gateway may have dropped the session without a word: ask before it is used again.
      CheckSession();
      return;
    }
    LOG(LS_INFO) << "disconect old connection " << url_;
    Disconnect();
    // Does not wait for the answers to what Disconnect has just sent. The table is emptied here,
    // so an HTTP answer that still arrives is logged as a transaction without request and changes
    // nothing in the new session.
    Clear();
  } else if (!url.empty() && url == url_ && SessionUnderWay()) {
    // Never two sessions for one caller: the one being made serves this call too.
    LOG(LS_INFO) << "a session with " << url_ << " is being made already";
    return;
  }
  url_ = url;
  LOG(LS_INFO) << "connect with " << url_;
  if (url_.empty()) return;
  // The first letter alone picks the transport: "wss" and "ws" go to the WebSocket, anything else
  // to HTTP. Over HTTP the create request can go at once; over a WebSocket it has to wait until
  // OnSocketState reports the socket open.
  if (url_[0] != 'w' && url_[0] != 'W') {
    transport_ = kTransportHttp;
    CreateSession();
    return;
  }
  transport_ = kTransportWebSocket;
  rtc::scoped_refptr<rtc::WebSocketClient> ws(new rtc::WebSocketClient(thread_));
  // The old socket is silenced before it is closed, so that its closing is not taken for the end
  // of the new connection.
  if (websocket_) {
    websocket_->SignalData.disconnect(this);
    websocket_->SignalState.disconnect(this);
    websocket_->Close();
  }
  websocket_ = ws;
  // Connected before Open, so that no state change reported during the opening is missed.
  ws->SignalData.connect(this, &JanusClient2::OnSocketMessage);
  ws->SignalState.connect(this, &JanusClient2::OnSocketState);
  ws->Open(url_.c_str());
}

// A session in the making has two phases. While the socket is still connecting there is no create
// request yet, so the socket's state has to tell; after that, and over HTTP from the start, the
// create request in transactions_ does.
bool JanusClient2::SessionUnderWay() const {
  if (connected_) return false;
  if (transport_ == kTransportWebSocket && websocket_ && websocket_->state() == rtc::WebSocketClient::kConnecting)
    return true;
  for (const auto& [transaction, request] : transactions_)
    if (request->type == kJanusCreate) return true;
  return false;
}

// Sends a keepalive whose answer shows whether the gateway still knows the session. session_check_
// keeps the transaction id after the answer, so the test for a check still out is whether
// transactions_ holds it. If the answer is kJanusSessionLost, HandleMessage recognises the id and
// has LoseSession make a new session.
void JanusClient2::CheckSession() {
  auto out = transactions_.find(session_check_);
  if (out != transactions_.end()) return;  // one check at a time
  JanusRequest* r = new JanusRequest(kJanusKeepAlive);
  session_check_ = r->transaction;
  LOG(LS_INFO) << "Connect again: checking session " << session_id_;
  StartRequest(r);
}

void JanusClient2::Disconnect() {
  LOG(LS_INFO) << "Disconnect";
  DestroySession();
}

void JanusClient2::CreateSession() {
  if (connected_) {
    LOG(LS_WARNING) << "already connect, call DestroySession first";
    return;
  }
  JanusRequest* r = new JanusRequest(kJanusCreate);
  r->SignalDone.connect(this, &JanusClient2::HandleCreateResp);
  StartRequest(r);
}

// connected_ and session_id_ are set before SignalConnect, so a slot can already send requests or
// attach handlers. Any final answer without a usable id ends in SignalDisConnect.
void JanusClient2::HandleCreateResp(int result, const Json::Value& data, JanusRequest*) {
  if (result == kJanusAck) return;
  std::string id;
  if (result == kJanusSuccess && JanusIdText(Member(data, "id"), &id)) {
    session_id_ = id;
    connected_ = true;
    SignalConnect(session_id_);
    if (!connected_ || session_id_ != id) return;  // a slot ended the session already
    if (!pending_.empty()) {
      LOG(LS_INFO) << "Attach " << pending_.size() << " PendingPlugins";
      // The handlers stay in pending_ while their attach is out; HandleAttachResp takes each one
      // from there when the answer comes. The loop runs over a copy, so changes to pending_ cannot
      // disturb it.
      std::vector<JanusHandlerRef> copy(pending_.begin(), pending_.end());
      for (auto& h : copy) SendAttach(h.get());
    }
    // Over HTTP the gateway can deliver events only as answers to a poll, so one is started here.
    // A WebSocket brings events by itself and needs only the regular keepalive to stop the session
    // from timing out.
    if (transport_ == kTransportHttp)
      LongPoll();
    else
      ScheduleKeepAlive();
    return;
  }
  const Json::Value& code = Member(data, "code");
  // The gateway's own error code is preferred; without an integer code the local result stands in
  // for it.
  int reason = code.isInt() ? code.asInt() : result;
  LOG(LS_WARNING) << "create error " << JanusWriteJson(data);
  SignalDisConnect(reason);
}

// Begins the end of the session and returns before it is over: the session is cleared when
// HandleDestroyResp gets its answer. With three handles attached and one of them already being
// detached, two detach requests are sent, and the second of their final answers triggers
// SendDestroy.
void JanusClient2::DestroySession() {
  if (session_id_.empty()) {
    LOG(LS_WARNING) << "Destroy without session id, skip it";
    return;
  }
  if (destroying_) {
    LOG(LS_INFO) << "Destroy already under way";
    return;
  }
  // Stays set until ClearSession resets it. Meanwhile a second DestroySession does nothing, and
  // DetachPlugin only forgets an attached handler instead of sending a detach of its own.
  destroying_ = true;
  // The handles go first, each with its own detach; the session is destroyed once they are
  // answered, so that nothing reaches the gateway for a session it no longer has.
  if (!attached_.empty()) LOG(LS_INFO) << "Destroy with " << attached_.size() << " plugins";
  std::vector<JanusHandlerRef> handlers;
  for (auto& [id, handler] : attached_) {
    bool detaching = false;  // a handle already on its way out is not detached twice
    for (auto& [transaction, request] : transactions_)
      detaching |= request->type == kJanusDetach && request->handle_id == id;
    if (!detaching) handlers.push_back(handler);
  }
  for (auto& handler : handlers) {
    JanusRequest* r = new JanusRequest(kJanusDetach, handler.get());
    const std::string transaction = r->transaction;  // a refused request is deleted
    // Entered before the request is sent, so that HandleDetachResp recognises the answer as part
    // of the closing whenever it comes. A refused request will never be answered and is taken out
    // again, or the destroy would wait for it forever.
    closing_detaches_.insert(transaction);
    r->SignalDone.connect(this, &JanusClient2::HandleDetachResp);
    if (!StartRequest(r)) closing_detaches_.erase(transaction);
  }
  // With no handle to wait for, the destroy goes out at once; otherwise HandleDetachResp sends it
  // after the last answer.
  if (closing_detaches_.empty()) SendDestroy();
}

// besides is the request being answered at the moment. It is left out so that a destroy does not
// count itself as the one under way.
bool JanusClient2::DestroyInFlight(const JanusRequest* besides) const {
  for (const auto& [transaction, request] : transactions_)
    if (request->type == kJanusDestroy && request.get() != besides) return true;
  return false;
}

void JanusClient2::SendDestroy() {
  JanusRequest* r = new JanusRequest(kJanusDestroy);
  // Records which session this destroy was meant for. HandleDestroyResp reads it back and ignores
  // the answer if session_id_ has changed since.
  r->message["body"]["session"] = session_id_;
  r->SignalDone.connect(this, &JanusClient2::HandleDestroyResp);
  StartRequest(r);
}

// Any final answer ends the session, an error or a failed transfer included: the caller asked for
// the end and gets it with reason 0. Clear runs before the signal, so a slot finds no session left
// and may call Connect right away.
void JanusClient2::HandleDestroyResp(int result, const Json::Value&, JanusRequest* request) {
  if (result == kJanusAck) return;
  const Json::Value& session = Member(Member(request->message, "body"), "session");
  if (!session_id_.empty() && session.isString() && session.asString() == session_id_) {
    Clear();
    SignalDisConnect(0);
  }
}

void JanusClient2::Clear() { ClearSession(false); }

// Brings the client back to the state before Connect, except for url_, the proxy and, with
// keep_pending, the waiting handlers. No SignalDisConnect is raised here; callers that want one
// raise it themselves.
void JanusClient2::ClearSession(bool keep_pending) {
  // Handlers closed below find the session gone and send nothing.
  destroying_ = true;
  if (!attached_.empty()) {
    LOG(LS_INFO) << "clear " << attached_.size() << " attached plugins";
    // A copy, because a handler that calls DetachPlugin while closing erases its entry from
    // attached_, which would invalidate the iterator of this loop.
    auto copy = attached_;
    for (auto& [id, handler] : copy) handler->Close();
    attached_.clear();
  }
  detaching_.clear();
  if (!pending_.empty() && !keep_pending) {
    LOG(LS_INFO) << "clear " << pending_.size() << " pending plugins";
    pending_.clear();
  }
  // Removes all messages posted to this object: the keepalive timer, the next long poll, requests
  // not yet started and posted disconnects. None of them can then act on a later session.
  if (thread_) thread_->Clear(this);
  size_t count = transactions_.size();
  for (auto& [id, request] : transactions_) {
    LOG(LS_INFO) << "clear Request " << request->Describe();
    // A request may be inside its own SignalDone right now: delete it once that returns.
    if (dispatch_depth_ > 0) doomed_.push_back(std::move(request));
  }
  transactions_.clear();
  if (count) LOG(LS_INFO) << "Clear " << count << " Requests";
  long_poll_failures_ = 0;
  session_id_.clear();
  connected_ = false;
  destroying_ = false;
  closing_detaches_.clear();
  if (websocket_) {
    websocket_->SignalData.disconnect(this);
    websocket_->SignalState.disconnect(this);
    websocket_->Close();
    websocket_ = nullptr;
  }
}

// Handles a session the gateway has dropped: clears it, tells the owner, then connects again if
// handlers are waiting or a Connect asked for it. Whether the check was out must be read before
// ClearSession, which empties transactions_.
void JanusClient2::LoseSession(int reason, bool renew) {
  // Nothing more goes to a session the gateway no longer knows: its handles are closed with
  // it (closing sends no "detach"). Handlers that were only waiting for their attach never
  // belonged to it: they go on in a new session, as does a Connect that found it lost. A
  // gateway that loses every new session at once is not asked for more than a few.
  // A check a Connect sent is answered for the session already gone.
  renew = renew || transactions_.count(session_check_) > 0;
  const bool keep = renewals_ < kMaxSessionRenewals;
  if (!keep) LOG(LS_WARNING) << "session lost " << renewals_ << " times in a row: no new session";
  ClearSession(keep);
  SignalDisConnect(reason);
  // A slot may have connected again, or closed the waiting handlers.
  if (!keep || connected_ || SessionUnderWay() || url_.empty() || (pending_.empty() && !renew)) return;
  // HandleAttachResp sets this back to 0 when an attach succeeds, so only losses with no
  // successful attach between them add up to the limit.
  ++renewals_;
  LOG(LS_INFO) << "new session for " << pending_.size() << " waiting plugins";
  const std::string url = url_;
  Connect(url);
}

// Null and an empty string both clear the proxy. The change affects HTTP requests built from now
// on; the WebSocket is opened with url_ itself and does not pass through BuildUrl.
void JanusClient2::SetProxy(const char* host) {
  if (host && *host) {
    LOG(LS_INFO) << "set proxy " << proxy_ << "->" << host;
    proxy_ = host;
  } else {
    LOG(LS_INFO) << "clear proxy " << proxy_;
    proxy_.clear();
  }
}

// Empty for a WebSocket URL, as only http and https are answered.
std::string JanusClient2::GetHost() const {
  ParsedUrl u = ParseUrl(url_);
  if (u.scheme == "http" || u.scheme == "https") return u.host;
  return "";
}

std::list<JanusHandlerRef>::iterator JanusClient2::FindPending(JanusPluginHandlerInterface* handler) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->get() == handler) return it;
  return pending_.end();
}

// True means that the handler was accepted, not that it is attached: the outcome comes through its
// OnAttached. Before the session exists the handler just waits in pending_, and HandleCreateResp
// sends its attach later. A handler already waiting or attached is refused, so it cannot receive
// two handles.
bool JanusClient2::AttachPlugin(JanusPluginHandlerInterface* handler) {
  if (!handler) {
    LOG(LS_INFO) << "AttachPlugin args error";
    return false;
  }
  if (FindPending(handler) != pending_.end()) {
    LOG(LS_WARNING) << handler << " " << handler->Name() << " attach twice";
    return false;
  }
  std::string id = handler->GetHandleId();
  if (!id.empty() && attached_.count(id)) {
    LOG(LS_WARNING) << handler << " " << handler->Name() << " already attached";
    return false;
  }
  pending_.push_back(JanusHandlerRef(handler));
  if (connected_)
    SendAttach(handler);
  else
    LOG(LS_INFO) << "addPending plugin " << handler->Name() << "@" << handler;
  return true;
}

void JanusClient2::SendAttach(JanusPluginHandlerInterface* handler) {
  JanusRequest* r = new JanusRequest(kJanusAttach);
  LOG(LS_INFO) << "AttachPlugin " << handler->Name() << "@" << handler;
  r->message["plugin"] = JanusPluginName(handler->GetPluginType());
  // A plain pointer that may outlive its handler. HandleAttachResp therefore only compares it with
  // the entries of pending_ and calls the handler through the reference found there.
  r->attach_handler = handler;
  r->SignalDone.connect(this, &JanusClient2::HandleAttachResp);
  StartRequest(r);
}

void JanusClient2::HandleAttachResp(int result, const Json::Value& data, JanusRequest* request) {
  JanusPluginHandlerInterface* target = request->attach_handler;
  if (!target) {
    LOG(LS_WARNING) << " attached without handler";
    return;
  }
  if (result == kJanusAck) return;
  JanusHandlerRef handler;
  bool was_pending = false;
  auto it = FindPending(target);
  if (it != pending_.end()) {
    handler = *it;
    pending_.erase(it);
    was_pending = true;
  }
  if (result == kJanusSuccess) {
    std::string id;
    if (JanusIdText(Member(data, "id"), &id)) {
      if (was_pending) {
        renewals_ = 0;
        // The id and the table entry come before OnAttached, so that the handler can send requests
        // from that call and be found when their events arrive.
        handler->SetHandleId(id);
        attached_[id] = handler;
        handler->OnAttached(0);
      } else {
        // Detached while the attach was under way: the gateway's handle must not linger.
        LOG(LS_WARNING) << " handler has detached, try send detach to server with id " << id;
        // Sent without a slot or a handler: nobody waits for the answer, and only the gateway's
        // side has to be released.
        JanusRequest* detach = new JanusRequest(kJanusDetach);
        detach->handle_id = id;
        StartRequest(detach);
      }
      return;
    }
    LOG(LS_WARNING) << " attached response without id";
    if (was_pending) handler->OnAttached(-1);
    return;
  }
  // Only a handler still waiting may be told: one that was withdrawn may be gone.
  if (was_pending) handler->OnAttached(result);
}

// A handler still waiting is simply withdrawn. If its attach is already out, HandleAttachResp will
// not find it in pending_ and releases the new handle itself. For an attached handler the detach
// is sent and OnDetached follows with the answer, so true does not mean that the handle is gone
// yet.
bool JanusClient2::DetachPlugin(JanusPluginHandlerInterface* handler) {
  if (!handler) return false;
  auto it = FindPending(handler);
  if (it != pending_.end()) {
    LOG(LS_INFO) << "detach pending plugin " << handler->Name();
    pending_.erase(it);
    return true;
  }
  std::string id = handler->GetHandleId();
  if (id.empty()) {
    LOG(LS_WARNING) << handler->Name() << " without id can't datach";
    return false;
  }
  if (session_id_.empty() || destroying_) {
    // The session is gone or going, and its handles with it: nothing to send.
    LOG(LS_INFO) << "detach " << handler->Name() << " with its session";
    attached_.erase(id);
    return true;
  }
  if (!attached_.count(id)) LOG(LS_WARNING) << " plugin " << handler->Name() << " not attached";
  // From here on HandleMessage drops the events of this handle, even though the handler stays in
  // attached_ until the answer arrives.
  detaching_.insert(id);
  JanusRequest* r = new JanusRequest(kJanusDetach, handler);
  r->SignalDone.connect(this, &JanusClient2::HandleDetachResp);
  StartRequest(r);
  return true;
}

void JanusClient2::HandleDetachResp(int result, const Json::Value&, JanusRequest* request) {
  if (result == kJanusAck) return;
  // Detaches sent by DestroySession are only counted off here, whatever their result, so one that
  // fails cannot hold up the destroy.
  if (closing_detaches_.erase(request->transaction)) {
    // The session's end: the handlers are closed when the session is cleared.
    if (closing_detaches_.empty() && destroying_ && !session_id_.empty()) SendDestroy();
    return;
  }
  auto it = attached_.find(request->handle_id);
  if (result == kJanusSuccess) {
    if (it == attached_.end()) {
      LOG(LS_WARNING) << request->handle_id << " no attached";
      return;
    }
    // This reference is taken before the entry is erased, so the handler is still held when
    // OnDetached runs.
    JanusHandlerRef handler = it->second;
    attached_.erase(it);
    detaching_.erase(request->handle_id);
    handler->OnDetached(0);
    return;
  }
  if (it != attached_.end()) {
    JanusHandlerRef handler = it->second;
    handler->OnDetached(result);
  }
}

bool JanusClient2::IsPending(JanusPluginHandlerInterface* handler) const {
  for (const JanusHandlerRef& h : pending_)
    if (h.get() == handler) return true;
  return false;
}

bool JanusClient2::IsAttached(JanusPluginHandlerInterface* handler) const {
  if (!handler) return false;
  std::string id = handler->GetHandleId();
  return !id.empty() && attached_.count(id) > 0;
}

JanusHandlerRef JanusClient2::FindPluginHandler(const std::string& handle_id) const {
  auto it = attached_.find(handle_id);
  return it == attached_.end() ? JanusHandlerRef() : it->second;
}

// Takes ownership of the request whatever the outcome. After false it has been deleted and must
// not be touched. On another thread true only means that the request was queued; OnMessage calls
// this again on the Janus thread, where the table is changed and the request is sent.
bool JanusClient2::StartRequest(JanusRequest* request) {
  if (!request) {
    LOG(LS_WARNING) << "** StartRequest args error";
    return false;
  }
  if (request->transaction.empty()) {
    LOG(LS_WARNING) << "** StartRequest without id";
    delete request;
    return false;
  }
  if (!thread_->IsCurrent()) {
    thread_->Post(this, MSG_START_REQUEST, new RequestData(request));
    return true;
  }
  LOG_V(request->type == kJanusTrickle ? rtc::LS_VERBOSE : rtc::LS_INFO) << "StartRequest " << request->Describe();
  auto existing = transactions_.find(request->transaction);
  if (existing == transactions_.end()) {
    transactions_.emplace(request->transaction, std::unique_ptr<JanusRequest>(request));
  } else if (existing->second.get() != request) {
    // Never two requests under one transaction: the newer one could not be told apart.
    LOG(LS_WARNING) << "** StartRequest duplicate transaction " << request->transaction;
    delete request;
    return false;
  }  // else a retransmission of a pending request
  // Written on each sending, a retransmission included, so the message always agrees with the
  // request's transaction and type.
  request->message["transaction"] = request->transaction;
  request->message["janus"] = JanusRequestVerb(request->type);
  if (transport_ == kTransportHttp)
    SendHttp(request);
  else
    SendWebSocket(request);
  return true;
}

// No slot is connected, as nobody waits for the result; the gateway's ack removes the request from
// the table.
void JanusClient2::Trickle(JanusPluginHandlerInterface* handler, const Json::Value& candidate) {
  JanusRequest* r = new JanusRequest(kJanusTrickle, handler);
  r->message["candidate"] = candidate;
  StartRequest(r);
}

// Without a proxy this is the URL with the path appended. With proxy "relay", host "gw" on port
// 8089, base path "/janus" and path "/12", the result is relay:8089/gw/janus/12 under the same
// scheme. The port is left out when it is the scheme's default.
std::string JanusClient2::BuildUrl(const std::string& path) const {
  if (proxy_.empty()) return url_ + path;
  // The relay finds the gateway's host in the first path segment.
  ParsedUrl u = ParseUrl(url_);
  std::string out = (u.scheme.empty() ? std::string("http") : u.scheme) + "://" + proxy_;
  if (u.port && u.port != DefaultPort(u.scheme)) out += ":" + std::to_string(u.port);
  out += "/" + u.host + u.path + path;
  return out;
}

void JanusClient2::SendHttp(JanusRequest* request) {
  std::string path;
  // The URL path addresses the target: no session for a create, the session alone for its own
  // requests, session and handle for a plugin's.
  if (!session_id_.empty()) {
    path = "/" + session_id_;
    if (!request->handle_id.empty()) path += "/" + request->handle_id;
  }
  ParsedUrl u = ParseUrl(BuildUrl(path));
  MyHttpRequest* http = new MyHttpRequest(request);
  http->SignalWorkDone.connect(this, &JanusClient2::OnTransactionDone);
  http->set_method("POST");
  http->set_host(u.host);
  http->set_port(u.port ? u.port : DefaultPort(u.scheme));
  http->set_secure(u.scheme == "https");
  http->set_path(u.path.empty() ? "/" : u.path);
  http->set_timeout(request_timeout_ms_);
  http->set_request_retries(3);
  std::string body = JanusWriteJson(request->message);
  http->set_body(body, "text/json");
  LOG(LS_INFO) << "> " << u.path << "\n" << MaskLogSecrets(body);
  // Entered before Start, so that the destructor can abort the transfer at any time. The set holds
  // no reference: after Release only the one taken by Start keeps the request alive, and the
  // completion slots erase the pointer first of all.
  live_http_.insert(http);
  http->Start();
  http->Release();
}

// A socket has no path to address the target, so the ids go into the message, as numbers: the
// session id text "12" becomes 12. Before a session exists neither is added, and a handle id goes
// only along with a session id.
void JanusClient2::SendWebSocket(JanusRequest* request) {
  uint64_t id = 0;
  if (ParseId(session_id_, &id)) {
    request->message["session_id"] = Json::UInt64(id);
    if (ParseId(request->handle_id, &id)) request->message["handle_id"] = Json::UInt64(id);
  }
  if (!websocket_) return;
  std::string text = JanusWriteJson(request->message);
  // The gateway reads whatever follows the object in a WebSocket message as a further
  // request: the line feed alone would be answered with error 454 and the request lost.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  LOG(LS_INFO) << "> " << MaskLogSecrets(text);
  websocket_->SendText(text);
}

// An ack leaves the request in the table, as its real answer is still to come. dispatch_depth_ is
// above 0 while slots run, so a Clear called from one of them moves requests to doomed_ instead of
// deleting the one whose signal is still being raised. FlushDoomed deletes them once the outermost
// call has returned.
void JanusClient2::CompleteRequest(int result, const Json::Value& data, JanusRequest* request) {
  // A final answer takes the request out of the table before its slots run; it dies after them.
  std::unique_ptr<JanusRequest> finished;
  auto it = transactions_.find(request->transaction);
  if (result != kJanusAck && it != transactions_.end() && it->second.get() == request) {
    finished = std::move(it->second);
    transactions_.erase(it);
  }
  ++dispatch_depth_;
  request->SignalDone(result, data, request);
  --dispatch_depth_;
  finished.reset();
  FlushDoomed();
}

void JanusClient2::FlushDoomed() {
  if (dispatch_depth_ > 0) return;
  std::vector<std::unique_ptr<JanusRequest>> doomed;
  // After the swap doomed_ is already empty when the requests are destroyed with the local vector
  // at the end of this function.
  doomed.swap(doomed_);
}

void JanusClient2::OnTransactionDone(AsyncHttpRequest* http) {
  live_http_.erase(http);
  MyHttpRequest* my = static_cast<MyHttpRequest*>(http);
  auto it = transactions_.find(my->id);
  if (it == transactions_.end()) {
    LOG(LS_WARNING) << "transaction without request " << my->id;
    return;
  }
  JanusRequest* request = it->second.get();
  Json::Value resp;
  bool ok = ParseJsonResponse(http, &resp);
  // Three failures are told apart. A libcurl error gives "net error" with its number; a 2xx status
  // without a usable body gives a parse error; any other status, such as 502, gives "http error
  // 502". The slots get them in the same form as a gateway error, with a code and a reason.
  if (!ok || !resp.isObject() || !resp.isMember("janus")) {
    Json::Value err(Json::objectValue);
    int result;
    if (http->error() != 0) {
      err["code"] = kJanusNetError;
      err["reason"] = FormatReason("net error %d", http->error());
      result = kJanusNetError;
      LOG(LS_WARNING) << "Request " << request->Describe() << " " << err["reason"].asString();
    } else if (http->status() >= 200 && http->status() < 300) {
      err["code"] = kJanusParseError;
      err["reason"] = "parse error";
      result = kJanusParseError;
      LOG(LS_WARNING) << "Request " << request->Describe() << "parse error";
    } else {
      err["code"] = kJanusNetError;
      err["reason"] = FormatReason("http error %d", http->status());
      result = kJanusNetError;
      LOG(LS_WARNING) << "Request " << request->Describe() << " " << err["reason"].asString();
    }
    CompleteRequest(result, err, request);
    return;
  }
  const Json::Value& janus = Member(resp, "janus");
  const Json::Value& code = Member(Member(resp, "error"), "code");
  // Codes 454 to 456 are answered by sending the same request again while retries is below 3.
  // StartRequest finds this very pointer in the table and takes it for a retransmission, not a
  // duplicate.
  if (janus.isString() && janus.asString() == "error" && request->retries < 3 && code.isInt() &&
      code.asInt() >= 454 && code.asInt() <= 456) {
    LOG(LS_INFO) << "retrans req" << request->Describe() << " for error " << MaskLogSecrets(JanusWriteJson(resp));
    ++request->retries;
    StartRequest(request);
    return;
  }
  HandleMessage(resp);
}

// Handles one message from either transport. Sender and transaction are looked up independently,
// because a message may concern a handler, a request, both or neither; an event can finish a
// request and still go to its handler.
void JanusClient2::HandleMessage(const Json::Value& message) {
  if (!message.isObject()) {
    LOG(LS_WARNING) << " unknown action resp " << MaskLogSecrets(JanusWriteJson(message));
    return;
  }
  JanusHandlerRef handler;
  const Json::Value& sender = Member(message, "sender");
  std::string sender_text;
  if (!sender.isNull()) {
    if (JanusIdText(sender, &sender_text)) handler = FindPluginHandler(sender_text);
    if (!handler) LOG(LS_WARNING) << ": *** unable to FindPluginHandler with " << JanusWriteJson(sender);
    // Dropping the handler here stops every event meant for it, but the request is still looked up
    // below, so the answer to the detach itself gets through.
    if (handler && detaching_.count(sender_text)) {
      LOG(LS_INFO) << sender_text << " is being detached: its events are dropped";
      handler = JanusHandlerRef();
    }
  }
  JanusRequest* request = nullptr;
  const Json::Value& transaction = Member(message, "transaction");
  std::string transaction_text = transaction.isString() ? transaction.asString() : "";
  if (!transaction.isNull()) {
    auto it = transactions_.find(transaction_text);
    if (it != transactions_.end())
      request = it->second.get();
    else
      LOG(LS_WARNING) << "unable to find req " << JanusWriteJson(transaction);
  }
  const Json::Value& janus = Member(message, "janus");
  int verb = JanusResponseIndex(janus.isString() ? janus.asString() : JanusWriteJson(janus));
  switch (verb) {
    case kRespSuccess: {
      if (!request) break;
      LOG(LS_INFO) << "request " << request->Describe() << " " << janus.asString();
      int result = kJanusSuccess;
      Json::Value data = Member(message, "data");
      // A plugin that answers at once puts its result in plugindata instead of data. The gateway
      // calls that a success even when the plugin refused, so an "error" member inside turns the
      // result into kJanusError.
      if (!message.isMember("data") && Member(message, "plugindata").isObject()) {
        data = Member(Member(message, "plugindata"), "data");
        result = data.isObject() && data.isMember("error") ? kJanusError : kJanusSuccess;
      }
      CompleteRequest(result, data, request);
      break;
    }
    case kRespError: {
      const Json::Value& error = Member(message, "error");
      const Json::Value& code = Member(error, "code");
      std::string session;
      // Kept alive here when the lost session takes it out of the table.
      std::unique_ptr<JanusRequest> held;
      bool retried = false;
      // The gateway sends session_id as a number; a string is accepted as well.
      const bool lost = code.isInt() && code.asInt() == kJanusSessionLost &&
                        JanusIdText(Member(message, "session_id"), &session) && !session_id_.empty() &&
                        session == session_id_;
      if (lost && DestroyInFlight(request)) {
        // Our own "destroy" reached the gateway before this request: its answer ends the
        // session with reason 0, as the caller asked.
        LOG(LS_INFO) << "458 on session " << session_id_ << " while it is being destroyed";
      } else if (lost) {
        LOG(LS_WARNING) << "*** got " << kJanusSessionLost << " on session " << session_id_;
        // Worked out before the request leaves the table below: LoseSession looks for the check in
        // transactions_ and would no longer find it there.
        const bool renew = request && request->transaction == session_check_;
        // This request hears of its failure below; the session's other requests go with it.
        if (request) {
          auto it = transactions_.find(transaction_text);
          if (it != transactions_.end() && it->second.get() == request) {
            held = std::move(it->second);
            transactions_.erase(it);
          }
        }
        ++dispatch_depth_;
        LoseSession(kJanusSessionLost, renew);
        --dispatch_depth_;
        FlushDoomed();
        // An attach whose handler still waits goes again in the new session.
        retried = request && request->type == kJanusAttach && IsPending(request->attach_handler);
      }
      // The new session sends an attach of its own for the handler. Completing this one as failed
      // would make HandleAttachResp take the handler out of pending_ and report an error to it.
      if (retried) {
        LOG(LS_INFO) << "request " << request->Describe() << " goes again in the next session";
      } else if (request) {
        LOG(LS_WARNING) << "request " << request->Describe() << " error " << JanusWriteJson(error);
        CompleteRequest(kJanusError, error, request);
      } else {
        LOG(LS_WARNING) << " recv error " << MaskLogSecrets(JanusWriteJson(message));
      }
      break;
    }
    case kRespEvent: {
      const Json::Value& plugin_data = Member(Member(message, "plugindata"), "data");
      if (request)
        LOG(LS_INFO) << request->Describe() << " recv event " << JanusWriteJson(plugin_data);
      else
        LOG(LS_INFO) << sender_text << "/" << transaction_text << " recv event " << JanusWriteJson(plugin_data);
      if (request && !plugin_data.isNull()) {
        if (plugin_data.isObject() && plugin_data.isMember("error")) {
          LOG(LS_WARNING) << "request " << request->Describe() << " error ";
          CompleteRequest(kJanusError, plugin_data, request);
        } else {
          CompleteRequest(kJanusSuccess, plugin_data, request);
        }
      }
      if (handler) {
        // The plugin's data goes first and the jsep second, so a handler knows what an offer or
        // answer belongs to before it gets it.
        if (!plugin_data.isNull()) handler->OnEvent(plugin_data);
        if (message.isMember("jsep")) handler->OnJsep(message["jsep"]);
      }
      break;
    }
    case kRespAck: {
      if (!request) break;
      // Trickle and keepalive get nothing after the ack; other requests stay in the table for
      // their event. Read before CompleteRequest, because a slot may clear the session and the
      // request with it. The test below then only compares the address and does not read the
      // request.
      bool finishes = request->type == kJanusTrickle || request->type == kJanusKeepAlive;
      LOG_V(finishes ? rtc::LS_VERBOSE : rtc::LS_INFO) << "AckRequest " << request->Describe();
      CompleteRequest(kJanusAck, message, request);
      // The ack finishes a trickle or keepalive, unless a slot already cleared it.
      auto it = transactions_.find(transaction_text);
      if (finishes && it != transactions_.end() && it->second.get() == request) transactions_.erase(it);
      break;
    }
    case kRespWebrtcUp:
      if (handler) handler->SetWebrtcUp(true);
      break;
    case kRespMedia: {
      if (!handler) break;
      const Json::Value& receiving = Member(message, "receiving");
      bool on = receiving.isBool() ? receiving.asBool()
                                   : (receiving.isString() && receiving.asString() == "true");
      const Json::Value& type = Member(message, "type");
      std::string kind = type.isString() ? type.asString() : "";
      if (kind == "audio") handler->SetAudioReceiving(on);
      if (kind == "video") handler->SetVideoReceiving(on);
      break;
    }
    case kRespHangup: {
      const Json::Value& reason = Member(message, "reason");
      LOG(LS_INFO) << "recv hangup reason " << JanusWriteJson(reason);
      // The text belongs to message and is valid only during the call; null means that the gateway
      // gave no reason as a string.
      if (handler) handler->OnHangup(reason.isString() ? reason.asCString() : nullptr);
      break;
    }
    case kRespDetached:
      if (handler) {
        // The gateway ended this handle itself, so no detach is sent. handler still holds its
        // reference after the entry is erased.
        attached_.erase(sender_text);
        handler->OnDetached(0);
      }
      break;
    case kRespTrickle:
      if (handler) handler->OnTrickle(Member(message, "candidate"));
      break;
    default:
      break;
  }
}

// Asks for the session's next events, at most five in one answer. The request carries the session
// id in place of a transaction, by which HandleLongPollResp recognises an answer meant for an
// earlier session. Each handled answer arranges the next poll, so one poll follows another as long
// as the session lasts.
void JanusClient2::LongPoll() {
  if (!connected_) return;
  std::string rid = JanusRandomId(kJanusLongPollIdLength);
  ParsedUrl u = ParseUrl(BuildUrl("/" + session_id_ + "?rid=" + rid + "&maxev=5"));
  MyHttpRequest* http = new MyHttpRequest(nullptr);
  http->id = session_id_;
  http->SignalWorkDone.connect(this, &JanusClient2::HandleLongPollResp);
  http->set_method("GET");
  http->set_host(u.host);
  http->set_port(u.port ? u.port : DefaultPort(u.scheme));
  http->set_secure(u.scheme == "https");
  http->set_path((u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query));
  http->set_timeout(long_poll_timeout_ms_);
  live_http_.insert(http);
  http->Start();
  http->Release();
  LOG(LS_INFO) << "start LongPool with request " << rid;
}

void JanusClient2::HandleLongPollResp(AsyncHttpRequest* http) {
  live_http_.erase(http);
  MyHttpRequest* my = static_cast<MyHttpRequest*>(http);
  const std::string poll_session = my->id;
  if (poll_session != session_id_) {
    LOG(LS_INFO) << "skip LongPool response for wrong session " << poll_session << "!=" << session_id_;
    return;
  }
  Json::Value v;
  if (ParseJsonResponse(http, &v)) {
    long_poll_failures_ = 0;
    // Events come in bursts (an offer, then its candidates): after an answer
    // that carried any, the next poll goes out at once; after an idle
    // answer (the gateway's own keep-alive) it waits.
    bool carried_events = false;
    // Only an object whose "janus" is not "keepalive" counts as an event. An array of one
    // keepalive and one event still counts as carrying events, and the next poll goes out without
    // delay.
    auto is_event = [](const Json::Value& e) {
      return e.isObject() && !(e["janus"].isString() && e["janus"].asString() == "keepalive");
    };
    if (v.isArray()) {
      if (v.size() > 1) LOG(LS_INFO) << "LongPool Recv " << v.size() << " Events";
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        if (session_id_ != poll_session) break;  // a handler ended the session
        carried_events |= is_event(v[i]);
        HandleMessage(v[i]);
      }
    } else if (!v.isNull()) {
      carried_events = is_event(v);
      HandleMessage(v);
    }
    if (connected_ && session_id_ == poll_session)
      thread_->PostDelayed(carried_events ? 0 : long_poll_rearm_ms_, this, MSG_LONG_POLL);
    return;
  }
  // Counts failures in a row, since any parsed answer sets it back to 0. At the limit the session
  // is given up with reason -1, and the waiting handlers are dropped with it; below the limit the
  // poll is repeated after long_poll_retry_ms_.
  ++long_poll_failures_;
  if (long_poll_failures_ >= kMaxLongPollFailure) {
    LOG(LS_WARNING) << "MaxLongPollFailure reached, call SignalDisConnect";
    connected_ = false;
    Clear();
    SignalDisConnect(-1);
    return;
  }
  LOG(LS_INFO) << "OnLongPollError(" << long_poll_failures_ << ") url " << http->path();
  if (connected_) thread_->PostDelayed(long_poll_retry_ms_, this, MSG_LONG_POLL);
}

void JanusClient2::ScheduleKeepAlive() {
  // Any timer still set is removed first, so that there is never more than one keepalive in the
  // queue.
  thread_->Clear(this, MSG_KEEPALIVE);
  if (connected_) thread_->PostDelayed(keepalive_ms_, this, MSG_KEEPALIVE);
}

void JanusClient2::SendKeepAlive() { StartRequest(new JanusRequest(kJanusKeepAlive)); }

// Posted rather than done at once: OnMessage calls Clear, which closes and releases the socket,
// and that must not happen inside the socket's own state signal.
void JanusClient2::PostDisconnect(int reason) { thread_->Post(this, MSG_DISCONNECT, new ReasonData(reason)); }

void JanusClient2::PostCloseHandler(JanusPluginHandlerInterface* handler) {
  if (!handler) return;
  thread_->Post(this, MSG_CLOSE_HANDLER, new HandlerData(handler));
}

void JanusClient2::OnSocketState(rtc::WebSocketClient* client, int state, int code) {
  // A socket that has been replaced must neither create a session nor end the current one.
  if (client != websocket_.get()) {
    LOG(LS_WARNING) << "skip wrong WebSocket event " << state << "," << code;
    return;
  }
  if (state == rtc::WebSocketClient::kOpen) {
    LOG(LS_INFO) << "Websocket connection, start create session";
    CreateSession();
  } else if (state == rtc::WebSocketClient::kClosed) {
    LOG(LS_INFO) << "Websocket disconnect " << code;
    // Takes effect before the posted disconnect arrives: timers do nothing from now on, and a
    // newly attached handler is kept waiting instead of being sent to a closed socket.
    connected_ = false;
    PostDisconnect(code);
  }
}

void JanusClient2::OnSocketMessage(rtc::WebSocketClient* client, char* data, int length, bool binary) {
  (void)client;
  if (binary) {
    LOG(LS_WARNING) << "unsupport birnary message " << length;
    return;
  }
  // A negative length is taken as 0; converted as it is, it would become a huge size.
  std::string text(data, static_cast<size_t>(length > 0 ? length : 0));
  LOG(LS_INFO) << "< " << MaskLogSecrets(text);
  Json::Value v;
  std::string errors;
  if (!JanusParseJson(text, &v, &errors)) {
    LOG(LS_ERROR) << "json parse error: " << errors;
    return;
  }
  HandleMessage(v);
}

// Runs on the Janus thread. The data of a message belongs to this function, so each case that has
// any takes out what it needs, deletes it and sets pdata to null.
void JanusClient2::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_KEEPALIVE:
      // The timer sets itself again only while connected, so it stops by itself once the session
      // is gone.
      if (connected_) {
        SendKeepAlive();
        ScheduleKeepAlive();
      }
      break;
    case MSG_START_REQUEST: {
      auto* data = static_cast<RequestData*>(msg->pdata);
      // Must come before the delete, which would otherwise destroy the request together with its
      // message data.
      JanusRequest* r = data->Take();
      delete data;
      msg->pdata = nullptr;
      StartRequest(r);
      break;
    }
    case MSG_LONG_POLL:
      if (connected_) LongPoll();
      break;
    case MSG_DISCONNECT: {
      auto* data = static_cast<ReasonData*>(msg->pdata);
      int reason = data->reason;
      delete data;
      msg->pdata = nullptr;
      SignalDisConnect(reason);
      Clear();
      break;
    }
    case MSG_CLOSE_HANDLER: {
      auto* data = static_cast<HandlerData*>(msg->pdata);
      // Keeps the handler referenced after the message data is deleted, until Close has returned.
      JanusHandlerRef handler = data->handler;
      delete data;
      msg->pdata = nullptr;
      if (handler) handler->Close();
      break;
    }
    default:
      break;
  }
}

}  // namespace tovel_rtc
