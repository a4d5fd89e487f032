/*
 * Serves a remote file by position over one HTTP connection at a time, filling a cache file as
 * bytes arrive. Open parses the URL, makes a first request to learn the size and opens the cache.
 * Read calls cacheFile, which repeats CacheStep; that reads the cache file or calls RecvAt, which
 * reuses the connection or gets a new one from HttpGet. mutex_ guards the content's state and
 * socketMutex_ the connection with its position; where both are held, mutex_ is taken first.
 * CacheStep releases mutex_ while receiving, so state seen before must be looked up again.
 */
#include "tovel_rtc/player/http_stream.h"

#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "tovel_rtc/player/http_connection.h"
#include "tovel_rtc/player/http_head.h"
#include "webrtc/base/fileutils.h"

namespace tovel_rtc {

namespace {

constexpr int kMaxAttempts = 3;  // one offset gets this many retries after its first try

std::atomic<HttpStream::ConfigReader> g_config_reader{nullptr};

int ConfigInt(const char* key, int def) {
  // Loaded once, so the test and the call use the same pointer even when SetConfigReader runs in
  // between.
  HttpStream::ConfigReader reader = g_config_reader.load();
  return reader ? reader("HttpStream", key, def) : def;
}

// ResetReason is private to HttpStream, so this free function takes an int; the cases follow the
// order of that enum.
const char* ReasonText(int reason) {
  switch (reason) {
    case 0: return "socket error";
    case 1: return "user close";
    default: return "read require";
  }
}

// The URL's file name reduced to one name that stays inside the cache folder:
// letters, digits, '.', '-' and '_'; anything else becomes '_'; no leading dot.
std::string SafeCacheName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    out += keep ? c : '_';
    // The cap leaves room for a leading '_' and for ".tmp" or ".cfg" within the usual 255-byte
    // limit of a file name. Names that become equal here share one cache file; LoadSeg compares
    // the URL to tell them apart.
    if (out.size() >= 200) break;
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

}  // namespace

void HttpStream::SetConfigReader(ConfigReader reader) { g_config_reader.store(reader); }

HttpStream::HttpStream() : cacheSize_(ConfigInt("CacheSize", 0x80000)), logSeverity_(ConfigInt("Logger", 1)) {
  // StreamSeverity casts this number to rtc::LoggingSeverity, so a setting outside that range is
  // replaced here.
  if (logSeverity_ < rtc::LS_SENSITIVE || logSeverity_ > rtc::LS_NONE) logSeverity_ = rtc::LS_VERBOSE;
}

// Close saves the segment list, but the mutexes go with the object: no Read may still be running
// on another thread.
HttpStream::~HttpStream() { Close(); }

std::string HttpStream::Prefix() const {
  std::lock_guard<std::mutex> lock(idMutex_);
  return id_ + "> ";
}

void HttpStream::set_id(const char* format, ...) {
  if (!format) {
    std::lock_guard<std::mutex> lock(idMutex_);
    id_.clear();
    return;
  }
  char buffer[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // Prefix locks idMutex_, which is not recursive, so the log line must come before the lock
  // below.
  LOG(LS_INFO) << Prefix() << "set_id " << buffer;
  std::lock_guard<std::mutex> lock(idMutex_);
  id_ = buffer;
}

void HttpStream::set_cache_size(int bytes) {
  LOG(LS_INFO) << Prefix() << "set_cache_size " << cacheSize_.load() << "->" << bytes;
  cacheSize_.store(bytes);
}

std::string HttpStream::host() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}

std::string HttpStream::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

std::string HttpStream::cache_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cachePath_;
}

