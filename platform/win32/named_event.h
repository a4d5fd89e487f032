#ifndef WIN32_NAMED_EVENT_H_
#define WIN32_NAMED_EVENT_H_

#include <memory>
#include <string>

namespace win32 {

// An event shared by name between the processes of one user.
//
// The event lives while any process has it open (a shared flock on
// "<runtime dir>/<name>.event.ref"); its state is a small file
// "<name>.event" changed under an exclusive flock on it, and waiters sleep on
// inotify until the file changes. So, as with the kernel object it stands
// for, a Set() before anyone waits wakes a later Wait(): a manual-reset event
// stays set until Reset(), an auto-reset event releases exactly one waiter.
class NamedEvent {
 public:
  enum WaitResult { kSignaled = 0, kTimeout = 0x102, kFailed = -1 };
  static const int kInfinite = -1;

  // Opens the event of that name, or makes it when no process has it open
  // (then it starts in `initial_state` with the given reset kind; an existing
  // event keeps its own). `already_existed` tells which. Null on failure
  // (logged).
  static std::unique_ptr<NamedEvent> Create(const std::string& name, bool manual_reset, bool initial_state,
                                            bool* already_existed = nullptr);
  // Opens an event some process has open; null when there is none.
  static std::unique_ptr<NamedEvent> Open(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool Set();
  bool Reset();
  // Waits up to `timeout_ms` (kInfinite: no limit).
  WaitResult Wait(int timeout_ms);

  bool manual_reset() const { return manual_reset_; }
  const std::string& name() const { return name_; }

 private:
  NamedEvent() = default;
  static std::unique_ptr<NamedEvent> OpenOrCreate(const std::string& name, bool create, bool manual_reset,
                                                  bool initial_state, bool* already_existed);
  bool WriteState(bool signaled);
  // -1 on failure.
  int ReadState();

  std::string name_;
  std::string state_path_;
  int state_fd_ = -1;
  int ref_fd_ = -1;
  int inotify_fd_ = -1;
  bool manual_reset_ = false;
};

}  // namespace win32

#endif  // WIN32_NAMED_EVENT_H_
