/*
 * Implements the event as a flag under a mutex plus a condition variable; waits re-check the flag,
 * so a spurious wakeup does not end them.
 */
#include "webrtc/base/event.h"

#include <chrono>

namespace rtc {

Event::Event(bool manual_reset, bool initially_signaled)
    : is_manual_reset_(manual_reset), event_status_(initially_signaled) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  event_status_ = true;
  cond_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  event_status_ = false;
}

bool Event::Wait(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds == kForever || milliseconds < 0) {
    cond_.wait(lock, [this] { return event_status_; });
  } else if (!cond_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return event_status_; })) {
    return false;
  }
  // The lock is still held, so of several threads woken by notify_all one takes the flag and the
  // others go on waiting.
  if (!is_manual_reset_) event_status_ = false;
  return true;
}

}  // namespace rtc
