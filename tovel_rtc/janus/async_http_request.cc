/*
 * Runs an HTTP request with curl's multi interface across two threads: the owner's, which starts
 * it and hears the result, and one I/O thread shared by the requests. Start leads to BeginTransfer
 * on the I/O thread, where curl's socket and timer callbacks turn into messages that OnMessage
 * feeds back to curl. CheckDone notices the end, frees the curl handles and posts to the owner,
 * where Complete fires SignalWorkDone. The handles are touched only on the I/O thread; the owner
 * reaches them through a blocking call in StopTransfer.
 */
#include "tovel_rtc/janus/async_http_request.h"

#include <poll.h>

#include <mutex>
#include <sstream>

#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/janus/log_mask.h"
#include "tovel_rtc/janus/socket_watcher.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {
namespace {

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Largest response body kept; a gateway answer is a few kilobytes.
constexpr size_t kMaxResponseBytes = 8u * 1024 * 1024;

// One cache of open connections (and name lookups) for every request of the process: a
// gateway is asked many small things in a row, and a new connection for each costs a round
// trip (and a TLS handshake) before the request can even go out.
std::mutex g_share_mutexes[CURL_LOCK_DATA_LAST];

// One mutex per kind of data, so a lookup in the name cache does not hold up the connection cache.
// The access mode is ignored: readers exclude one another too.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_mutexes[data].lock(); }
void UnlockShare(CURL*, curl_lock_data data, void*) { g_share_mutexes[data].unlock(); }

// Null if curl cannot create the share; BeginTransfer then goes ahead with a connection cache of
// its own.
CURLSH* SharedConnections() {
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    if (!s) return s;
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }();
  return share;
}

// Every transfer runs here. Lives until exit: requests may still be torn down while
// statics are.
rtc::Thread* IoThread() {
  static rtc::Thread* thread = [] {
    auto* t = new rtc::Thread();
    t->SetName("http_io", nullptr);
    t->Start();
    return t;
  }();
  return thread;
}

}  // namespace

// Without a thread argument, the constructing thread becomes the owner, and SignalWorkDone fires
// there.
AsyncHttpRequest::AsyncHttpRequest(const std::string& user_agent, rtc::Thread* thread)
    : thread_(thread ? thread : rtc::Thread::Current()), io_(IoThread()), user_agent_(user_agent) {
  GlobalCurlInit();
}

AsyncHttpRequest::~AsyncHttpRequest() {
  // Must come before the Clear: until the transfer has ended, the I/O thread can still post to the
  // owner's queue, and such a message would outlive the object.
  StopTransfer();
  if (thread_) thread_->Clear(this);
}

void AsyncHttpRequest::AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

// Deletes the object at zero, so it has to live on the heap. The acquire-release order lets the
// last holder see what the others wrote before it deletes.
void AsyncHttpRequest::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The extra reference keeps the object alive until Complete or Abort, even if the caller releases
// its own at once.
void AsyncHttpRequest::Start() {
  started_ = true;
  AddRef();  // the transfer's reference, dropped after SignalWorkDone
  if (start_delay_ms_ > 0)
    thread_->PostDelayed(start_delay_ms_, this, MSG_LAUNCH);
  else
    Launch();
}

void AsyncHttpRequest::Launch() {
  LOG(LS_INFO) << "HttpRequest start: " << host_ << path_;
  // Counts from the launch, not from Start: with a delay of 500 ms and a timeout of 3000 ms, the
  // request gives up 3500 ms after Start. Sending again does not restart it, so it covers all
  // attempts together.
  thread_->PostDelayed(timeout_ms_, this, MSG_TIMEOUT);
  io_active_ = true;
  io_->Post(this, MSG_BEGIN);
}

// A failed setup is posted as well, rather than signalled from here, so that listeners hear of it
// on the owner's thread.
void AsyncHttpRequest::BeginOnIoThread() {
  if (BeginTransfer()) return;  // curl's first step is queued through its timer
  EndTransfer();
  error_ = CURLE_FAILED_INIT;
  PostToOwner(MSG_COMPLETE);
}

// From the I/O thread: the owner's thread may have ended already (a transfer still running
// while the program exits), and then nobody waits for the answer.
void AsyncHttpRequest::PostToOwner(uint32_t id) { rtc::MessageQueueManager::PostIfAlive(thread_, this, id); }

// Once this returns, no curl callback or message for this object is left on the I/O thread,
// including a MSG_BEGIN that was still queued. The owner blocks here, so the I/O thread must never
// wait for the owner in turn; it only posts.
void AsyncHttpRequest::StopTransfer() {
  if (!io_active_) return;
  io_active_ = false;
  io_->Invoke<void>([this] {
    EndTransfer();
    io_->Clear(this);
  });
}

