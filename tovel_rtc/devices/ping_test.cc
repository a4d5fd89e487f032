/*
 * Resolves a host to an IPv4 address and pings it on a worker thread, passing each result to a
 * callback. StartNetworkTest sets the callback, starts the test and gives up its handle; from
 * there DoWork runs the loop, and kFinished is its last report.
 */
#include "tovel_rtc/devices/ping_test.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/base/winping.h"

namespace tovel_rtc {

namespace {

const char* ResultText(int result) {
  // The first two texts end in a space because DoWork appends the elapsed milliseconds to them.
  switch (result) {
    case rtc::WinPing::PING_SUCCESS: return "PING_SUCCESS, ttl ";
    case rtc::WinPing::PING_TIMEOUT: return "PING_TIMEOUT ttl ";
    case rtc::WinPing::PING_TOO_LARGE: return "PING_TOO_LARGE";
    case rtc::WinPing::PING_INVALID_PARAMS: return "PING_INVALID_PARAMS";
    default: return "PING_FAIL";
  }
}

}  // namespace

PingTest::PingTest() = default;

// The host and count are stored before the thread starts, because DoWork reads them without a
// lock.
bool PingTest::Start(const char* host, int count) {
  if (!host || !*host || count < 1) return false;
  host_ = host;
  count_ = count;
  LOG(LS_INFO) << "Ping " << host_ << ", times " << count_;
  rtc::SignalThread::Start();
  return true;
}

void PingTest::Report(int result, int value) {
  if (callback_) callback_(result, value, user_);
}

void PingTest::DoWork() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || !found) {
    LOG(LS_WARNING) << "Ping " << host_ << ": no IPv4 address";
    Report(kNoAddress, 0);
    Report(kFinished, 0);
    return;
  }
  // Copied out before freeaddrinfo releases the list it points into; further addresses in the list
  // are not tried.
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  rtc::WinPing ping;
  // ContinueWork is asked before each ping, so a stop request takes effect between pings, not
  // during one.
  for (int i = 0; i < count_ && ContinueWork(); ++i) {
    const int64_t t0 = rtc::TimeMillis();
    const int result = ping.Ping(address, 512, 1000, 244, false);
    const int elapsed = static_cast<int>(rtc::TimeMillis() - t0);
    Report(result, elapsed);
    if (result == rtc::WinPing::PING_SUCCESS || result == rtc::WinPing::PING_TIMEOUT)
      LOG(LS_INFO) << ResultText(result) << elapsed;
    else
      LOG(LS_INFO) << ResultText(result);
  }
  Report(kFinished, 0);
}

bool StartNetworkTest(const char* host, int count, PingTest::Callback callback, void* user) {
  PingTest* test = new PingTest();
  test->SetCallback(callback, user);
  if (!test->Start(host, count)) {
    test->Destroy(false);  // never started: deleted at once
    return false;
  }
  // The object deletes itself once the work is over, so it must not be used after this call.
  test->Release();
  return true;
}

}  // namespace tovel_rtc
