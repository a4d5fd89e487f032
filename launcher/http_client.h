// The launcher's two HTTP clients over libcurl: one request with its answer in memory, and
// one download into a file with progress and the slow-transfer rules.
#ifndef LAUNCHER_HTTP_CLIENT_H_
#define LAUNCHER_HTTP_CLIENT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

struct curl_slist;

namespace launcher {

// "k1=v1&k2=v2&" in key order, keys and values unchanged.
std::string BuildFormBody(const std::map<std::string, std::string>& form);

class HttpRequest {
 public:
  // Largest answer body kept; a longer one fails the request.
  static constexpr size_t kMaxBody = 1 << 20;

  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Frees the handle and makes a fresh one (5 s total time-out, every encoding accepted).
  void Reset();
  // True when the transfer succeeded with status 200. Only http and https URLs are fetched;
  // redirects are followed to https only.
  bool Request(const std::string& method, const std::string& url, const std::map<std::string, std::string>& form);
  void Close();

  const std::string& body() const { return body_; }
  const std::string& headers() const { return headers_; }
  int result() const { return result_; }
  long status() const { return status_; }
  void set_timeout_seconds(long seconds) { timeout_seconds_ = seconds; }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);

  void* curl_ = nullptr;
  struct curl_slist* header_list_ = nullptr;
  std::string headers_;
  std::string body_;
  int result_ = 0;
  long status_ = 0;
  long timeout_seconds_ = 5;
};

class DownloadProgressResponder {
 public:
  virtual ~DownloadProgressResponder() = default;
  virtual void OnProgress(int percent) = 0;
};

class HttpDownloader {
 public:
  // Without a responder there are no progress reports and no slow-transfer rules.
  explicit HttpDownloader(DownloadProgressResponder* responder = nullptr);
  ~HttpDownloader();
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  void Init();
  void Reset();
  // Writes the URL's content into |path| (parents made). True when the transfer succeeded;
  // statuses from 400 fail, redirects are not followed, only http and https are fetched.
  // At most Env().max_download_bytes, and no more than the file system's free space, are
  // written: a larger answer (declared or sent) fails and its file is removed.
  bool Download(const std::string& url, const std::string& path);

  // The speed rules, called by libcurl during a transfer: false aborts it. Samples once per
  // whole second of the clock; aborts after 30 s at no more than 10 B/s, and from 15 s after
  // the start while the averaged speed is under 512 B/s.
  bool OnProgress(int64_t total, int64_t received);

  int result() const { return result_; }
  // True when the last download failed for being larger than it may be.
  bool too_large() const { return too_large_; }
  int64_t average_speed() const { return average_speed_; }
  // Starts the counters as a download does (for driving OnProgress alone).
  void StartClock();

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static int OnCurlProgress(void* self, int64_t total, int64_t now, int64_t, int64_t);
  int64_t Now() const;

  DownloadProgressResponder* responder_ = nullptr;
  void* curl_ = nullptr;
  struct curl_slist* header_list_ = nullptr;
  FILE* file_ = nullptr;
  bool write_failed_ = false;
  bool too_large_ = false;
  int64_t written_ = 0;
  int64_t limit_ = 0;
  int result_ = 0;
  int64_t start_time_ = 0;
  int64_t last_sample_time_ = 0;
  int64_t bytes_at_last_sample_ = 0;
  int64_t average_speed_ = 0;
  int64_t stall_start_ = 0;
  int64_t resume_offset_ = 0;
};

}  // namespace launcher

#endif  // LAUNCHER_HTTP_CLIENT_H_
