/*
 * Wraps a recursive mutex and gives two stack guards for it: CritScope blocks until it owns the
 * lock, while TryCritScope tries once and reports the outcome through locked(). Both keep a bare
 * pointer, so the CriticalSection must outlive them.
 */
#ifndef WEBRTC_BASE_CRITICALSECTION_H_
#define WEBRTC_BASE_CRITICALSECTION_H_

#include <mutex>

#include "webrtc/base/constructormagic.h"

namespace rtc {

// A recursive lock: the owning thread may enter it again.
class CriticalSection {
 public:
  CriticalSection() = default;
  void Enter() const { mutex_.lock(); }
  bool TryEnter() const { return mutex_.try_lock(); }
  void Leave() const { mutex_.unlock(); }

 private:
  mutable std::recursive_mutex mutex_;
  RTC_DISALLOW_COPY_AND_ASSIGN(CriticalSection);
};

class CritScope {
 public:
  explicit CritScope(const CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }

 private:
  const CriticalSection* const cs_;
  RTC_DISALLOW_COPY_AND_ASSIGN(CritScope);
};

class TryCritScope {
 public:
  explicit TryCritScope(const CriticalSection* cs) : cs_(cs), locked_(cs->TryEnter()) {}
  ~TryCritScope() {
    // Leaves only after a successful attempt, because unlocking a mutex the thread does not own is
    // undefined.
    if (locked_) cs_->Leave();
  }
  bool locked() const { return locked_; }

 private:
  const CriticalSection* const cs_;
  const bool locked_;
  RTC_DISALLOW_COPY_AND_ASSIGN(TryCritScope);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_CRITICALSECTION_H_
