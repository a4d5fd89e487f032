// Downloads of the engine: each file task runs on a worker thread of its own (libcurl)
// into "<storage path>.tmp", renamed when complete. The callbacks run on that worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cocos2d {
namespace network {

class DownloadTask {
 public:
  static const int ERROR_NO_ERROR = 0;
  static const int ERROR_INVALID_PARAMS = -1;
  static const int ERROR_FILE_OP_FAILED = -2;
  static const int ERROR_IMPL_INTERNAL = -3;

  std::string identifier;
  std::string requestURL;
  std::string storagePath;
};

struct DownloaderHints {
  uint32_t countOfMaxProcessingTasks = 6;
  uint32_t timeoutInSeconds = 45;
  std::string tempFileNameSuffix = ".tmp";
};

class Downloader {
 public:
  Downloader();
  explicit Downloader(const DownloaderHints& hints);
  ~Downloader();  // stops running tasks and waits for their threads

  std::function<void(const DownloadTask& task)> onFileTaskSuccess;
  std::function<void(const DownloadTask& task, int64_t bytesReceived, int64_t totalBytesReceived,
                     int64_t totalBytesExpected)>
      onTaskProgress;
  std::function<void(const DownloadTask& task, int errorCode, int errorCodeInternal, const std::string& errorStr)>
      onTaskError;

  std::shared_ptr<const DownloadTask> createDownloadFileTask(const std::string& srcUrl, const std::string& storagePath,
                                                             const std::string& identifier = "");

 private:
  void Run(std::shared_ptr<const DownloadTask> task);
  DownloaderHints hints_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace network
}  // namespace cocos2d
