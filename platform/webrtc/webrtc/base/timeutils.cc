/*
 * Reads the monotonic clock in nanoseconds and derives the coarser clocks by truncating division,
 * so they share one zero point.
 */
#include "webrtc/base/timeutils.h"

#include <time.h>

namespace rtc {

uint64_t TimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNumNanosecsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeMillis() { return static_cast<int64_t>(TimeNanos() / kNumNanosecsPerMillisec); }

// Keeps the low 32 bits, so the tick wraps after 2^32 ms, about 49.7 days.
uint32_t Time32() { return static_cast<uint32_t>(TimeMillis()); }

}  // namespace rtc
