#ifndef WEBRTC_BASE_EVENT_H_
#define WEBRTC_BASE_EVENT_H_

#include <condition_variable>
#include <mutex>

#include "webrtc/base/constructormagic.h"

namespace rtc {

// An in-process event. A manual-reset event stays set until Reset(); an
// auto-reset event releases one waiter and resets itself.
class Event {
 public:
  static const int kForever = -1;

  Event(bool manual_reset, bool initially_signaled);
  ~Event();

  void Set();
  void Reset();

  // Waits up to `milliseconds` (kForever: no limit); true when the event was set.
  bool Wait(int milliseconds);

 private:
  const bool is_manual_reset_;
  bool event_status_;
  std::mutex mutex_;
  std::condition_variable cond_;
  RTC_DISALLOW_COPY_AND_ASSIGN(Event);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_EVENT_H_
