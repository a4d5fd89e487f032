#ifndef WEBRTC_BASE_THREAD_CHECKER_H_
#define WEBRTC_BASE_THREAD_CHECKER_H_

#include <pthread.h>

#include <mutex>

#include "webrtc/base/checks.h"
#include "webrtc/base/thread.h"

namespace rtc {

// Remembers the thread it was made (or first used, after
// DetachFromThread()) on and tells whether the caller is on that thread.
class ThreadChecker {
 public:
  ThreadChecker() : valid_thread_(pthread_self()), attached_(true) {}

  bool CalledOnValidThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attached_) {
      valid_thread_ = pthread_self();
      attached_ = true;
      return true;
    }
    return pthread_equal(valid_thread_, pthread_self()) != 0;
  }

  // The next call of CalledOnValidThread() binds the checker to its thread.
  void DetachFromThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
  }

 private:
  mutable std::mutex mutex_;
  mutable pthread_t valid_thread_;
  mutable bool attached_;
};

namespace internal {
inline bool IsRunningOn(const Thread* thread) { return thread != nullptr && thread->IsCurrent(); }
inline bool IsRunningOn(const ThreadChecker* checker) { return checker->CalledOnValidThread(); }
inline bool IsRunningOn(const ThreadChecker& checker) { return checker.CalledOnValidThread(); }
}  // namespace internal

}  // namespace rtc

// At the top of a method pinned to a thread: aborts with file and line when
// called elsewhere. `x` is an rtc::Thread* or an rtc::ThreadChecker.
#define RTC_DCHECK_RUN_ON(x) \
  RTC_CHECK(rtc::internal::IsRunningOn(x)) << "called on the wrong thread (expected " #x ") "

#endif  // WEBRTC_BASE_THREAD_CHECKER_H_