// A null or a text without "://" is refused before Close, so content already open stays open. A
// refusal further down leaves the stream closed.
bool HttpStream::Open(const char* url) {
  const std::string text = url ? url : "";
  const size_t sep = text.find("://");
  if (!url || sep == std::string::npos) {
    LOG(LS_WARNING) << Prefix() << "url invalid " << text;
    return false;
  }
  Close();
  // Taken after Open's own Close, so a different count later means that another Close came during
  // the request.
  const uint64_t closes = closeCount_.load();
  // The connection is plain TCP: a URL of another scheme would go out in the clear.
  if (sep != 4 || strncasecmp(text.c_str(), "http", 4) != 0) {
    LOG(LS_WARNING) << Prefix() << "url invalid, only http is served: " << text;
    return false;
  }
  const size_t slash = text.find('/', sep + 3);
  if (slash == std::string::npos) {
    LOG(LS_WARNING) << Prefix() << "url invalid, no path: " << text;
    return false;
  }
  const std::string authority = text.substr(sep + 3, slash - sep - 3);
  std::string host = authority;
  uint16_t port = 80;
  // Without a colon the port stays 80. A colon with nothing after it is a bad port, since
  // ParseDecimal64 refuses an empty text.
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    int64_t number = 0;
    if (!ParseDecimal64(authority.substr(colon + 1), &number) || number < 1 || number > 65535) {
      LOG(LS_WARNING) << Prefix() << "url invalid, bad port: " << text;
      return false;
    }
    port = static_cast<uint16_t>(number);
  }
  if (host.empty()) {
    LOG(LS_WARNING) << Prefix() << "url invalid, no host: " << text;
    return false;
  }
  const std::string path = text.substr(slash);
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t query = path.rfind('?');
  // For "/a/b.mp4?x=1" the last slash is at 2 and the '?' at 8, so five characters from 3 are
  // taken: "b.mp4". A '?' before the last slash cuts nothing.
  if (query != std::string::npos && query > path.rfind('/')) name = path.substr(path.rfind('/') + 1, query - path.rfind('/') - 1);

  std::string folder = CacheDir();
  if (folder.empty()) {
    SetCacheDir("temp");
    folder = CacheDir();
  } else {
    rtc::Filesystem::CreateFolder(rtc::Pathname(folder));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = text;
    host_ = host;
    path_ = path;
    cachePath_ = folder + SafeCacheName(name);
  }
  port_.store(port);

  // A length of 0 makes the request without receiving any body: StoreHead records the size and the
  // connection stands at 0, ready for the first Read. The result can be ignored, because a failed
  // request leaves contentSize_ at the 0 set by Close.
  RecvAt(0, 0, nullptr);
  bool result = false;
  bool cache_failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The size alone does not prove that the stream is still open, as StoreHead may set it after a
    // Close. Close raises the count before it takes mutex_, so either the count differs here, or
    // Close waits and then closes the file OpenCache has opened.
    if (contentSize_ > 0 && !cachePath_.empty() && closeCount_.load() == closes) {
      result = OpenCache();
      cache_failed = !result;
    }
  }
  if (cache_failed) resetHttp(kUserClose);
  LOG(LS_INFO) << Prefix() << "OpenBlock " << text << " return " << (result ? 1 : 0);
  return result;
}

void HttpStream::Close() {
  LOG(LS_INFO) << Prefix() << "Close";
  // The count must rise before the connection is dropped. HttpGet compares it under socketMutex_
  // before storing a socket, so it either sees the new count and stops, or has already stored the
  // socket, where resetHttp finds and cancels it.
  closeCount_.fetch_add(1);
  resetHttp(kUserClose);
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ >= 0) {
    close(file_);
    file_ = -1;
    // Must come before the clearing below, because SaveSeg writes the URL, MD5, size and segments.
    // A second Close finds file_ at -1 and saves nothing.
    if (contentSize_ > 0 && !cachePath_.empty()) SaveSeg(cachePath_ + ".cfg");
  }
  position_ = 0;
  contentSize_ = 0;
  url_.clear();
  host_.clear();
  path_.clear();
  contentMd5_.clear();
  cachePath_.clear();
  segments_.clear();
}

