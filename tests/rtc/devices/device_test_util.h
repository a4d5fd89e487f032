// Waiting on the devices' own threads from a test.
#ifndef TESTS_DEVICE_DEVICE_TEST_UTIL_H_
#define TESTS_DEVICE_DEVICE_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <thread>

#include "webrtc/base/timeutils.h"

namespace device_test {

// Polls `done` until it holds; false after `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace device_test

#endif  // TESTS_DEVICE_DEVICE_TEST_UTIL_H_
