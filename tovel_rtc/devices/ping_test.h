// The network test of the device settings and of courseware: resolves a host and sends it a
// number of ICMP echo requests on a thread of its own, reporting each result, then the end.
#ifndef TOVEL_RTC_DEVICES_PING_TEST_H_
#define TOVEL_RTC_DEVICES_PING_TEST_H_

#include <string>

#include "webrtc/base/signalthread.h"

namespace tovel_rtc {

class PingTest : public rtc::SignalThread {
 public:
  // Result codes: 0-4 those of rtc::WinPing::Ping (fail, invalid parameters, too large,
  // timed out, answered), then:
  enum { kNoAddress = 5, kFinished = 6 };
  // (result, value, user data): runs on the worker thread, so it must only post work.
  using Callback = int (*)(int result, int value, void* user);

  PingTest();
  void SetCallback(Callback callback, void* user) {
    callback_ = callback;
    user_ = user;
  }
  // False (nothing starts) for a null or empty host or a count below 1.
  bool Start(const char* host, int count);

 protected:
  void DoWork() override;

 private:
  void Report(int result, int value);

  int count_ = 5;
  std::string host_;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
};

// Creates a PingTest reporting to `callback`, starts it and lets it delete itself when done.
bool StartNetworkTest(const char* host, int count, PingTest::Callback callback, void* user);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_DEVICES_PING_TEST_H_
