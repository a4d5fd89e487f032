/*
 * Checks small base utilities: events, random strings and ids, clocks, recursive locks and fatal
 * checks. The tests share no state. Those that need a second thread join it before their locals go
 * away.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "webrtc/base/checks.h"
#include "webrtc/base/criticalsection.h"
#include "webrtc/base/event.h"
#include "webrtc/base/helpers.h"
#include "webrtc/base/timeutils.h"

namespace {

TEST(EventTest, ManualAndAutoReset) {
  // The first argument selects manual reset, the second the starting state.
  rtc::Event manual(true, false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));

  rtc::Event autoreset(false, true);
  // A successful wait consumes the signal, so the next one times out.
  EXPECT_TRUE(autoreset.Wait(0));
  EXPECT_FALSE(autoreset.Wait(0));

  std::thread setter([&] { autoreset.Set(); });
  // Works whichever thread runs first, because a Set made before the wait stays pending.
  EXPECT_TRUE(autoreset.Wait(rtc::Event::kForever));
  setter.join();
}

TEST(RandomStringTest, DrawsFromTheTable) {
  const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = rtc::CreateRandomString(12, table);
    ASSERT_EQ(12u, s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of(table)) << s;
    seen.insert(s);
  }
  // With 62 characters in 12 places there are about 3.2e21 strings, so a repeat points to a broken
  // generator.
  EXPECT_EQ(100u, seen.size());
  // Starts non-empty to show that a failed call clears it.
  std::string out = "x";
  EXPECT_FALSE(rtc::CreateRandomString(4, std::string(), &out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(16u, rtc::CreateRandomString(16).size());
  EXPECT_TRUE(rtc::CreateRandomString(0, table).empty());
  std::string uuid = rtc::CreateRandomUuid();
  EXPECT_EQ(36u, uuid.size());
  // After groups of 8 and 4 digits with their dashes, index 14 is the UUID version digit.
  EXPECT_EQ('4', uuid[14]);
  double d = rtc::CreateRandomDouble();
  EXPECT_GE(d, 0.0);
  EXPECT_LT(d, 1.0);
  EXPECT_NE(0u, rtc::CreateRandomNonZeroId());
}

TEST(TimeTest, MonotonicClockMoves) {
  int64_t a = rtc::TimeMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  int64_t b = rtc::TimeMillis();
  // Sleeps 2 ms but asks for 1, leaving room for rounding to whole milliseconds.
  EXPECT_GE(rtc::TimeDiff(b, a), 1);
  EXPECT_GE(rtc::TimeSince(a), 1);
  // The subtraction wraps: from 0xFFFFFFFD it takes three steps to reach 0 and two more to reach
  // 2.
  EXPECT_EQ(5, rtc::TimeDiff32(2u, 0xFFFFFFFDu));
}

TEST(CriticalSectionTest, IsRecursive) {
  rtc::CriticalSection cs;
  rtc::CritScope outer(&cs);
  rtc::CritScope inner(&cs);
  bool other_got_it = true;
  // The attempt needs another thread, since the owning thread could lock again.
  std::thread other([&] {
    rtc::TryCritScope attempt(&cs);
    other_got_it = attempt.locked();
  });
  other.join();
  EXPECT_FALSE(other_got_it);
}

TEST(ChecksDeathTest, FailedCheckAbortsWithTheCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int x = 1;
  RTC_CHECK(x == 1) << "fine";
  RTC_DCHECK_EQ(x, 1);
  // The failing statement runs in a child process, and the pattern is matched against its stderr.
  EXPECT_DEATH(RTC_CHECK(x == 2) << "extra text", "Check failed: x == 2");
  EXPECT_DEATH(RTC_DCHECK_EQ(x, 3), "x == 3");
}

}  // namespace
