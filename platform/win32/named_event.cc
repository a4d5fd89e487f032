/*
 * Builds a named event from two files: one holds the state bytes, the other exists only to be
 * locked. OpenOrCreate learns from the reference lock whether the event exists, writes or reads
 * the state accordingly, then keeps a shared lock until destruction. Set, Reset and the check
 * inside Wait each touch the state under an exclusive flock on the state file. Wait alternates
 * between that check and sleeping on inotify, since a wake-up only says that the file was written,
 * not that the event is set.
 */
#include "win32/named_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "webrtc/base/logging.h"
#include "win32/runtime_dir.h"
#include "win32/tick.h"

namespace win32 {

namespace {

// The state file: byte 0 '1' set / '0' clear, byte 1 'M' manual / 'A' auto reset.
const size_t kStateSize = 2;

// A signal can interrupt a blocking flock, so EINTR means try again; other errors are final.
bool LockFd(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// flock belongs to the open file description. Each NamedEvent opens its own, so two objects of one
// name exclude each other even inside one process.
class GuardLock {
 public:
  explicit GuardLock(int fd) : fd_(fd), locked_(LockFd(fd, LOCK_EX)) {}
  ~GuardLock() {
    if (locked_) flock(fd_, LOCK_UN);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& name, bool manual_reset, bool initial_state,
                                               bool* already_existed) {
  return OpenOrCreate(name, true, manual_reset, initial_state, already_existed);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::string& name) {
  return OpenOrCreate(name, false, false, false, nullptr);
}

std::unique_ptr<NamedEvent> NamedEvent::OpenOrCreate(const std::string& name, bool create, bool manual_reset,
                                                     bool initial_state, bool* already_existed) {
  if (already_existed) *already_existed = false;
  std::string state_path = GetRuntimePath(name, ".event");
  if (state_path.empty()) {
    LOG(LS_ERROR) << "NamedEvent: no runtime path for \"" << name << "\"";
    return nullptr;
  }
  std::unique_ptr<NamedEvent> event(new NamedEvent());
  event->name_ = name;
  event->state_path_ = state_path;
  event->state_fd_ = OpenUserOnlyFile(state_path);
  if (event->state_fd_ < 0) return nullptr;
  event->ref_fd_ = OpenUserOnlyFile(state_path + ".ref");
  if (event->ref_fd_ < 0) return nullptr;

  // Declared after `event`, so on an early return the lock is released before ~NamedEvent closes
  // the descriptor.
  GuardLock guard(event->state_fd_);
  if (!guard.locked()) {
    LOG_ERRNO(LS_ERROR) << "NamedEvent: flock " << state_path;
    return nullptr;
  }
  // Nobody else holds the reference lock: the event does not exist yet.
  const bool exists = flock(event->ref_fd_, LOCK_EX | LOCK_NB) != 0;
  if (!exists) {
    if (!create) {
      flock(event->ref_fd_, LOCK_UN);
      return nullptr;
    }
    // Must precede WriteState, which stores the reset kind in byte 1: a manual event that starts
    // clear is written as "0M".
    event->manual_reset_ = manual_reset;
    if (!event->WriteState(initial_state)) return nullptr;
  } else {
    if (already_existed) *already_existed = true;
    char state[kStateSize] = {0, 0};
    if (pread(event->state_fd_, state, kStateSize, 0) != static_cast<ssize_t>(kStateSize)) {
      LOG(LS_ERROR) << "NamedEvent: unreadable state in " << state_path;
      return nullptr;
    }
    event->manual_reset_ = state[1] == 'M';
  }
  // Holding the shared lock keeps the event alive for the others. (Converting
  // from exclusive is not atomic, but everyone tests it under the guard.)
  if (!LockFd(event->ref_fd_, LOCK_SH)) {
    LOG_ERRNO(LS_ERROR) << "NamedEvent: flock " << state_path << ".ref";
    return nullptr;
  }
  return event;
}

// Closing ref_fd_ drops the shared lock. The files stay on disk; the next creator overwrites the
// old state.
NamedEvent::~NamedEvent() {
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (ref_fd_ >= 0) close(ref_fd_);
  if (state_fd_ >= 0) close(state_fd_);
}

bool NamedEvent::WriteState(bool signaled) {
  char state[kStateSize] = {signaled ? '1' : '0', manual_reset_ ? 'M' : 'A'};
  // Every write, even of the same state, wakes the inotify waiters.
  if (pwrite(state_fd_, state, kStateSize, 0) != static_cast<ssize_t>(kStateSize)) {
    LOG_ERRNO(LS_ERROR) << "NamedEvent: cannot write " << state_path_;
    return false;
  }
  return true;
}

int NamedEvent::ReadState() {
  char state[kStateSize];
  if (pread(state_fd_, state, kStateSize, 0) != static_cast<ssize_t>(kStateSize)) return -1;
  return state[0] == '1' ? 1 : 0;
}

bool NamedEvent::Set() {
  GuardLock guard(state_fd_);
  return guard.locked() && WriteState(true);
}

bool NamedEvent::Reset() {
  GuardLock guard(state_fd_);
  return guard.locked() && WriteState(false);
}

NamedEvent::WaitResult NamedEvent::Wait(int timeout_ms) {
  if (inotify_fd_ < 0) {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0 || inotify_add_watch(inotify_fd_, state_path_.c_str(), IN_MODIFY) < 0) {
      LOG_ERRNO(LS_ERROR) << "NamedEvent: inotify on " << state_path_;
      if (inotify_fd_ >= 0) close(inotify_fd_);
      inotify_fd_ = -1;
      return kFailed;
    }
  }
  // Taken once, before the loop, so wake-ups that find the event clear do not extend the time-out.
  const uint64_t start = GetTickCount64();
  for (;;) {
    // The watch is in place before the state is read: no Set() is missed.
    {
      // This scope ends before poll: sleeping with the lock held would block the Set() being
      // waited for.
      GuardLock guard(state_fd_);
      if (!guard.locked()) return kFailed;
      int state = ReadState();
      if (state < 0) {
        LOG(LS_ERROR) << "NamedEvent: unreadable state in " << state_path_;
        return kFailed;
      }
      if (state == 1) {
        // Clearing under the same lock as the read lets one waiter consume an auto-reset event;
        // the others then read '0' and sleep again.
        if (!manual_reset_ && !WriteState(false)) return kFailed;
        return kSignaled;
      }
    }
    // poll takes -1 as no limit. With a time-out of 1000 and 300 ms elapsed it gets 700; a
    // time-out of 0 returns after a single state check.
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      uint64_t elapsed = GetTickCount64() - start;
      if (elapsed >= static_cast<uint64_t>(timeout_ms)) return kTimeout;
      wait_ms = static_cast<int>(static_cast<uint64_t>(timeout_ms) - elapsed);
    }
    pollfd pfd = {inotify_fd_, POLLIN, 0};
    int rc = poll(&pfd, 1, wait_ms);
    if (rc < 0 && errno != EINTR) {
      LOG_ERRNO(LS_ERROR) << "NamedEvent: poll";
      return kFailed;
    }
    // Empties the non-blocking queue; leftover events would make the next poll return at once.
    // Their content does not matter, as the state is read again.
    char buf[4096];
    while (read(inotify_fd_, buf, sizeof(buf)) > 0) {
    }
  }
}

}  // namespace win32
