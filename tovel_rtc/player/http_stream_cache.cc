// The disk cache of HttpStream: the process-wide folder and its compaction,
// the ".tmp" data file of the full content size and its ".cfg" segment list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "tovel_rtc/player/http_stream.h"
#include "tovel_rtc/player/seg_file.h"
#include "webrtc/base/fileutils.h"

namespace tovel_rtc {

namespace {

constexpr int64_t kCompactBelowFreeBytes = 524288000;  // 500 MiB
constexpr time_t kCompactAgeSeconds = 86400;

// Guards the folder and the probe, which all streams share.
std::mutex g_cache_mutex;
std::string g_cache_folder;
HttpStream::FreeSpaceProbe g_free_space_probe;

int64_t FreeSpace(const std::string& folder) {
  HttpStream::FreeSpaceProbe probe;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // Copied so that the probe runs without the lock: it may call CacheDir, and replacing it
    // meanwhile does not affect this call.
    probe = g_free_space_probe;
  }
  if (probe) return probe(folder);
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. Both are
  // widened first, so the product is not computed in 32 bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool EndsWith(const std::string& s, const char* tail) {
  const std::string t(tail);
  // The length test comes first, since the subtraction would wrap for a shorter name.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Deletes the cache's old files: only names ending in ".tmp" or ".cfg", never a
// folder, a link removed as the link itself.
void Compact(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!EndsWith(name, ".tmp") && !EndsWith(name, ".cfg")) continue;
    struct stat st;
    // Works because SetCacheDir ends the folder with a separator.
    const std::string path = folder + name;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Age is the time since the last modification: at 86399 seconds a file stays, at 86400 it
    // goes. Data file and list are judged apart, and OpenCache copes with either one missing.
    if (now - st.st_mtime < kCompactAgeSeconds) continue;
    if (unlink(path.c_str()) == 0)
      LOG(LS_INFO) << "remove " << name << ", size " << static_cast<int64_t>(st.st_size);
  }
  closedir(dir);
}

// Reads a regular file of at most `limit` bytes; false for anything else.
bool ReadSmallRegularFile(const std::string& path, int64_t limit, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the open descriptor, so the file tested is the file read, and before the buffer is
  // sized from st_size.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  if (ok) {
    out->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < out->size()) {
      const ssize_t n = read(fd, &(*out)[got], out->size() - got);
      // A short read keeps the bytes that arrived and the result stays true; ParseSegFile decides
      // whether the text is usable.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out->resize(got);
  }
  close(fd);
  return ok;
}

}  // namespace

void HttpStream::SetFreeSpaceProbe(FreeSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_free_space_probe = std::move(probe);
}

std::string HttpStream::CacheDir() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache_folder;
}

bool HttpStream::SetCacheDir(const char* folder) {
  if (!folder) return false;
  std::string path = folder;
  // File names are appended directly to the folder, so "temp" becomes "temp/".
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // The lock ends with this block because FreeSpace below takes the same mutex.
    g_cache_folder = path;
  }
  LOG(LS_INFO) << "HttpStream::SetCacheDir" << ": " << path;
  rtc::Filesystem::CreateFolder(rtc::Pathname(path));
  int64_t space = FreeSpace(path);
  // Unknown space counts as none, so the folder is compacted. OpenCache takes the other side and
  // lets an unknown amount pass.
  if (space < 0) space = 0;
  if (space < kCompactBelowFreeBytes) {
    LOG(LS_INFO) << "begin compact dir " << path << ", space " << space;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Compact(path);
      LOG(LS_INFO) << "done compact dir " << path << ", space " << FreeSpace(path);
    }
  }
  return true;
}