// Connects, sends one GET and reads the response head. The connection returned stands at the first
// byte of the body; RecvAt then sets socketPos_ to match. Call it without mutex_, which it and
// StoreHead take.
std::shared_ptr<HttpConnection> HttpStream::HttpGet(int64_t offset) {
  std::string host, path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host = host_;
    path = path_;
  }
  // Taken before the name lookup, which can block, so that a Close during the lookup is noticed
  // before a socket is stored.
  const uint64_t closes = closeCount_.load();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port_.load()).c_str(), &hints, &found);
  if (rc != 0 || !found) {
    LOG_V(StreamSeverity()) << Prefix() << "get addrinfo fail " << rc;
    return nullptr;
  }
  std::shared_ptr<HttpConnection> conn;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto attempt = std::make_shared<HttpConnection>();
    if (!attempt->Create(a->ai_family, a->ai_socktype, a->ai_protocol)) {
      LOG(LS_WARNING) << Prefix() << "unable to create socket";
      break;
    }
    {
      // Stored before connecting, so that Close reaches a connect in progress.
      std::lock_guard<std::mutex> lock(socketMutex_);
      if (closeCount_.load() != closes) break;
      socket_ = attempt;
      // -1 keeps ReadAheadTo and RecvAt from using a connection whose head has not been read yet.
      socketPos_ = -1;
    }
    if (attempt->Connect(a->ai_addr, a->ai_addrlen)) {
      conn = attempt;
      break;
    }
    LOG(LS_WARNING) << Prefix() << "unable to connect socket";
    DropIfCurrent(attempt);
    if (attempt->cancelled()) break;
  }
  freeaddrinfo(found);
  if (!conn) {
    LOG(LS_WARNING) << Prefix() << "unable to connect to " << host;
    return nullptr;
  }

  std::string request = "GET " + path + " HTTP/1.1\r\nHost:" + host + "\r\n";
  // Offset 0 is asked without a range, because StoreHead takes the content size from a 200 answer.
  // A range is left open at its end, so the same connection can serve the reads that follow.
  if (offset > 0) request += "Range: bytes=" + std::to_string(offset) + "-\r\n";
  request += "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nConnection:Keep-Alive\r\n\r\n";
  LOG_V(StreamSeverity()) << Prefix() << "HttpGet " << offset;
  LOG(LS_VERBOSE) << Prefix() << "http require " << request;
  const ssize_t sent = conn->Send(request.data(), request.size());
  if (sent != static_cast<ssize_t>(request.size())) {
    LOG(LS_WARNING) << Prefix() << "http request error " << sent;
    DropIfCurrent(conn);
    return nullptr;
  }

  std::string head;
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the empty line is taken: the next Recv must start
    // at the first byte of the body.
    if (conn->Recv(&c, 1) != 1) {
      LOG_V(StreamSeverity()) << Prefix() << "socket recv error";
      DropIfCurrent(conn);
      return nullptr;
    }
    if (c != '\0') head += c;
    if (c == '\n' && head.size() > 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    if (head.size() >= kMaxHttpHeadBytes) {
      LOG(LS_WARNING) << Prefix() << "http response head too long";
      DropIfCurrent(conn);
      return nullptr;
    }
  }
  LOG_V(StreamSeverity()) << Prefix() << "http response " << head;
  HttpHead parsed;
  if (!ParseHttpHead(head, &parsed)) {
    LOG(LS_VERBOSE) << Prefix() << "http response header parse error \n" << head;
    DropIfCurrent(conn);
    return nullptr;
  }
  if (parsed.version_missing) LOG(LS_VERBOSE) << Prefix() << "HTTP version missing from response";
  if (!StoreHead(parsed, offset, conn.get())) {
    DropIfCurrent(conn);
    return nullptr;
  }
  return conn;
}

