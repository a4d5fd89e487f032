/*
 * Runs HTTP transfers through libcurl easy handles, either collecting a small answer in memory or
 * streaming a body to disk. Request configures its handle, blocks in curl_easy_perform while the
 * static callbacks fill the object's strings through the user pointer, and then replaces the
 * handle so that no option carries over into the next request. Download keeps one handle, clears
 * its options before each use, and has the write callback enforce a byte limit worked out before
 * the transfer. Both classes own their handle and header list and refuse to transfer when either
 * could not be made.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "launcher_util.h"

namespace launcher {

namespace {

const char* const kUserAgent = "User-Agent: PirtaEnglish/2.5 (compatible; MSIE 8.0; Windows NT 5.1; CIBA)";
const char* const kKeepAlive = "Connection: Keep-Alive";

// libcurl's global set-up has to run before an easy handle is made; call_once keeps that true when
// two threads make their first client together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The caller owns the list and frees it after the handle that points to it. Without the null test,
// a failed first append would give a list with only the keep-alive header.
curl_slist* FixedHeaders() {
  curl_slist* list = curl_slist_append(nullptr, kUserAgent);
  return list ? curl_slist_append(list, kKeepAlive) : nullptr;
}

// TLS verification stays on; a configured CA bundle replaces the system's store.
void SetTls(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Env().ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, Env().ca_file.c_str());
  // Keeps libcurl from using signals for time-outs, which do not mix with transfers on worker
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace

std::string BuildFormBody(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [key, value] : form) body += key + "=" + value + "&";
  return body;
}

HttpRequest::HttpRequest() { Reset(); }

HttpRequest::~HttpRequest() { Close(); }

// Leaves headers_, body_, result_ and status_ alone, so Request can end with it and the answer
// stays readable. The time-out is applied here, so a value from set_timeout_seconds reaches the
// next request only after another Reset.
void HttpRequest::Reset() {
  GlobalInit();
  if (curl_) curl_easy_cleanup(curl_);
  if (header_list_) curl_slist_free_all(header_list_);
  curl_ = curl_easy_init();
  header_list_ = FixedHeaders();
  if (curl_) {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, timeout_seconds_);
  }
}

// The nulled pointers make a second Close, such as the destructor's, do nothing, and make Request
// return false until Reset is called.
void HttpRequest::Close() {
  if (curl_) curl_easy_cleanup(curl_);
  if (header_list_) curl_slist_free_all(header_list_);
  curl_ = nullptr;
  header_list_ = nullptr;
  headers_.clear();
  body_.clear();
}

// libcurl delivers a body in pieces, and returning another count than it passed ends the transfer.
// With 1,048,000 bytes held, a piece of 1,000 would pass the 1,048,576 limit, so it is refused
// whole and the earlier bytes stay.
size_t HttpRequest::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* req = static_cast<HttpRequest*>(self);
  size_t n = size * count;
  if (req->body_.size() + n > kMaxBody) return 0;  // fails the transfer: no answer is that large
  req->body_.append(data, n);
  return n;
}

// Headers have their own count against the same limit. When redirects are followed, the header
// blocks of all the answers end up here one after another.
size_t HttpRequest::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* req = static_cast<HttpRequest*>(self);
  size_t n = size * count;
  if (req->headers_.size() + n > kMaxBody) return 0;
  req->headers_.append(data, n);
  return n;
}

bool HttpRequest::Request(const std::string& method, const std::string& url,
                          const std::map<std::string, std::string>& form) {
  if (!curl_ || !header_list_) return false;
  CURL* curl = curl_;
  headers_.clear();
  body_.clear();
  // Replaces only the verb; the HEAD and form branches below decide whether a body is awaited or
  // sent.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_);
  SetTls(curl);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  if (!url.empty()) curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  std::string form_body;
  if (!form.empty()) {
    form_body = BuildFormBody(form);
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form_body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpRequest::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpRequest::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  result_ = curl_easy_perform(curl);
  status_ = 0;
  // Has to come before Reset, which frees the handle that holds the status. It stays 0 when no
  // answer arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_);
  Reset();
  // A 404 that arrived in full leaves result() at 0 and still returns false; so does any other
  // status than 200.
  return result_ == CURLE_OK && status_ == 200;
}

HttpDownloader::HttpDownloader(DownloadProgressResponder* responder) : responder_(responder) { Init(); }

HttpDownloader::~HttpDownloader() {
  Reset();
  if (curl_) curl_easy_cleanup(curl_);
  if (header_list_) curl_slist_free_all(header_list_);
}

void HttpDownloader::Init() {
  GlobalInit();
  curl_ = curl_easy_init();
  header_list_ = FixedHeaders();
  Reset();
}

// Closes a file left open but does not delete it. The figures of a finished download stay readable
// until the next one gets here.
void HttpDownloader::Reset() {
  if (file_) {
    fflush(file_);
    fclose(file_);
    file_ = nullptr;
  }
  write_failed_ = false;
  too_large_ = false;
  written_ = 0;
  limit_ = 0;
  result_ = 0;
  start_time_ = last_sample_time_ = 0;
  bytes_at_last_sample_ = 0;
  average_speed_ = 0;
  stall_start_ = 0;
}

int64_t HttpDownloader::Now() const { return NowSeconds(); }

void HttpDownloader::StartClock() {
  Reset();
  start_time_ = last_sample_time_ = Now();
}

size_t HttpDownloader::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* d = static_cast<HttpDownloader*>(self);
  size_t n = size * count;
  // Compares with the room left: with a limit of 1000 and 900 written, a piece of 200 is refused
  // whole and the file stays at 900.
  if (static_cast<int64_t>(n) > d->limit_ - d->written_) {
    d->too_large_ = true;
    return 0;  // fails the transfer before the bound is passed
  }
  d->written_ += static_cast<int64_t>(n);
  // The flush makes a write error show at the piece that caused it, not at the final close.
  if (!d->file_ || fwrite(data, 1, n, d->file_) != n || fflush(d->file_) != 0) {
    d->write_failed_ = true;
    return 0;
  }
  return n;
}

int HttpDownloader::OnCurlProgress(void* self, int64_t total, int64_t now, int64_t, int64_t) {
  return static_cast<HttpDownloader*>(self)->OnProgress(total, now) ? 0 : 1;
}

bool HttpDownloader::OnProgress(int64_t total, int64_t received) {
  int64_t now = Now();
  // Besides spacing the samples, this keeps the divisor below from being zero. 4096 more bytes
  // after 2 s give 2048 B/s.
  if (now - last_sample_time_ >= 1) {
    int64_t speed = (received - bytes_at_last_sample_) / (now - last_sample_time_);
    if (speed <= 10) {
      if (stall_start_ == 0) stall_start_ = now;
      // Zero in stall_start_ means no stall. One first seen at second 100 aborts at a sample from
      // second 131 on, and a single faster sample clears it.
      if (now - stall_start_ > 30) {
        LauncherLog("download stalled for %lld s, abort", static_cast<long long>(now - stall_start_));
        return false;
      }
    } else {
      stall_start_ = 0;
    }
    last_sample_time_ = now;
    bytes_at_last_sample_ = received;
    // Each sample weighs half and the average starts at zero, so a steady 1000 B/s reads 500, 750,
    // 875. The 15 s grace below covers this climb.
    average_speed_ = (average_speed_ + speed) / 2;
    // No percentage while the size is unknown.
    if (responder_ && resume_offset_ + total > 0) {
      int64_t percent = (resume_offset_ + received) * 100 / (resume_offset_ + total);
      if (percent >= 0 && percent <= 100) responder_->OnProgress(static_cast<int>(percent));
    }
  }
  if (last_sample_time_ - start_time_ >= 15 && average_speed_ < 512) {
    LauncherLog("download too slow (%lld B/s), abort", static_cast<long long>(average_speed_));
    return false;
  }
  return true;
}

bool HttpDownloader::Download(const std::string& url, const std::string& path) {
  if (!curl_ || !header_list_) return false;
  Reset();
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) CreateFolderTree(path.substr(0, slash));
  // The bound: the cap, lowered to the free space where that is known.
  limit_ = std::max<int64_t>(Env().max_download_bytes, 0);
  int64_t free_bytes = Env().free_bytes ? Env().free_bytes(path) : -1;
  if (free_bytes >= 0 && free_bytes < limit_) limit_ = free_bytes;
  if (limit_ <= 0) {
    LauncherLog("download of %s refused: no free space", path.c_str());
    return false;
  }
  // Opened only after the limit check, so a refusal leaves an existing file untouched. O_NOFOLLOW
  // keeps the truncation from reaching another file through a link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  file_ = fdopen(fd, "wb");
  if (!file_) {
    // Only a successful fdopen takes over the descriptor, so this path closes it itself.
    close(fd);
    return false;
  }
  CURL* curl = curl_;
  // Drops the options of the previous download, so everything needed is set again below.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A declared length above the bound fails before any of the body is written.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit_));
  SetTls(curl);
  if (resume_offset_ != 0) curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_offset_));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpDownloader::OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  if (responder_) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpDownloader::OnCurlProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }
  start_time_ = last_sample_time_ = Now();
  result_ = curl_easy_perform(curl);
  // Covers answers too quick or of unknown size to have reported 100. A failing flush or close
  // below can still make the result false.
  if (result_ == CURLE_OK && responder_) responder_->OnProgress(100);
  bool ok = result_ == CURLE_OK && !write_failed_;
  if (file_) {
    // The calls stand before "&& ok" so that both run even after a failure.
    ok = fflush(file_) == 0 && ok;
    ok = fclose(file_) == 0 && ok;
    file_ = nullptr;
  }
  // libcurl refuses a declared length by itself, without OnWrite, so the flag is set here. Only
  // oversized downloads are removed; other failures leave the partial file.
  if (result_ == CURLE_FILESIZE_EXCEEDED) too_large_ = true;
  if (too_large_) {
    // What was written of an answer that has no end in sight is of no use to anybody.
    LauncherLog("download from %s stopped: larger than %lld bytes (the size cap or the free space)", url.c_str(),
                static_cast<long long>(limit_));
    unlink(path.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace launcher
