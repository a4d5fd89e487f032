// Background transfers behind the Lua module base.c: the download queue (one
// worker, one download at a time, oldest first), multipart uploads and unzip,
// each upload and unzip on a detached thread of its own. Results reach Lua
// handlers only on the engine's main thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovel_cocos {

// Result codes of a download beyond libcurl's own error codes.
constexpr int kDownloadNoHandle = 999999;
constexpr int kDownloadBadFile = 1000000;
constexpr int kDownloadBadStatus = 1000001;
constexpr int kDownloadBadLength = 1000002;

// TLS settings of the transfers: a CA bundle replacing the system's (config.ini
// [App] CurlCAFile), empty for the system's.
struct TransferTls {
  std::string ca_file;
  static TransferTls FromConfig();
};

class downloadWork {
 public:
  virtual ~downloadWork() = default;
  virtual bool run() = 0;  // true on success
};

// An HTTP GET into a file; the result (0 or a code above) goes to the handler.
class download2file : public downloadWork {
 public:
  download2file(std::string url, std::string path, int handler, TransferTls tls);
  bool run() override;
  int result() const { return result_; }

 private:
  std::string url_;
  std::string path_;
  int handler_;
  TransferTls tls_;
  int result_ = 0;
};

// The process-wide download queue; created on first use, lives until exit.
class ResourcesUpdate {
 public:
  static ResourcesUpdate* GetInstance();

  // Queues a download; nothing for a null URL or path.
  void AddDownload(const char* url, const char* path, int handler);
  // Bytes received and expected, from the last progress report of any download.
  void GetProgress(double* downloaded, double* total) const;
  void SetProgress(double downloaded, double total);

 private:
  ResourcesUpdate();
  void WorkerLoop();

  std::recursive_mutex lock_;
  std::deque<download2file*> queue_;  // new at the front, oldest at the back
  std::atomic<double> downloaded_{0};
  std::atomic<double> total_{0};
};

// A multipart upload: text fields in ascending order of their names, then the
// file part. Without a content type (the storage-service variant) libcurl
// picks one from the file name, and the status is read only after a
// successful transfer.
struct UploadJob {
  std::string url;
  std::string path;
  std::string field = "ufile01";
  std::string content_type = "application/octet-stream";
  bool storage_service = false;
  int handler = 0;
  int progress_handler = 0;
  std::map<std::string, std::string> fields;
  TransferTls tls;
};
void StartUpload(UploadJob job);

// Unzip progress: (current, total), shared by all unzips, never reset.
void GetUnZipProgress(int* current, int* total);
// Unzips on the calling thread and returns the result code (0, or -1 to -8);
// entries whose names would leave `destination` are refused with -6.
int UnzipArchive(const std::string& zip_path, const std::string& destination);
// UnzipArchive on a detached thread; the code goes to the handler.
void StartUnzip(std::string zip_path, std::string destination, int handler);

}  // namespace tovel_cocos
