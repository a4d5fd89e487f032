// The one client of a Janus gateway: owns the session, attaches plugin handles, sends every
// request as a transaction and routes every response and event to its request and its
// handle. Speaks HTTP (POST + long poll) or WebSocket, chosen by the URL. Runs on the Janus
// (signalling) thread given at construction; only StartRequest, PostDisconnect and
// PostCloseHandler may be called from other threads.
#pragma once

#include <json/json.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tovel_rtc/janus/janus_handler_interface.h"
#include "tovel_rtc/janus/janus_request.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/base/thread.h"

namespace rtc {
class WebSocketClient;
}

namespace tovel_rtc {

class AsyncHttpRequest;

class JanusClient2 : public rtc::MessageHandler, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  enum {
    MSG_KEEPALIVE = 100,      // keep-alive tick (WebSocket)
    MSG_START_REQUEST = 101,  // start a request posted from another thread
    MSG_LONG_POLL = 102,      // start the next long poll (HTTP)
    MSG_DISCONNECT = 104,     // ReasonData: SignalDisConnect(reason), then Clear
    MSG_CLOSE_HANDLER = 106,  // a handler to Close, carrying one reference
  };
  enum { kTransportHttp = 0, kTransportWebSocket = 1 };
  static constexpr int kMaxLongPollFailure = 5;
  static constexpr int kKeepAliveMs = 30000;
  static constexpr int kLongPollRearmMs = 100;
  static constexpr int kLongPollRetryMs = 2000;
  static constexpr int kRequestTimeoutMs = 15000;
  static constexpr int kLongPollTimeoutMs = 45000;
  // Sessions made in a row for handlers whose attach kept finding its session lost.
  static constexpr int kMaxSessionRenewals = 3;

  // `janus_thread` null means the current thread.
  explicit JanusClient2(rtc::Thread* janus_thread = nullptr);
  ~JanusClient2() override;

  // Session id when a session has been created.
  sigslot::signal1<std::string> SignalConnect;
  // Reasons: 0 destroyed, -1 five failed long polls, 458 session lost on the gateway,
  // 1/2/3 WebSocket closed / name unresolved / upgrade refused, 4 ICE failure of a handle,
  // or the code of a failed "create".
  sigslot::signal1<int> SignalDisConnect;

  void Connect(const std::string& url);
  void Disconnect();
  void DestroySession();
  void Clear();
  bool IsConnected() const { return connected_; }
  void SetProxy(const char* host);
  std::string GetProxy() const { return proxy_; }
  std::string GetHost() const;
  const std::string& session_id() const { return session_id_; }
  int transport() const { return transport_; }

  bool AttachPlugin(JanusPluginHandlerInterface* handler);
  bool DetachPlugin(JanusPluginHandlerInterface* handler);
  bool IsAttached(JanusPluginHandlerInterface* handler) const;
  // True while the handler waits for its attach to be sent or answered.
  bool IsPending(JanusPluginHandlerInterface* handler) const;
  JanusHandlerRef FindPluginHandler(const std::string& handle_id) const;

  // Takes ownership of the request in every case (a refused one is deleted). Any thread.
  bool StartRequest(JanusRequest* request);
  void Trickle(JanusPluginHandlerInterface* handler, const Json::Value& candidate);

  // Any thread.
  void PostDisconnect(int reason);
  void PostCloseHandler(JanusPluginHandlerInterface* handler);

  // Intervals, for tests that cannot wait for the real ones.
  void SetKeepAliveInterval(int ms) { keepalive_ms_ = ms; }
  void SetLongPollDelays(int rearm_ms, int retry_ms) {
    long_poll_rearm_ms_ = rearm_ms;
    long_poll_retry_ms_ = retry_ms;
  }
  void SetRequestTimeouts(int request_ms, int long_poll_ms) {
    request_timeout_ms_ = request_ms;
    long_poll_timeout_ms_ = long_poll_ms;
  }

