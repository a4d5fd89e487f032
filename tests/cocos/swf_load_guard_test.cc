// The SWF load guard: a fault on the loading thread fails the load; a fault on
// another thread meanwhile reaches the handler installed before; afterwards
// that handler is back.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "tovel_cocos/swf_load_guard.h"

namespace {

std::atomic<int> g_previous_calls{0};
void previous_handler(int) { g_previous_calls++; }

class SwfLoadGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa = {};
    sa.sa_handler = previous_handler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGFPE, SIGINT}) sigaction(s, &sa, &saved_[s == SIGFPE ? 0 : 1]);
    g_previous_calls = 0;
  }
  void TearDown() override {
    sigaction(SIGFPE, &saved_[0], nullptr);
    sigaction(SIGINT, &saved_[1], nullptr);
  }
  struct sigaction saved_[2];
};

TEST_F(SwfLoadGuard, FaultOnTheLoadingThreadFailsTheLoad) {
  for (int sig : {SIGFPE, SIGINT}) {
    testing::internal::CaptureStdout();
    bool ok = tovel_cocos::RunUnderSwfLoadGuard([&] {
      raise(sig);
      return true;
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error in load swffile\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(g_previous_calls, 0);
    raise(sig);  // the handler installed before is back, not the default
    EXPECT_EQ(g_previous_calls, 1);
    g_previous_calls = 0;
  }
  EXPECT_TRUE(tovel_cocos::RunUnderSwfLoadGuard([] { return true; }));
  EXPECT_FALSE(tovel_cocos::RunUnderSwfLoadGuard([] { return false; }));
}

TEST_F(SwfLoadGuard, FaultOnAnotherThreadGoesToThePreviousHandler) {
  bool ok = tovel_cocos::RunUnderSwfLoadGuard([] {
    std::thread other([] { raise(SIGFPE); });  // raise() signals the calling thread
    other.join();
    return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(g_previous_calls, 1);
}

}  // namespace