// Accepts a 200 for offset 0 and a 206 for a later offset. A 200 to a ranged request is refused,
// since its body starts at byte 0 and would be cached at the wrong place.
bool HttpStream::StoreHead(const HttpHead& head, int64_t offset, HttpConnection* conn) {
  const int64_t length = head.ContentLength();
  std::unique_lock<std::mutex> lock(mutex_);
  if (head.HasTransferCoding()) {
    // The body would not be the content's bytes.
    LOG(LS_WARNING) << Prefix() << "http request " << path_ << " refused: transfer coding "
                    << *head.Field("transfer-encoding");
    return false;
  }
  if (offset == 0 && head.status == 200) {
    // Asked again from the start while the content is open: only the same content will do,
    // or the stream would read past the size it was opened with.
    if (file_ >= 0 && length != contentSize_) {
      LOG(LS_WARNING) << Prefix() << "http request " << path_ << " answered size " << length << " for "
                      << contentSize_;
      return false;
    }
    // A missing or unusable Content-Length stores 0 here, and Open then fails, as it needs a size
    // above 0.
    contentSize_ = length;
    if (const std::string* md5 = head.Field("content-md5")) contentMd5_ = *md5;
    return true;
  }
  if (offset > 0 && head.status == 206) {
    int64_t first = 0, last = 0, total = 0;
    if (head.ContentRange(&first, &last, &total)) {
      if (total != contentSize_)
        LOG(LS_WARNING) << Prefix() << "content length change! " << contentSize_ << "->" << total;
      // Bytes of another offset would be cached at this one.
      if (first != offset) {
        LOG(LS_WARNING) << Prefix() << "http request " << path_ << " answered range " << first << " for " << offset;
        return false;
      }
    }
    return true;
  }
  // Copied because Close may clear path_ once mutex_ is released, and it is released because the
  // receive below can block.
  const std::string path = path_;
  lock.unlock();
  char body[512] = {0};
  ssize_t got = 0;
  // Takes the start of the error text for the log. With no known length nothing is received, as
  // the server might send nothing and keep the connection open.
  if (length > 0) got = conn->Recv(body, static_cast<size_t>(std::min<int64_t>(length, 511)));
  LOG_V(StreamSeverity()) << Prefix() << "http request " << path << " code " << head.status << ", error=\n"
                          << length << ":" << std::string(body, got > 0 ? static_cast<size_t>(got) : 0);
  return false;
}

// The connection is taken out under the lock and cancelled outside it. The local shared pointer
// keeps it alive until Cancel returns.
void HttpStream::resetHttp(ResetReason reason) {
  std::shared_ptr<HttpConnection> conn;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    conn.swap(socket_);
    socketPos_ = -1;
  }
  if (!conn) return;
  LOG_V(StreamSeverity()) << Prefix() << "resetHttp reason " << ReasonText(reason);
  conn->Cancel();
}

// Unlike resetHttp, this leaves a newer connection in place: a thread that failed on an old one
// ends only that one.
void HttpStream::DropIfCurrent(const std::shared_ptr<HttpConnection>& conn) {
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ == conn) {
      socket_.reset();
      socketPos_ = -1;
    }
  }
  conn->Cancel();
}

// Does one receive at `offset` and returns its count, or 0 or less on failure. mutex_ must not be
// held, because HttpGet takes it.
int HttpStream::RecvAt(int64_t offset, int len, uint8_t* buffer) {
  std::shared_ptr<HttpConnection> conn;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // Only an exact match is reused: a connection at 4096 serves offset 4096, while any other
    // offset needs a new request.
    if (socket_ && socketPos_ == offset) conn = socket_;
  }
  if (!conn) {
    resetHttp(kReadRequire);
    conn = HttpGet(offset);
    if (!conn) {
      LOG(LS_INFO) << Prefix() << "unable to getSocket from " << offset;
      return -1;
    }
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ != conn) return -1;  // closed meanwhile
    socketPos_ = offset;
  }
  if (len == 0) return 0;
  const ssize_t n = conn->Recv(buffer, static_cast<size_t>(len));
  if (n > 0) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    // After a Close or a replacement the position belongs to another connection or is -1, so it
    // must not be advanced.
    if (socket_ == conn) socketPos_ += n;
    return static_cast<int>(n);
  }
  int64_t pos = -1;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    pos = socketPos_;
  }
  LOG_V(StreamSeverity()) << Prefix() << "socket recv error " << n << " pos= " << pos;
  LOG_V(StreamSeverity()) << Prefix() << "resetHttp reason " << ReasonText(kSocketError);
  // An orderly end (0) drops the connection just as an error does, so the next try sends a new
  // request from the same offset.
  DropIfCurrent(conn);
  return static_cast<int>(n);
}

// Finds the range that holds `offset` or ends right at it; ends are exclusive. With [0,100) and
// [200,300), offsets 50 and 100 give the first, 200 gives the second and 150 gives end(). A range
// ending at the offset counts because new bytes there extend it.
std::map<int64_t, int64_t>::iterator HttpStream::FindSegment(int64_t offset) {
  for (auto it = segments_.begin(); it != segments_.end(); ++it) {
    if (it->first > offset) break;
    if (it->second >= offset) return it;
  }
  return segments_.end();
}

