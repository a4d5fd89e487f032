// One HTTP request run without blocking, completing with SignalWorkDone on a given thread
// (the owner's). The transfer itself (libcurl's multi interface) runs on one I/O thread
// shared by every request: an owner that is busy (the main thread drawing a frame) delays
// only the handling of the answer, not each step of sending and receiving it.
// Reference-counted: the creator holds one reference, Start takes one for the transfer; the
// last Release deletes the request.
#pragma once

#include <curl/curl.h>
#include <json/json.h>

#include <atomic>
#include <map>
#include <string>

#include "webrtc/base/messagehandler.h"
#include "webrtc/base/messagequeue.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {

class JanusRequest;

class AsyncHttpRequest : public rtc::MessageHandler, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // MSG_TIMEOUT, MSG_COMPLETE and MSG_LAUNCH come on the owner's thread, the others on the
  // I/O thread.
  enum { MSG_TIMEOUT = 1, MSG_COMPLETE = 2, MSG_LAUNCH = 3, MSG_CURL_TIMER = 4, MSG_BEGIN = 5 };

  AsyncHttpRequest(const std::string& user_agent, rtc::Thread* thread = nullptr);

  sigslot::signal1<AsyncHttpRequest*> SignalWorkDone;

  void AddRef();
  void Release();

  void set_host(const std::string& host) { host_ = host; }
  void set_port(int port) { port_ = port; }
  void set_secure(bool secure) { secure_ = secure; }
  void set_timeout(int ms) { timeout_ms_ = ms; }
  void set_request_retries(int retries) { request_retries_ = retries; }
  void set_start_delay(int ms) { start_delay_ms_ = ms; }
  void set_method(const std::string& method) { method_ = method; }
  void set_path(const std::string& path) { path_ = path; }  // path with query
  void set_body(const std::string& body, const std::string& content_type) {
    body_ = body;
    content_type_ = content_type;
  }

  void Start();
  // Ends a started transfer without SignalWorkDone and drops the transfer's reference: for an
  // owner that goes away while its requests are still out (a long poll is out all the time).
  void Abort();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  int status() const { return status_; }
  const std::string& response_body() const { return response_; }
  int error() const { return error_; }  // libcurl error of the transfer, 0 for none
  rtc::Thread* thread() const { return thread_; }

  void OnMessage(rtc::Message* msg) override;

 protected:
  ~AsyncHttpRequest() override;

 private:
  void Launch();
  void BeginOnIoThread();
  void PostToOwner(uint32_t id);
  void StopTransfer();  // on the owner's thread: the transfer ends before it returns
  bool BeginTransfer();
  void EndTransfer();
  void CheckDone();
  void Complete();
  static int OnCurlSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int OnCurlTimer(CURLM* multi, long timeout_ms, void* userp);
  static size_t OnCurlWrite(char* ptr, size_t size, size_t nmemb, void* userdata);

  std::atomic<int> ref_count_{1};
  rtc::Thread* thread_;
  rtc::Thread* io_;  // runs every curl call of the transfer
  std::string user_agent_;
  int request_retries_ = 1;
  int start_delay_ms_ = 0;
  std::string host_;
  int port_ = 80;
  bool secure_ = false;
  int timeout_ms_ = 30000;
  std::string method_ = "GET";
  std::string path_ = "/";
  std::string body_;
  std::string content_type_;
  // Written on the I/O thread before MSG_COMPLETE is posted, read on the owner's after.
  int status_ = 0;
  std::string response_;
  int error_ = 0;
  int attempts_ = 0;
  bool started_ = false;
  bool completed_ = false;
  bool io_active_ = false;  // owner's thread: a transfer may be running on the I/O thread
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  struct curl_slist* headers_ = nullptr;
  std::map<int, short> sockets_;  // what curl wants watched
};

// The request of the Janus client: user agent "janus-client", the current thread, and the id
// of what it carries (a transaction, or the session id of a long poll).
class MyHttpRequest : public AsyncHttpRequest {
 public:
  explicit MyHttpRequest(JanusRequest* request);
  std::string id;
};

// The body of a finished request as JSON; false (logged) for a status other than 200, an
// empty body or text that is not JSON.
bool ParseJsonResponse(AsyncHttpRequest* request, Json::Value* out);
// The same over a status and body as they arrived for `path`.
bool ParseJsonBody(int status, const std::string& path, const std::string& body, Json::Value* out);

}  // namespace tovel_rtc
