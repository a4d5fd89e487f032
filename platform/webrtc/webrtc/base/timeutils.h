#ifndef WEBRTC_BASE_TIMEUTILS_H_
#define WEBRTC_BASE_TIMEUTILS_H_

#include <cstdint>

namespace rtc {

static const int64_t kNumMillisecsPerSec = 1000;
static const int64_t kNumMicrosecsPerSec = 1000000;
static const int64_t kNumNanosecsPerSec = 1000000000;
static const int64_t kNumMicrosecsPerMillisec = 1000;
static const int64_t kNumNanosecsPerMillisec = 1000000;
static const int64_t kNumNanosecsPerMicrosec = 1000;

// Monotonic clock (CLOCK_MONOTONIC), unrelated to the wall clock.
uint64_t TimeNanos();
uint64_t TimeMicros();
int64_t TimeMillis();
// 32-bit millisecond tick, wraps like a tick counter.
uint32_t Time32();
inline uint32_t Time() { return Time32(); }

// Milliseconds of `later` after `earlier` (negative when earlier).
inline int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }
inline int32_t TimeDiff32(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }
inline int64_t TimeAfter(int64_t elapsed) { return TimeMillis() + elapsed; }
inline int64_t TimeSince(int64_t earlier) { return TimeMillis() - earlier; }
inline int64_t TimeUntil(int64_t later) { return later - TimeMillis(); }

}  // namespace rtc

#endif  // WEBRTC_BASE_TIMEUTILS_H_