bool HttpStream::ReadAheadTo(std::unique_lock<std::mutex>& lock, int64_t offset) {
  int64_t from = -1;
  {
    std::lock_guard<std::mutex> socket(socketMutex_);
    if (socket_) from = socketPos_;
  }
  // CacheStep can call this method again from the loop below, so readingAhead_ stops the
  // recursion. With the connection at 1000000, a read at 1200000 is reached by reading on; one at
  // 1600000 is 600000 bytes away, beyond the 524288 allowed.
  if (readingAhead_ || from < 0 || from >= offset || offset - from > kReadAheadBytes) return false;
  // Only through bytes nobody has: a cached range on the way would be served from the
  // cache and leave the connection behind it.
  const auto at = FindSegment(from);
  if (at != segments_.end() && at->second > from) return false;
  // With [3000,5000) cached, going from 1000 to 6000 is refused, but going from 1000 to 3000 is
  // allowed.
  const auto next = segments_.upper_bound(from);
  if (next != segments_.end() && next->first < offset) return false;
  readingAhead_ = true;
  // A scratch buffer, overwritten by each step; the bytes are kept by CacheStep in the cache file.
  std::vector<uint8_t> skipped(static_cast<size_t>(std::min<int64_t>(offset - from, 64 * 1024)));
  while (from < offset && file_ >= 0) {
    const int step =
        CacheStep(lock, from, static_cast<int>(std::min<int64_t>(offset - from, static_cast<int64_t>(skipped.size()))),
                  skipped.data());
    if (step <= 0) break;
    from += step;
  }
  readingAhead_ = false;
  return from == offset;
}

// The caller holds `lock`, and gets it back held. It is released during a receive, here or through
// ReadAheadTo, so iterators and file_ must be taken afresh after either.
int HttpStream::CacheStep(std::unique_lock<std::mutex>& lock, int64_t offset, int len, uint8_t* out) {
  if (file_ < 0 || len <= 0) return 0;
  auto it = FindSegment(offset);
  if (it == segments_.end() || it->second == offset) {
    // Not cached: a short way past the connection's position, the connection goes on
    // there (caching what lies between) instead of asking the server again.
    bool moved = false;
    {
      std::lock_guard<std::mutex> socket(socketMutex_);
      moved = socket_ && socketPos_ != offset;
    }
    if (moved) {
      ReadAheadTo(lock, offset);
      if (file_ < 0) return 0;
      it = FindSegment(offset);  // the ranges may have merged on the way
    }
  }
  if (it == segments_.end()) {
    // An empty range marks where the download starts; the bytes received below extend it.
    it = segments_.emplace(offset, offset).first;
    LOG(LS_INFO) << Prefix() << "create segment " << offset;
  }
  if (it->second > offset) {
    // With a range ending at 500, a read of 300 at 400 gives 100 bytes; cacheFile asks for the
    // rest in another step.
    const int count = static_cast<int>(std::min<int64_t>(len, it->second - offset));
    LOG_V(StreamSeverity()) << Prefix() << "read " << offset << " size " << count << " from cached";
    const ssize_t got = pread(file_, out, static_cast<size_t>(count), offset);
    if (got <= 0) {
      LOG(LS_WARNING) << Prefix() << "unable to read cache at " << offset;
      return -1;
    }
    return static_cast<int>(got);
  }
  // One receive takes what the socket holds, up to the rest of the read, straight
  // into the caller's buffer; never past the next cached range.
  int64_t want = len;
  auto next = std::next(it);
  // With the next range starting at 700, a read of 1000 at 500 receives at most 200 bytes.
  if (next != segments_.end()) want = std::min(want, next->first - offset);
  if (want <= 0) return 0;
  // Released so that Seek, Pos and Close can go on while the network blocks.
  lock.unlock();
  const int got = RecvAt(offset, static_cast<int>(want), out);
  lock.lock();
  if (got <= 0 || file_ < 0) return got;
  it = FindSegment(offset);
  if (it == segments_.end()) return got;
  if (pwrite(file_, out, static_cast<size_t>(got), offset) != got) {
    // Not on disk, so not cached: the range stays missing.
    LOG(LS_WARNING) << Prefix() << "unable to write cache at " << offset;
    return -1;
  }
  // 200 bytes received at 500 turn [0,500) into [0,700). A next range [700,900) now touches it,
  // and the two become [0,900). The ranges must stay apart from each other, because FindSegment
  // returns the first that fits.
  const int64_t end = offset + got;
  if (end >= it->second) it->second = end;
  next = std::next(it);
  if (next != segments_.end() && end >= next->first) {
    LOG_V(StreamSeverity()) << Prefix() << "Merge Segment [" << it->first << "," << end << "], [" << next->first
                            << "," << next->second << "], content-size " << contentSize_;
    it->second = std::max(it->second, next->second);
    segments_.erase(next);
  }
  return got;
}