// Serves the first attempt and repeats alike, so it begins by discarding the handles and partial
// answer of the attempt before. After a false return the caller has to run EndTransfer.
bool AsyncHttpRequest::BeginTransfer() {
  EndTransfer();
  ++attempts_;
  response_.clear();
  status_ = 0;
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return false;
  std::ostringstream url;
  // A host given as an IPv6 literal needs brackets in the URL.
  bool v6 = host_.find(':') != std::string::npos;
  // Adds the leading slash where it is missing: the path "info" becomes "/info", and an empty path
  // becomes "/".
  url << (secure_ ? "https://" : "http://") << (v6 ? "[" : "") << host_ << (v6 ? "]" : "") << ":" << port_
      << (path_.empty() || path_[0] != '/' ? "/" : "") << path_;
  curl_easy_setopt(easy_, CURLOPT_URL, url.str().c_str());
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
  // Keeps curl from using signals for its timeouts, which do not work well in a program with
  // several threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");  // no proxy, whatever the environment says
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirects what the line above applies to the first URL, so a redirect cannot lead
  // to another scheme such as file.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl require that the certificate matches the host name; the option above
  // checks the chain.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &AsyncHttpRequest::OnCurlWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  if (CURLSH* share = SharedConnections()) curl_easy_setopt(easy_, CURLOPT_SHARE, share);
  if (method_ == "POST") {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy, so body_ must not change while the transfer runs.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    if (!content_type_.empty()) headers_ = curl_slist_append(headers_, ("Content-Type: " + content_type_).c_str());
    // An empty value removes the header curl may add for larger bodies, which would make it wait
    // for the server's go-ahead before sending them.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  } else if (method_ != "GET") {
    // Changes just the verb; body_ and content_type_ are used for POST alone.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  // The callbacks must be in place before the handle is added, because adding it makes curl set
  // its timer, and that timer drives the first step.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &AsyncHttpRequest::OnCurlSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &AsyncHttpRequest::OnCurlTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return curl_multi_add_handle(multi_, easy_) == CURLM_OK;
}

// May be called repeatedly or after a partial setup. The easy handle leaves the multi handle
// before either is freed, and the header list goes after the easy handle that uses it. The queue
// is cleared last, since curl can set its timer again while being taken apart.
void AsyncHttpRequest::EndTransfer() {
  SocketWatcher::Instance()->UnwatchAll(this);
  sockets_.clear();
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (headers_) curl_slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
  io_->Clear(this, MSG_CURL_TIMER);
  io_->Clear(this, SocketWatcher::MSG_SOCKET_READY);
}

int AsyncHttpRequest::OnCurlSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<AsyncHttpRequest*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->sockets_.erase(s);
    SocketWatcher::Instance()->Unwatch(s);
    return 0;
  }
  short events = 0;
  // Testing bits also covers CURL_POLL_INOUT, which is 3, the sum of IN (1) and OUT (2), and so
  // gives both poll events.
  if (what & CURL_POLL_IN) events |= POLLIN;
  if (what & CURL_POLL_OUT) events |= POLLOUT;
  // Remembered because OnMessage needs the wanted events to watch the socket again.
  self->sockets_[s] = events;
  SocketWatcher::Instance()->Watch(s, events, self->io_, self);
  return 0;
}

// curl has one timer per multi handle, so a new value replaces the old one, and -1 just cancels
// it. Even 0 is posted rather than acted on here, because curl must not be called again from
// inside its own callback.
int AsyncHttpRequest::OnCurlTimer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<AsyncHttpRequest*>(userp);
  self->io_->Clear(self, MSG_CURL_TIMER);
  if (timeout_ms >= 0) self->io_->PostDelayed(static_cast<int>(timeout_ms), self, MSG_CURL_TIMER);
  return 0;
}

size_t AsyncHttpRequest::OnCurlWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* self = static_cast<AsyncHttpRequest*>(userdata);
  size_t n = size * nmemb;
  // The limit itself is still allowed: with 8388600 bytes stored, a piece of 8 reaches 8388608 and
  // is kept, while a piece of 9 is refused.
  if (self->response_.size() + n > kMaxResponseBytes) {
    LOG(LS_ERROR) << "HttpRequest response larger than " << kMaxResponseBytes << " bytes, abandoned";
    return 0;  // fails the transfer
  }
  self->response_.append(ptr, n);
  return n;
}

void AsyncHttpRequest::CheckDone() {
  if (!multi_) return;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // Copied now, because the message belongs to multi_, which BeginTransfer and EndTransfer both
    // free.
    CURLcode code = m->data.result;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t received = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
    // The connection closed before any answer began: send again, as often as allowed.
    bool closed_early = (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) &&
                        status == 0 && received == 0;
    // BeginTransfer has already counted the current attempt. With request_retries_ at 1, the first
    // failure compares 1 with 1 and sends again; the second compares 2 with 1 and gives up.
    if (closed_early && attempts_ <= request_retries_) {
      LOG(LS_INFO) << "HttpRequest connection closed before an answer, sending again";
      if (BeginTransfer()) {
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &left);
        return;
      }
    }
    status_ = static_cast<int>(status);
    error_ = code;
    // Has to precede the post: on MSG_COMPLETE the owner takes the I/O side as finished and may
    // delete the object without waiting for this thread.
    EndTransfer();
    if (error_ == 0)
      LOG(LS_INFO) << "HttpRequest completed successfully";
    else
      LOG(LS_INFO) << "HttpRequest completed with error: " << error_;
    PostToOwner(MSG_COMPLETE);
    return;
  }
}

