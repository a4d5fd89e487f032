/*
 * Fetches URLs into files with libcurl. createDownloadFileTask() starts a thread in Run(), where
 * curl_easy_perform() hands incoming data to Write() and regularly asks Progress() whether to go
 * on. The callbacks are read without a lock, so set them before creating the first task.
 */
#include "network/CCDownloader.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>

namespace cocos2d {
namespace network {

namespace {

// Lives on the stack of Run() and reaches both curl callbacks as their user pointer. They run
// inside curl_easy_perform() on the same thread, so the counters need no lock.
struct Transfer {
  Downloader* owner;
  const DownloadTask* task;
  const std::function<void(const DownloadTask&, int64_t, int64_t, int64_t)>* progress;
  const std::atomic<bool>* stopping;
  FILE* file = nullptr;
  int64_t received = 0;
  int64_t reported = 0;
  int64_t expected = 0;
  std::chrono::steady_clock::time_point last_report;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A count other than n makes curl abort with a write error, which Run() then reports.
  if (fwrite(data, 1, n, t->file) != n) return 0;
  t->received += static_cast<int64_t>(n);
  auto now = std::chrono::steady_clock::now();
  // At most one report per 50 ms. With 10000 bytes reported and 26000 received, the callback gets
  // 16000 as the new part; Run() reports what is left at the end.
  if (*t->progress && now - t->last_report >= std::chrono::milliseconds(50)) {
    (*t->progress)(*t->task, t->received - t->reported, t->received, t->expected);
    t->reported = t->received;
    t->last_report = now;
  }
  return n;
}

int Progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  Transfer* t = static_cast<Transfer*>(user);
  if (total > 0) t->expected = total;
  // Nonzero aborts the transfer; this is how the destructor stops a running download.
  return t->stopping->load() ? 1 : 0;
}

}  // namespace

Downloader::Downloader() : Downloader(DownloaderHints()) {}

Downloader::Downloader(const DownloaderHints& hints) : hints_(hints) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Downloader::~Downloader() {
  stopping_ = true;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined after it is released, so the wait does not hold the
    // mutex.
    workers.swap(workers_);
  }
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
}

std::shared_ptr<const DownloadTask> Downloader::createDownloadFileTask(const std::string& srcUrl,
                                                                     const std::string& storagePath,
                                                                     const std::string& identifier) {
  auto task = std::make_shared<DownloadTask>();
  task->requestURL = srcUrl;
  task->storagePath = storagePath;
  task->identifier = identifier;
  std::lock_guard<std::mutex> lock(mutex_);
  // The lambda holds its own reference, so the task outlives a caller that drops the returned
  // pointer.
  workers_.emplace_back([this, task] { Run(task); });
  return task;
}

void Downloader::Run(std::shared_ptr<const DownloadTask> task) {
  auto fail = [&](int code, int internal, const std::string& text) {
    if (onTaskError) onTaskError(*task, code, internal, text);
  };
  if (task->requestURL.empty() || task->storagePath.empty()) {
    fail(DownloadTask::ERROR_INVALID_PARAMS, 0, "no URL or storage path");
    return;
  }
  std::string temp = task->storagePath + hints_.tempFileNameSuffix;
  FILE* file = fopen(temp.c_str(), "wb");
  if (!file) {
    fail(DownloadTask::ERROR_FILE_OP_FAILED, 0, "cannot open " + temp);
    return;
  }
  Transfer t{this, task.get(), &onTaskProgress, &stopping_, nullptr, 0, 0, 0, {}};
  t.file = file;
  t.last_report = std::chrono::steady_clock::now();
  CURL* curl = curl_easy_init();
  if (!curl) {
    fclose(file);
    remove(temp.c_str());
    fail(DownloadTask::ERROR_IMPL_INTERNAL, 0, "no transfer handle");
    return;
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, task->requestURL.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Turns HTTP statuses of 400 and above into errors, so an error page is not stored as the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(hints_.timeoutInSeconds));
  // Gives up after timeoutInSeconds below 1 byte per second; a slow but steady download has no
  // overall time limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(hints_.timeoutInSeconds));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Closing flushes buffered data and can fail, for example on a full disk, so its result counts
  // as part of the download.
  bool closed = fclose(file) == 0;
  if (rc != CURLE_OK || !closed) {
    remove(temp.c_str());
    fail(DownloadTask::ERROR_IMPL_INTERNAL, rc != CURLE_OK ? static_cast<int>(rc) : static_cast<int>(status),
         error[0] ? error : curl_easy_strerror(rc));
    return;
  }
  // Passes the received size as the expected one too, so the last report is complete even if the
  // server sent no length.
  if (onTaskProgress && t.received != t.reported) onTaskProgress(*task, t.received - t.reported, t.received, t.received);
  if (rename(temp.c_str(), task->storagePath.c_str()) != 0) {
    remove(temp.c_str());
    fail(DownloadTask::ERROR_FILE_OP_FAILED, 0, "cannot rename " + temp);
    return;
  }
  if (onFileTaskSuccess) onFileTaskSuccess(*task);
}

}  // namespace network
}  // namespace cocos2d
