/*
 * Drives a cocos2d Scheduler by hand: a test builds its own instance, registers callbacks and
 * calls update with a chosen time step, so no engine loop or real clock is involved. Results are
 * collected in local counters and vectors that the callbacks capture by reference, and these
 * outlive the updates that use them. The first tests cover the queue of functions handed over for
 * the updating thread, including calls made from inside a queued function and from other threads.
 * The later ones cover timers and per-frame updates, which are tied to a target's address and can
 * be removed or paused through it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cocos2d.h"

using namespace cocos2d;

namespace {

// Has no data because only its address matters: distinct objects have distinct addresses, so each
// local Target is a separate key.
struct Target {};

TEST(SchedulerTest, PerformedFunctionsRunInOrderOnTheNextUpdate) {
  Scheduler scheduler;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) scheduler.performFunctionInCocosThread([&order, i] { order.push_back(i); });
  EXPECT_TRUE(order.empty());
  scheduler.update(0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SchedulerTest, FunctionQueuedWhileRunningWaitsForTheNextUpdate) {
  Scheduler scheduler;
  std::vector<std::string> order;
  scheduler.performFunctionInCocosThread([&] {
    order.push_back("first");
    scheduler.performFunctionInCocosThread([&] { order.push_back("queued by first"); });
  });
  scheduler.performFunctionInCocosThread([&] { order.push_back("second"); });
  scheduler.update(0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  scheduler.update(0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST(SchedulerTest, DroppingTheQueueDiscardsEverythingNotYetRun) {
  Scheduler scheduler;
  std::vector<int> ran;
  scheduler.performFunctionInCocosThread([&] { ran.push_back(1); });
  scheduler.performFunctionInCocosThread([&] { ran.push_back(2); });
  scheduler.removeAllFunctionsToBePerformedInCocosThread();
  scheduler.update(0);
  EXPECT_TRUE(ran.empty());

  // A restart inside a performed function drops the rest of that batch too.
  scheduler.performFunctionInCocosThread([&] {
    ran.push_back(3);
    scheduler.removeAllFunctionsToBePerformedInCocosThread();
  });
  // Already queued when the function above clears the queue. The first update must stop after 3,
  // and the second shows that 4 was dropped and not merely postponed.
  scheduler.performFunctionInCocosThread([&] { ran.push_back(4); });
  scheduler.update(0);
  scheduler.update(0);
  EXPECT_EQ(ran, (std::vector<int>{3}));
  EXPECT_EQ(scheduler.pendingFunctionCount(), 0u);
}

TEST(SchedulerTest, FunctionsFromOtherThreadsAllRunOnTheUpdatingThreadInPerThreadOrder) {
  Scheduler scheduler;
  constexpr int kThreads = 4, kPerThread = 500;
  // Needs no lock although four threads post, because the posted functions touch it only on the
  // updating thread. The inner vectors exist before any thread starts.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  const auto mainId = std::this_thread::get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        scheduler.performFunctionInCocosThread([&, t, i] {
          if (std::this_thread::get_id() != mainId) ++offThread;
          seen[t].push_back(i);
        });
    });
  }
  // Update while the threads post, then drain.
  for (int i = 0; i < 50; ++i) scheduler.update(0);
  // Joining first guarantees that every post is in the queue, so the single update that follows
  // can drain whatever the 50 earlier ones missed.
  for (auto& th : threads) th.join();
  scheduler.update(0);
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(SchedulerTest, TimersFireByIntervalRepeatAndDelay) {
  Scheduler scheduler;
  Target a, b, c;
  int everyFrame = 0, tenth = 0, twice = 0;
  scheduler.schedule([&](float) { ++everyFrame; }, &a, 0, false, "frame");
  scheduler.schedule([&](float) { ++tenth; }, &b, 0.1f, false, "tenth");
  // Interval 0.1, repeat 1, delay 0.25: the first call is due at about 0.25 s and the second at
  // about 0.35 s, both inside the 0.5 s simulated below.
  scheduler.schedule([&](float) { ++twice; }, &c, 0.1f, 1, 0.25f, false, "twice");
  for (int i = 0; i < 10; ++i) scheduler.update(0.05f);  // 0.5 s
  EXPECT_EQ(everyFrame, 10);
  EXPECT_EQ(tenth, 5);
  EXPECT_EQ(twice, 2);  // repeat 1 = two calls, the first after the delay
  // A timer that has used up its repeats leaves the scheduler by itself, while the one scheduled
  // without a repeat count stays.
  EXPECT_FALSE(scheduler.isScheduled("twice", &c));
  EXPECT_TRUE(scheduler.isScheduled("tenth", &b));
}

TEST(SchedulerTest, UnscheduleAllWithMinPriorityKeepsSystemWork) {
  Scheduler scheduler;
  Target sys, app, timer;
  int sysCalls = 0, appCalls = 0, timerCalls = 0;
  scheduler.scheduleUpdate([&](float) { ++sysCalls; }, &sys, Scheduler::PRIORITY_SYSTEM, false);
  scheduler.scheduleUpdate([&](float) { ++appCalls; }, &app, 0, false);
  scheduler.schedule([&](float) { ++timerCalls; }, &timer, 0, false, "t");
  // Removes updates whose priority is at or above the given minimum, so priority 0 goes and
  // PRIORITY_SYSTEM, which lies below it, stays. The timer has no priority and goes as well.
  scheduler.unscheduleAllWithMinPriority(Scheduler::PRIORITY_NON_SYSTEM_MIN);
  scheduler.update(0.1f);
  EXPECT_EQ(sysCalls, 1);
  EXPECT_EQ(appCalls, 0);
  EXPECT_EQ(timerCalls, 0);
}

TEST(SchedulerTest, CallbackMayUnscheduleItselfAndOthers) {
  Scheduler scheduler;
  Target a, b;
  int aCalls = 0, bCalls = 0;
  scheduler.schedule(
      [&](float) {
        ++aCalls;
        // Empties the scheduler in the middle of its own pass. The zero expected for b holds only
        // if a fires first, and it shows that b is skipped even within the same update.
        scheduler.unscheduleAll();
      },
      &a, 0, false, "a");
  scheduler.schedule([&](float) { ++bCalls; }, &b, 0, false, "b");
  scheduler.update(0.1f);
  scheduler.update(0.1f);
  EXPECT_EQ(aCalls, 1);
  EXPECT_EQ(bCalls, 0);
}

TEST(SchedulerTest, PausedTargetsDoNotRun) {
  Scheduler scheduler;
  Target a;
  int calls = 0;
  scheduler.schedule([&](float) { ++calls; }, &a, 0, false, "a");
  scheduler.pauseTarget(&a);
  scheduler.update(0.1f);
  scheduler.resumeTarget(&a);
  scheduler.update(0.1f);
  EXPECT_EQ(calls, 1);
}

}  // namespace