// Fills `out` step by step and returns the count reached, which is less than `len` after a Close
// or too many failures in a row.
int HttpStream::cacheFile(int64_t offset, int len, uint8_t* out) {
  if (len < 1) {
    LOG(LS_WARNING) << Prefix() << "no need to cache " << len << ", pos=" << offset;
    return 0;
  }
  int total = 0;
  int attempts = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (total < len && file_ >= 0) {
    const int step = CacheStep(lock, offset, len - total, out + total);
    if (step >= 1) {
      offset += step;
      total += step;
      attempts = 0;
      continue;
    }
    ++attempts;
    // Failures 1 to 3 are retried and the fourth ends the loop. Progress sets the count back to 0,
    // so the limit holds for one offset.
    if (attempts > kMaxAttempts) {
      LOG(LS_INFO) << Prefix() << attempts << "too much retry, break cacheFile at pos " << offset;
      break;
    }
    LOG(LS_INFO) << Prefix() << attempts << ">retry cacheFile at pos " << offset;
  }
  return total;
}

int HttpStream::Read(uint8_t* buffer, int len) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (file_ < 0) {
    LOG(LS_WARNING) << Prefix() << "skip read " << len << " without tmp file";
    return 0;
  }
  if (!buffer || len <= 0) return 0;
  if (contentSize_ > 0 && position_ + len > contentSize_) {
    LOG(LS_WARNING) << Prefix() << "read much, reset size from " << len << " to " << contentSize_ - position_;
    // At 900 of 1000 bytes a read of 300 is cut to 100; at the end it is cut to 0, and Read
    // returns 0.
    len = static_cast<int>(contentSize_ - position_);
  }
  const int64_t start = position_;
  // cacheFile locks mutex_ itself, so holding it here would deadlock.
  lock.unlock();
  // Cached bytes come from the cache file, the others straight from the socket.
  const int n = len > 0 ? cacheFile(start, len, buffer) : 0;
  lock.lock();
  // After a Close during the read, 0 is returned even if bytes have reached the buffer.
  if (n <= 0 || file_ < 0) return 0;
  // A Seek made during the read wins: the position advances only if it is still where the read
  // began.
  if (position_ == start) position_ = start + n;
  return n;
}

// Moves only position_; the connection is left alone until the next Read finds out whether it can
// serve the new place.
int HttpStream::Seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = position_; break;
    case 2: base = contentSize_; break;
    default:
      LOG(LS_WARNING) << Prefix() << "unsupported seek " << whence << " " << offset;
      return -1;
  }
  int64_t target = 0;
  // The end itself is a valid target. From the end of 1000 bytes, an offset of -100 gives 900,
  // while 1 gives 1001 and fails. A sum that overflows fails as well.
  if (!__builtin_add_overflow(base, offset, &target) && contentSize_ > 0 && target >= 0 && target <= contentSize_) {
    position_ = target;
    LOG(LS_INFO) << Prefix() << "seek " << target;
    return 0;
  }
  LOG(LS_WARNING) << Prefix() << "seek args error " << target << " content_size " << contentSize_;
  return -1;
}

int64_t HttpStream::Pos() {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

int64_t HttpStream::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return contentSize_;
}

}  // namespace tovel_rtc
