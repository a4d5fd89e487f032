/*
 * Moves bytes between the program and either a stdio stream or a caller's provider, tracking the
 * position itself so that both look alike. Opening first closes whatever was open, so at most one
 * of the two handles is set and the operations branch on it. Reads and writes carry on from where
 * the last seek or transfer ended. The size is measured on demand and cached until an open or a
 * truncation drops it. The log settings are process-wide, shared by all open files.
 */
#include "mp4file.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace mp4 {

static MP4LogCallback g_logCallback = nullptr;
static MP4LogLevel g_logLevel = MP4_LOG_ERROR;

void Log(MP4LogLevel level, const char* fmt, ...) {
  if (level > g_logLevel) return;
  va_list ap;
  va_start(ap, fmt);
  if (g_logCallback) {
    // The callback gets the live va_list, so it has to format within this call: va_end below ends
    // its life.
    g_logCallback(level, fmt, ap);
  } else {
    std::fputs("mp4v2: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
  }
  va_end(ap);
}

void SetLogCallback(MP4LogCallback cb) { g_logCallback = cb; }
void SetLogLevel(MP4LogLevel level) { g_logLevel = level; }

bool ByteIO::OpenFile(const char* path, const char* mode) {
  Close();
  file_ = std::fopen(path, mode);
  pos_ = 0;
  size_ = -1;
  return file_ != nullptr;
}

bool ByteIO::OpenProvider(const char* name, const MP4FileProvider* provider, MP4FileMode mode) {
  Close();
  // A null write is let through, so a read-only provider can open; WriteAll then fails.
  if (!provider || !provider->open || !provider->seek || !provider->read || !provider->close) return false;
  handle_ = provider->open(name, mode);
  if (!handle_) return false;
  provider_ = *provider;
  pos_ = 0;
  size_ = -1;
  return true;
}

void ByteIO::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (handle_ && provider_.close) provider_.close(handle_);
  handle_ = nullptr;
}

bool ByteIO::Seek(uint64_t pos) {
  if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
  if (file_) {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  } else if (handle_) {
    if (provider_.seek(handle_, static_cast<int64_t>(pos)) != 0) return false;
  } else {
    return false;
  }
  pos_ = pos;
  return true;
}

bool ByteIO::ReadExact(void* buffer, uint64_t size) {
  if (size == 0) return true;
  if (file_) {
    size_t n = std::fread(buffer, 1, size, file_);
    pos_ += n;
    return n == size;
  }
  if (!handle_) return false;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  // A provider may deliver less than asked, so the loop resumes at done until an error or an empty
  // read. The position still advances by what arrived.
  while (done < size) {
    int64_t got = 0;
    if (provider_.read(handle_, out + done, static_cast<int64_t>(size - done), &got, static_cast<int64_t>(size - done)) != 0)
      break;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  pos_ += done;
  return done == size;
}

bool ByteIO::WriteAll(const void* buffer, uint64_t size) {
  if (size == 0) return true;
  if (file_) {
    size_t n = std::fwrite(buffer, 1, size, file_);
    pos_ += n;
    if (n != size) error_ = errno;
    return n == size;
  }
  if (!handle_ || !provider_.write) return false;
  int64_t put = 0;
  if (provider_.write(handle_, buffer, static_cast<int64_t>(size), &put, static_cast<int64_t>(size)) != 0) return false;
  pos_ += static_cast<uint64_t>(put);
  return put == static_cast<int64_t>(size);
}

uint64_t ByteIO::Size() {
  if (size_ >= 0) return static_cast<uint64_t>(size_);
  uint64_t here = pos_;
  if (file_) {
    if (fseeko(file_, 0, SEEK_END) != 0) return 0;
    size_ = ftello(file_);
    fseeko(file_, static_cast<off_t>(here), SEEK_SET);
  } else if (handle_) {
    // Providers have no size call: find the end by probing reads from the current spot.
    uint64_t lo = 0, hi = 1;
    uint8_t b;
    auto exists = [&](uint64_t p) { return provider_.seek(handle_, static_cast<int64_t>(p)) == 0 && ReadExact(&b, 1); };
    // hi doubles until a read there fails, then the gap is halved. With 5 bytes, 1, 2 and 4 exist
    // and 8 does not; 6 and 5 then fail, which leaves lo at 4 and a size of 5.
    while (hi < (1ull << 40) && exists(hi)) { lo = hi; hi *= 2; }
    if (!exists(0)) { size_ = 0; Seek(here); return 0; }
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (exists(mid)) lo = mid; else hi = mid;
    }
    size_ = static_cast<int64_t>(lo + 1);
    Seek(here);
  }
  return size_ < 0 ? 0 : static_cast<uint64_t>(size_);
}

bool ByteIO::Flush() {
  if (!file_) return true;
  if (std::fflush(file_) == 0) return true;
  error_ = errno;
  return false;
}

bool ByteIO::Truncate(uint64_t size) {
  if (!file_) return false;
  // Bytes that did not reach the file must not follow it there later.
  __fpurge(file_);
  bool ok = ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
  size_ = -1;
  return Seek(size) && ok;
}

// The pointer goes into the tracks vector, so adding a track can invalidate it. Id 0 never
// matches.
Track* File::FindTrack(MP4TrackId id) {
  for (auto& t : tracks)
    if (t.id == id && id != 0) return &t;
  return nullptr;
}

}  // namespace mp4