  // Every response or event of either transport goes through here.
  void HandleMessage(const Json::Value& message);

  size_t pending_request_count() const { return transactions_.size(); }
  rtc::Thread* janus_thread() const { return thread_; }

  void OnMessage(rtc::Message* msg) override;

 private:
  void CreateSession();
  // Forgets the session; handlers waiting for their attach stay for the next one when asked.
  void ClearSession(bool keep_pending);
  // The gateway lost the session: forget it and its handles, then tell the slots once. The
  // handlers still waiting for their attach, and a Connect that found the session lost
  // (`renew`), go on in a new session.
  void LoseSession(int reason, bool renew);
  // A "create" (or the socket it waits for) is under way.
  bool SessionUnderWay() const;
  // A Connect while connected asks the gateway whether the session still lives.
  void CheckSession();
  void SendAttach(JanusPluginHandlerInterface* handler);
  void HandleCreateResp(int result, const Json::Value& data, JanusRequest* request);
  void SendDestroy();
  // True while a "destroy" of the session other than `besides` waits for its answer.
  bool DestroyInFlight(const JanusRequest* besides) const;
  void HandleDestroyResp(int result, const Json::Value& data, JanusRequest* request);
  void HandleAttachResp(int result, const Json::Value& data, JanusRequest* request);
  void HandleDetachResp(int result, const Json::Value& data, JanusRequest* request);
  void CompleteRequest(int result, const Json::Value& data, JanusRequest* request);
  void FlushDoomed();
  void SendHttp(JanusRequest* request);
  void SendWebSocket(JanusRequest* request);
  void OnTransactionDone(AsyncHttpRequest* http);
  void LongPoll();
  void HandleLongPollResp(AsyncHttpRequest* http);
  void ScheduleKeepAlive();
  void SendKeepAlive();
  void OnSocketState(rtc::WebSocketClient* client, int state, int code);
  void OnSocketMessage(rtc::WebSocketClient* client, char* data, int length, bool binary);
  std::string BuildUrl(const std::string& path) const;
  std::list<JanusHandlerRef>::iterator FindPending(JanusPluginHandlerInterface* handler);

  rtc::Thread* thread_;
  std::map<std::string, std::unique_ptr<JanusRequest>> transactions_;
  std::list<JanusHandlerRef> pending_;
  std::map<std::string, JanusHandlerRef> attached_;
  // Handles whose owner let them go: the gateway's events for them are dropped until the
  // detach is answered, so a closed room or listener never hears of members again.
  std::set<std::string> detaching_;
  int transport_ = kTransportHttp;
  bool connected_ = false;
  std::string session_id_;
  // The session is ending: its handles' detach requests (by transaction) are out, and the
  // one destroy follows when they are answered.
  bool destroying_ = false;
  std::set<std::string> closing_detaches_;
  rtc::scoped_refptr<rtc::WebSocketClient> websocket_;
  int long_poll_failures_ = 0;
  std::string url_;
  std::string proxy_;
  // Transaction of the keep-alive a repeated Connect sent to check the session.
  std::string session_check_;
  // Sessions made in a row after losses, without an attach getting through.
  int renewals_ = 0;

  // Requests cleared while a SignalDone was running; deleted once it returns.
  int dispatch_depth_ = 0;
  std::vector<std::unique_ptr<JanusRequest>> doomed_;
  // HTTP requests out on the wire (each holds its own reference until it completes).
  std::set<AsyncHttpRequest*> live_http_;

  int keepalive_ms_ = kKeepAliveMs;
  int long_poll_rearm_ms_ = kLongPollRearmMs;
  int long_poll_retry_ms_ = kLongPollRetryMs;
  int request_timeout_ms_ = kRequestTimeoutMs;
  int long_poll_timeout_ms_ = kLongPollTimeoutMs;
};

}  // namespace tovel_rtc
