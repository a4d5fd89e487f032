/*
 * Turns an exclusive flock on a per-name file into a mutex. The file is opened on the first lock
 * attempt and stays open across Unlock, while locked_ records whether this object holds it. The
 * calls do not nest: locking again just returns true, and one Unlock releases.
 */
#include "win32/named_mutex.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include "webrtc/base/logging.h"
#include "win32/runtime_dir.h"
#include "win32/tick.h"

namespace win32 {

NamedMutex::NamedMutex(const std::string& name) : name_(name), path_(GetRuntimePath(name, ".lock")) {}

NamedMutex::~NamedMutex() {
  Unlock();
  if (fd_ >= 0) close(fd_);
}

bool NamedMutex::OpenFile() {
  if (fd_ >= 0) return true;
  if (path_.empty()) {
    LOG(LS_ERROR) << "NamedMutex: no lock file for name \"" << name_ << "\"";
    return false;
  }
  fd_ = OpenUserOnlyFile(path_);
  return fd_ >= 0;
}

bool NamedMutex::TryLock() {
  if (locked_) return true;
  if (!OpenFile()) return false;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
    return true;
  }
  // EWOULDBLOCK is ordinary contention, so it is not logged.
  if (errno != EWOULDBLOCK) LOG_ERRNO(LS_ERROR) << "NamedMutex: flock " << path_;
  return false;
}

bool NamedMutex::Lock(int timeout_ms) {
  if (locked_) return true;
  if (!OpenFile()) return false;
  if (timeout_ms < 0) {
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        LOG_ERRNO(LS_ERROR) << "NamedMutex: flock " << path_;
        return false;
      }
    }
    locked_ = true;
    return true;
  }
  // flock has no time-out: try, then sleep a little.
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    if (TryLock()) return true;
    // Checked after the attempt, so a time-out of 0 still tries once.
    if (GetTickCount64() >= end) return false;
    Sleep(5);
  }
}

void NamedMutex::Unlock() {
  if (!locked_) return;
  flock(fd_, LOCK_UN);
  locked_ = false;
}

}  // namespace win32