// Ends the request without SignalWorkDone; has no effect before Start or after completion. The
// Release comes last, as it may delete the object.
void AsyncHttpRequest::Abort() {
  if (!started_ || completed_) return;
  completed_ = true;
  SignalWorkDone.disconnect_all();
  StopTransfer();
  if (thread_) thread_->Clear(this);
  Release();  // the transfer's reference
}

void AsyncHttpRequest::Complete() {
  if (completed_) return;
  // Set before the signal, so a listener that calls Abort changes nothing and the transfer's
  // reference is dropped just once.
  completed_ = true;
  SignalWorkDone(this);
  Release();  // the transfer's reference
}

// Runs on both threads: timeout, completion and launch arrive on the owner's, while begin, curl
// timer and socket messages arrive on the I/O thread.
void AsyncHttpRequest::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_TIMEOUT:
      LOG(LS_INFO) << "HttpRequest timed out";
      StopTransfer();
      thread_->Clear(this, MSG_COMPLETE);  // an answer that came meanwhile is too late
      // Set here, not received from a server, so that ParseJsonBody rejects the result like any
      // other failed answer.
      status_ = 500;
      response_.clear();
      // Keeps the error of a transfer that failed just before the timeout was handled.
      if (!error_) error_ = CURLE_OPERATION_TIMEDOUT;
      Complete();
      break;
    case MSG_COMPLETE:
      thread_->Clear(this, MSG_TIMEOUT);
      io_active_ = false;  // the I/O thread ended the transfer before posting this
      Complete();
      break;
    case MSG_LAUNCH:
      Launch();
      break;
    case MSG_BEGIN:
      BeginOnIoThread();
      break;
    case MSG_CURL_TIMER: {
      if (!multi_) break;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      CheckDone();
      break;
    }
    case SocketWatcher::MSG_SOCKET_READY: {
      auto* data = static_cast<SocketReadyData*>(msg->pdata);
      int fd = data->fd;
      short ev = data->events;
      // Freed before the check on multi_, so the data is not leaked when the transfer has already
      // ended.
      delete data;
      msg->pdata = nullptr;
      if (!multi_) break;
      int flags = 0;
      if (ev & POLLIN) flags |= CURL_CSELECT_IN;
      if (ev & POLLOUT) flags |= CURL_CSELECT_OUT;
      // An error or hang-up is also reported as readable, so curl reads what is left and finds out
      // how the connection ended.
      if (ev & (POLLERR | POLLHUP)) flags |= CURL_CSELECT_ERR | CURL_CSELECT_IN;
      int running = 0;
      curl_multi_socket_action(multi_, fd, flags, &running);
      // Watching is one-shot: watch again what curl still wants.
      if (multi_) {
        // Looked up after the call into curl, since OnCurlSocket may meanwhile have changed the
        // wanted events or removed the socket.
        auto it = sockets_.find(fd);
        if (it != sockets_.end()) SocketWatcher::Instance()->Watch(fd, it->second, io_, this);
      }
      CheckDone();
      break;
    }
    default:
      break;
  }
}

MyHttpRequest::MyHttpRequest(JanusRequest* request) : AsyncHttpRequest("janus-client", rtc::Thread::Current()) {
  // Carries the transaction over to the HTTP request, since the JanusRequest itself is not kept.
  if (request) id = request->transaction;
}

bool ParseJsonResponse(AsyncHttpRequest* request, Json::Value* out) {
  return ParseJsonBody(request->status(), request->path(), request->response_body(), out);
}

// Any status but 200 gives false and leaves the output untouched, including 0, which means no
// answer came.
bool ParseJsonBody(int status, const std::string& path, const std::string& body, Json::Value* out) {
  if (status != 200) {
    LOG(LS_ERROR) << "http response error " << status;
    return false;
  }
  if (body.empty()) {
    LOG(LS_ERROR) << "tovel_rtc::ParseJsonResponse" << ": " << "size error ";
    return false;
  }
  // Line by line, each line followed by a line feed.
  std::string text;
  // One extra byte is enough: "a" grows to two bytes with its line feed, while a body that already
  // ends in a line feed keeps its length.
  text.reserve(body.size() + 1);
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) text += line + "\n";
  // Logged before parsing, so a malformed answer can be seen too. The masking affects the log
  // alone; the parser gets the full text.
  LOG(LS_INFO) << "< " << path << "\n" << MaskLogSecrets(text);
  std::string errors;
  if (!JanusParseJson(text, out, &errors)) {
    LOG(LS_ERROR) << "tovel_rtc::ParseJsonResponse" << ": " << "json parse error: " << errors;
    return false;
  }
  return true;
}

}  // namespace tovel_rtc
