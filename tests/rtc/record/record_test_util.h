// Streams and waits shared by the recording tests.
#ifndef TESTS_RTC_RECORD_RECORD_TEST_UTIL_H_
#define TESTS_RTC_RECORD_RECORD_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "webrtc/base/timeutils.h"
#include "webrtc/common_types.h"

namespace record_test {

// Polls `done` until it holds; false after `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A sine tone as raw 16-bit mono PCM. With a length, reads run short at its
// end; Rewind then starts again (or refuses, as asked).
class ToneStream : public webrtc::InStream {
 public:
  ToneStream(int rate, int hz, int amplitude, size_t length = 0, bool rewinds = true)
      : rate_(rate), hz_(hz), amplitude_(amplitude), length_(length), rewinds_ok_(rewinds) {}

  int Read(void* buf, size_t len) override {
    ++reads;
    int16_t* out = static_cast<int16_t*>(buf);
    size_t n = len / 2;
    if (length_ > 0) n = std::min(n, length_ - pos_);
    for (size_t i = 0; i < n; ++i, ++pos_)
      out[i] = static_cast<int16_t>(amplitude_ * std::sin(2 * M_PI * hz_ * static_cast<double>(pos_) / rate_));
    return static_cast<int>(n * 2);
  }
  int Rewind() override {
    ++rewinds;
    if (!rewinds_ok_) return -1;
    pos_ = 0;
    return 0;
  }

  std::atomic<int> reads{0};
  std::atomic<int> rewinds{0};

 private:
  const int rate_, hz_, amplitude_;
  const size_t length_;
  const bool rewinds_ok_;
  size_t pos_ = 0;
};

inline webrtc::CodecInst L16(int rate, size_t channels = 1) {
  webrtc::CodecInst c{};
  c.pltype = 100;
  std::strncpy(c.plname, "L16", sizeof(c.plname));
  c.plfreq = rate;
  c.pacsize = rate / 50;
  c.channels = channels;
  c.rate = rate * 20;
  return c;
}

}  // namespace record_test

#endif  // TESTS_RTC_RECORD_RECORD_TEST_UTIL_H_
