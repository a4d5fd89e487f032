// A byte source over HTTP/1.1 that reads a remote file as if it were local:
// every downloaded byte lands in a cache file of the full content size, and a
// list of downloaded ranges ("segments") says which parts hold data. A read is
// served from the cache file; missing bytes are fetched first, on the reading
// thread, with ranged GET requests. The list is saved beside the cache file at
// Close, so a later Open of the same content reads its cached ranges from disk.
//
// Threads: Read runs on the reading thread; Seek, Pos, Size and Close may come
// from any other. Close ends a connect or receive blocked in Read.
#ifndef TOVEL_RTC_PLAYER_HTTP_STREAM_H_
#define TOVEL_RTC_PLAYER_HTTP_STREAM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "clipsave/ClipSaveApi.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

struct HttpHead;
class HttpConnection;

class HttpStream : public IReadStream {
 public:
  // Reads the settings (section "HttpStream": CacheSize, Logger) through the
  // hook of SetConfigReader.
  HttpStream();
  virtual ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  bool Open(const char* url) override;
  void Close() override;
  int Read(uint8_t* buffer, int length) override;
  int Seek(int64_t offset, int whence) override;  // 0 from start, 1 from Pos, 2 from Size
  int64_t Pos() override;
  int64_t Size() override;

  void set_id(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void set_cache_size(int bytes);
  int cache_size() const { return cacheSize_.load(); }

  // The process-wide cache folder; compacts it when its volume runs low.
  static bool SetCacheDir(const char* folder);
  static std::string CacheDir();

  // How the settings are read (the program passes its config.ini reader);
  // without one the defaults hold.
  using ConfigReader = int (*)(const char* section, const char* key, int def);
  static void SetConfigReader(ConfigReader reader);
  // Free bytes of the volume holding a folder, -1 when unknown. Replaceable
  // so that tests can play a full disk; null restores statvfs.
  using FreeSpaceProbe = std::function<int64_t(const std::string& folder)>;
  static void SetFreeSpaceProbe(FreeSpaceProbe probe);

  // What Open took from the URL (for tests and logs).
  std::string host() const;
  std::string path() const;
  uint16_t port() const { return port_; }
  std::string cache_path() const;

 private:
  enum ResetReason { kSocketError, kUserClose, kReadRequire };
  // How far ahead of the connection a read may start and still be served by it: an
  // MP4's tracks interleave, so its reads jump a little ahead and back all the time.
  static constexpr int64_t kReadAheadBytes = 512 * 1024;

  std::shared_ptr<HttpConnection> HttpGet(int64_t offset);
  void resetHttp(ResetReason reason);
  // Forgets `conn` when it is still the stream's connection, and ends its waits.
  void DropIfCurrent(const std::shared_ptr<HttpConnection>& conn);
  int RecvAt(int64_t offset, int len, uint8_t* buffer);
  // Puts up to `len` bytes at `offset` into `out`, receiving (and caching) them when
  // they are not cached yet; the count, or <= 0 on failure.
  int CacheStep(std::unique_lock<std::mutex>& lock, int64_t offset, int len, uint8_t* out);
  // Receives and caches the bytes from the connection's position up to `offset`, when
  // that is a short way ahead and none of them is cached; true when the connection
  // then stands at `offset`.
  bool ReadAheadTo(std::unique_lock<std::mutex>& lock, int64_t offset);
  int cacheFile(int64_t offset, int len, uint8_t* out);
  std::map<int64_t, int64_t>::iterator FindSegment(int64_t offset);
  bool OpenCache();
  bool SaveSeg(const std::string& path);
  bool LoadSeg(const std::string& path);
  bool StoreHead(const HttpHead& head, int64_t offset, HttpConnection* conn);
  std::string Prefix() const;
  rtc::LoggingSeverity StreamSeverity() const { return static_cast<rtc::LoggingSeverity>(logSeverity_); }

  // Set by Open on the reading thread, cleared by Close.
  std::string url_;
  std::string host_;
  std::string path_;
  std::atomic<uint16_t> port_{80};
  std::string cachePath_;
  // Under mutex_.
  std::string contentMd5_;
  int64_t contentSize_ = 0;
  int file_ = -1;
  int64_t position_ = 0;
  std::map<int64_t, int64_t> segments_;
  bool readingAhead_ = false;
  mutable std::mutex mutex_;
  // The connection: under socketMutex_ (never held while blocking).
  std::shared_ptr<HttpConnection> socket_;
  int64_t socketPos_ = -1;
  std::atomic<uint64_t> closeCount_{0};  // Close calls so far; work begun before one is dropped
  mutable std::mutex socketMutex_;

  std::atomic<int> cacheSize_;
  int logSeverity_;
  mutable std::mutex idMutex_;
  std::string id_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_HTTP_STREAM_H_