// Open calls this with mutex_ held, the cache path set and a size above 0. On success file_ is
// open and segments_ describes its contents; on failure file_ is -1.
bool HttpStream::OpenCache() {
  position_ = 0;
  const std::string tmp = cachePath_ + ".tmp";
  const std::string cfg = cachePath_ + ".cfg";
  bool existed = false;
  struct stat st;
  if (lstat(tmp.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      LOG(LS_WARNING) << Prefix() << "unable to open " << tmp << ": a folder";
      return false;
    }
    // A data file gets its full size when it is created, so a different size means different
    // content.
    if (!S_ISREG(st.st_mode) || st.st_size != contentSize_) {
      LOG(LS_WARNING) << Prefix() << "remove file for size dismatch " << static_cast<int64_t>(st.st_size)
                      << " != " << contentSize_;
      unlink(tmp.c_str());
    } else {
      existed = true;
    }
  }
  if (!existed) {
    const int64_t space = FreeSpace(CacheDir());
    if (space >= 0 && contentSize_ > space) {
      LOG(LS_WARNING) << Prefix() << "unable to open " << tmp << ": content size " << contentSize_
                      << " beyond free space " << space;
      return false;
    }
  }
  // O_EXCL makes the creation fail if the name has appeared since the lstat, and O_NOFOLLOW
  // refuses a link in its place.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (existed ? 0 : O_CREAT | O_EXCL);
  file_ = open(tmp.c_str(), flags, 0644);
  if (file_ < 0) {
    LOG(LS_WARNING) << Prefix() << "unable to open " << tmp;
    return false;
  }
  if (existed) {
    // If this fails, segments_ is still empty from Close, so the old bytes count as missing and
    // are fetched again.
    LoadSeg(cfg);
  } else {
    LOG(LS_INFO) << Prefix() << "revert " << contentSize_ << " for " << tmp;
    const char zero = 0;
    // One byte at the last position gives the file its full length: for 1000 bytes it goes to
    // offset 999. The gap before it reads as zeros, so only segments_ can tell which parts hold
    // data.
    if (pwrite(file_, &zero, 1, contentSize_ - 1) != 1) {
      LOG(LS_WARNING) << Prefix() << "unable to open " << tmp << ": cannot size it";
      close(file_);
      file_ = -1;
      unlink(tmp.c_str());
      return false;
    }
    segments_.clear();
    segments_.emplace(0, 0);
  }
  // The list stays on disk only while the stream is closed; Close writes a new one. After a run
  // that ended without Close, LoadSeg finds no list and the content is downloaded anew.
  if (lstat(cfg.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(cfg.c_str());
  return true;
}

bool HttpStream::SaveSeg(const std::string& path) {
  struct stat st;
  // A link or special file is removed so that open can create a regular one. A folder is left, and
  // open then fails.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    LOG(LS_WARNING) << Prefix() << "unable to create segFile " << path;
    return false;
  }
  LOG(LS_INFO) << Prefix() << "SaveSeg " << path << ", with " << segments_.size() << " segs";
  SegFile file;
  file.md5 = contentMd5_;
  file.url = url_;
  file.size = contentSize_;
  file.segments = segments_;
  const std::string text = WriteSegFile(file);
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what is done.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != text.size()) {
    LOG(LS_WARNING) << Prefix() << "unable to write segFile " << path;
    // A list cut short is removed, so the next Open finds none instead of a partial one.
    unlink(path.c_str());
    return false;
  }
  return true;
}

// segments_ is replaced only after every check has passed; a failed check leaves it as it was.
bool HttpStream::LoadSeg(const std::string& path) {
  std::string text;
  if (!ReadSmallRegularFile(path, kMaxSegFileBytes, &text)) {
    LOG(LS_WARNING) << Prefix() << "unable to open segFile " << path;
    return false;
  }
  SegFile file;
  std::string why;
  if (!ParseSegFile(text, &file, &why)) {
    LOG(LS_WARNING) << Prefix() << "unusable segFile " << path << ": " << why;
    return false;
  }
  // Compared only when the server sent an MD5; otherwise size and URL decide.
  if (!contentMd5_.empty() && contentMd5_ != file.md5) {
    LOG(LS_WARNING) << Prefix() << "wrong cfg md5 " << contentMd5_ << "!=" << file.md5;
    return false;
  }
  if (file.size != contentSize_) {
    LOG(LS_WARNING) << Prefix() << "wrong content size " << contentSize_ << "!=" << file.size;
    return false;
  }
  // Another URL with the same file name and size: its bytes are not this content's.
  if (file.url != url_) {
    LOG(LS_WARNING) << Prefix() << "wrong cfg url " << url_ << "!=" << file.url;
    return false;
  }
  segments_.clear();
  for (const auto& [start, end] : file.segments) {
    // Touching ranges become one, as downloading would have joined them.
    if (!segments_.empty() && std::prev(segments_.end())->second == start && start > 0) {
      std::prev(segments_.end())->second = end;
      continue;
    }
    segments_.emplace(start, end);
  }
  LOG(LS_INFO) << Prefix() << "LoadSeg " << path << ", got " << segments_.size() << " segs";
  return true;
}

}  // namespace tovel_rtc
