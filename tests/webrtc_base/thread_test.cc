/*
 * Exercises message threads: posting order, delays, clearing, blocking Invoke calls, pumping by
 * hand and thread checks. A Recorder collects message ids and the handling thread under a mutex,
 * then sets an Event once the expected number has arrived, and the test thread waits on that
 * Event. CountedData keeps a shared count of live payloads, so a test can tell whether delivery,
 * clearing or destruction freed them. Tests that check the count expect it to start at zero, so a
 * payload leaked by one test would also fail later ones.
 */
#include "webrtc/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "webrtc/base/bind.h"
#include "webrtc/base/thread_checker.h"

namespace {

// Atomic because payloads are created on the test thread and may be deleted on a worker.
std::atomic<int> g_data_alive{0};

// Message data that counts its live instances, to catch leaks and double deletes.
class CountedData : public rtc::MessageData {
 public:
  explicit CountedData(int v) : value(v) { ++g_data_alive; }
  ~CountedData() override { --g_data_alive; }
  int value;
};

// Records the ids it receives (on whatever thread handles them) and deletes the data.
class Recorder : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(msg->message_id);
    threads.push_back(rtc::Thread::Current());
    // The handler owns the payload once the message is delivered. Messages posted without data
    // carry a null pointer, for which delete does nothing.
    delete msg->pdata;
    // The payload is already freed at this point, so a test woken by the Event sees the lowered
    // g_data_alive. Comparing with == sets the Event only when the count reaches expected; done
    // and expected must therefore be filled in before messages can arrive.
    if (done && ids.size() == expected) done->Set();
  }
  // Returns a copy made under the lock, so a test can compare the ids while another thread may
  // still be adding to them.
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }
  std::mutex mutex;
  std::vector<uint32_t> ids;
  std::vector<rtc::Thread*> threads;
  rtc::Event* done = nullptr;
  size_t expected = 0;
};

TEST(ThreadTest, StartedThreadHandlesPostsInOrderOnItself) {
  rtc::Thread worker;
  worker.SetName("TLWork", nullptr);
  ASSERT_TRUE(worker.Start());
  Recorder rec;
  rtc::Event done(false, false);
  rec.done = &done;
  rec.expected = 50;
  for (uint32_t i = 0; i < 50; ++i) worker.Post(&rec, i, new CountedData(static_cast<int>(i)));
  // The limit of 10 seconds turns a lost message into a failure instead of a hang.
  ASSERT_TRUE(done.Wait(10000));
  std::vector<uint32_t> ids = rec.Ids();
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(i, ids[i]);
  // With all 50 messages handled, nothing writes to threads any more, so it can be read without
  // the lock.
  for (rtc::Thread* t : rec.threads) EXPECT_EQ(&worker, t);
  EXPECT_EQ("TLWork", worker.name());
  worker.Stop();
  EXPECT_EQ(0, g_data_alive);
}

TEST(ThreadTest, DelayedMessagesComeInTriggerOrderAfterImmediateOnes) {
  rtc::Thread worker;
  Recorder rec;
  rtc::Event done(false, false);
  rec.done = &done;
  rec.expected = 5;
  // Posted before start: kept until the thread runs.
  worker.PostDelayed(60, &rec, 60);
  worker.PostDelayed(20, &rec, 20);
  worker.PostDelayed(40, &rec, 40);
  worker.PostDelayed(20, &rec, 21);  // same delay: posting order
  worker.Post(&rec, 0);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_EQ((std::vector<uint32_t>{0, 20, 21, 40, 60}), rec.Ids());
}

TEST(ThreadTest, ClearRemovesMatchingMessagesAndDeletesTheirData) {
  rtc::AutoThread main_thread;
  rtc::Thread* current = rtc::Thread::Current();
  ASSERT_EQ(&main_thread, current);
  Recorder a, b;
  current->Post(&a, 1, new CountedData(1));
  current->Post(&a, 2, new CountedData(2));
  current->PostDelayed(10000, &a, 1, new CountedData(3));
  current->Post(&b, 1, new CountedData(4));
  EXPECT_EQ(4, g_data_alive);

  // Matches both handler and id, in the immediate and the delayed queue alike: payloads 1 and 3
  // are deleted, while message 2 of a and message 1 of b remain, so the count falls from 4 to 2.
  current->Clear(&a, 1);
  EXPECT_EQ(2, g_data_alive);

  rtc::MessageList removed;
  // With a list passed in, the removed messages are handed to the caller, payloads included, so
  // the test has to delete the data itself.
  current->Clear(&b, rtc::MQID_ANY, &removed);
  ASSERT_EQ(1u, removed.size());
  EXPECT_EQ(4, static_cast<CountedData*>(removed.front().pdata)->value);
  delete removed.front().pdata;

  current->ProcessMessages(0);
  EXPECT_EQ((std::vector<uint32_t>{2}), a.Ids());
  EXPECT_TRUE(b.Ids().empty());
  EXPECT_EQ(0, g_data_alive);
}

TEST(ThreadTest, DestroyedHandlerGetsNoPendingMessage) {
  rtc::AutoThread main_thread;
  auto rec = std::make_unique<Recorder>();
  main_thread.Post(rec.get(), 7, new CountedData(7));
  main_thread.PostDelayed(5, rec.get(), 8, new CountedData(8));
  // Destroying the handler takes its messages out of the queue, the delayed one included, and
  // deletes both payloads.
  rec.reset();
  EXPECT_EQ(0, g_data_alive);
  // Sleeps past the 5 ms delay, so message 8 would be due if it were still queued.
  rtc::Thread::SleepMs(10);
  main_thread.ProcessMessages(0);  // nothing left to deliver to a dead handler
  EXPECT_TRUE(main_thread.empty());
}

TEST(ThreadTest, PendingDataIsDeletedWithTheThreadAndPostsAfterStopAreDropped) {
  Recorder rec;
  {
    rtc::Thread worker;
    worker.PostDelayed(100000, &rec, 1, new CountedData(1));
    ASSERT_TRUE(worker.Start());
    worker.Stop();
    worker.Post(&rec, 2, new CountedData(2));  // after Stop: dropped, data deleted
    // The delayed message stays queued after Stop, so payload 1 is still alive. It is freed when
    // worker is destroyed at the end of the block.
    EXPECT_EQ(1, g_data_alive);
  }
  EXPECT_EQ(0, g_data_alive);
  EXPECT_TRUE(rec.Ids().empty());
}

TEST(ThreadTest, InvokeReturnsTheResultRunOnTheTargetThread) {
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  rtc::Thread* seen = nullptr;
  // Invoke blocks until the functor has run, so the lambda can capture locals by reference and
  // seen can be read afterwards without a lock.
  int result = worker.Invoke<int>([&] {
    seen = rtc::Thread::Current();
    return 42;
  });
  EXPECT_EQ(42, result);
  EXPECT_EQ(&worker, seen);
  // Called on the thread itself (from inside an Invoke), it runs at once.
  int nested = worker.Invoke<int>([&] { return worker.Invoke<int>([] { return 7; }) + 1; });
  EXPECT_EQ(8, nested);
  // unique_ptr cannot be copied, so this shows that Invoke moves its result out to the caller.
  std::unique_ptr<int> moved = worker.Invoke<std::unique_ptr<int>>([] { return std::make_unique<int>(5); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(5, *moved);
  worker.Invoke<void>([] {});
}

class Counter {
 public:
  int Add(int a, int b) {
    EXPECT_TRUE(thread_->IsCurrent());
    return a + b + base_;
  }
  rtc::Thread* thread_ = nullptr;
  int base_ = 100;
};

TEST(ThreadTest, InvokeWithBind) {
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  Counter counter;
  counter.thread_ = &worker;
  // 1 + 2 + base_ of 100 gives 103. Add checks the current thread itself, so thread_ must be set
  // before the call.
  EXPECT_EQ(103, worker.Invoke<int>(rtc::Bind(&Counter::Add, &counter, 1, 2)));
}

TEST(ThreadTest, InvokeBothWaysDoesNotDeadlock) {
  // The main thread waits in Invoke on the worker, whose functor Invokes back
  // on the main thread: the waiting main thread handles it.
  rtc::AutoThread main_thread;
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  int value = worker.Invoke<int>([&] {
    EXPECT_TRUE(worker.IsCurrent());
    // At this depth the worker is itself blocked waiting for the main thread, yet it must still
    // serve the innermost Invoke. The results add up on the way out: 1, then 11, then 111.
    return main_thread.Invoke<int>([&] {
             EXPECT_TRUE(main_thread.IsCurrent());
             return worker.Invoke<int>([] { return 1; }) + 10;
           }) +
           100;
  });
  EXPECT_EQ(111, value);
}

TEST(ThreadTest, WrappedThreadHandlesMessagesOnlyWhenPumped) {
  rtc::Thread* main_thread = rtc::ThreadManager::Instance()->WrapCurrentThread();
  ASSERT_TRUE(main_thread);
  EXPECT_EQ(main_thread, rtc::Thread::Current());
  EXPECT_TRUE(main_thread->IsWrapped());
  EXPECT_FALSE(main_thread->IsOwned());

  Recorder rec;
  std::thread poster([&] { main_thread->Post(&rec, 3); });
  // After the join the message is certainly queued, so the empty record below shows that a wrapped
  // thread delivers nothing until it is pumped.
  poster.join();
  EXPECT_TRUE(rec.Ids().empty());
  EXPECT_TRUE(main_thread->ProcessMessages(0));
  EXPECT_EQ((std::vector<uint32_t>{3}), rec.Ids());
  EXPECT_EQ(main_thread, rec.threads[0]);

  // An Invoke from a plain thread completes while the owner pumps.
  std::atomic<bool> finished{false};
  std::thread invoker([&] {
    int v = main_thread->Invoke<int>([&] {
      EXPECT_TRUE(main_thread->IsCurrent());
      return 9;
    });
    EXPECT_EQ(9, v);
    // Set only after Invoke has returned, so the main thread keeps pumping until the call is
    // complete and the join cannot block on it.
    finished = true;
  });
  while (!finished) main_thread->ProcessMessages(10);
  invoker.join();

  // Removes the wrapper from this thread, so later tests start without a current thread.
  rtc::ThreadManager::Instance()->UnwrapCurrentThread();
  EXPECT_EQ(nullptr, rtc::Thread::Current());
}

// Posts itself again on every message: a pump of what is due must not spin on it.
class Reposter : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message* msg) override {
    ++count;
    rtc::Thread::Current()->Post(this, msg->message_id);
  }
  int count = 0;
};

TEST(ThreadTest, ProcessMessagesZeroHandlesOnlyWhatIsDue) {
  rtc::AutoThread main_thread;
  Reposter reposter;
  Recorder later;
  main_thread.Post(&reposter, 1);
  main_thread.PostDelayed(100000, &later, 2);
  // The handler reposts itself while this call runs. The new message is left for the next call, so
  // count goes up by exactly one per pump: 1, then 2.
  EXPECT_TRUE(main_thread.ProcessMessages(0));
  EXPECT_EQ(1, reposter.count);
  EXPECT_TRUE(main_thread.ProcessMessages(0));
  EXPECT_EQ(2, reposter.count);
  EXPECT_TRUE(later.Ids().empty());
  main_thread.Clear(&reposter);
  // After Quit the pump reports false, whereas the earlier calls returned true even with a message
  // still waiting.
  main_thread.Quit();
  EXPECT_FALSE(main_thread.ProcessMessages(0));
}

TEST(ThreadTest, ProcessMessagesWithTimeHandlesDelayedMessagesFallingDue) {
  rtc::AutoThread main_thread;
  Recorder rec;
  main_thread.PostDelayed(5, &rec, 1);
  while (rec.Ids().empty()) main_thread.ProcessMessages(50);
  EXPECT_EQ((std::vector<uint32_t>{1}), rec.Ids());
}

TEST(ThreadTest, WakeupCallbackRunsOnEveryPostAndSend) {
  rtc::Win32Thread* ui = new rtc::Win32Thread();
  rtc::ThreadManager::Instance()->SetCurrentThread(ui);
  EXPECT_EQ(ui, rtc::Thread::Current());
  EXPECT_TRUE(ui->IsWrapped());

  std::atomic<int> wakeups{0};
  rtc::Event woken(false, false);
  ui->SetWakeupCallback([&] {
    ++wakeups;
    woken.Set();
  });
  Recorder rec;
  std::thread poster([&] {
    ui->Post(&rec, 1);
    ui->PostDelayed(1, &rec, 2);
  });
  poster.join();
  EXPECT_EQ(2, wakeups);
  // The Event resets itself when a wait succeeds, so this wait uses up the signal left by the two
  // posts. The loop below then wakes only for the Invoke.
  EXPECT_TRUE(woken.Wait(0));

  // A frame loop: sleeps until woken, then pumps.
  std::thread invoker([&] { ui->Invoke<void>([] {}); });
  while (!woken.Wait(50)) {
  }
  while (rec.Ids().size() < 2) ui->ProcessMessages(10);
  invoker.join();
  // Two posts and one Invoke make at least 3; the test leaves room for further wakeups.
  EXPECT_GE(wakeups, 3);

  // The callback refers to locals of this test, so it is removed before they go out of scope. The
  // Post that follows has to work without one.
  ui->SetWakeupCallback(nullptr);
  ui->Post(&rec, 3);
  EXPECT_GE(wakeups, 3);
  ui->ProcessMessages(0);
  // Cleared before the delete, so the current-thread slot does not keep a pointer to a destroyed
  // object.
  rtc::ThreadManager::Instance()->SetCurrentThread(nullptr);
  delete ui;
}

TEST(ThreadTest, SendToAThreadThatNeverStartedDoesNotHang) {
  rtc::Thread idle;
  int v = idle.Invoke<int>([] { return 1; });
  // The functor never ran, so the result is a zero-initialized int and not 1.
  EXPECT_EQ(0, v);
}

TEST(ThreadTest, InvokeFromManyThreads) {
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  int total = 0;  // touched only on the worker
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) worker.Invoke<void>([&] { ++total; });
    });
  }
  for (auto& t : callers) t.join();
  // 8 callers times 100 calls make 800. Reading through Invoke keeps this access on the worker
  // too, which is why total needs no lock.
  EXPECT_EQ(800, worker.Invoke<int>([&] { return total; }));
}

TEST(ThreadTest, DisposeDeletesOnTheThread) {
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  Recorder rec;
  rtc::Event done(false, false);
  rec.done = &done;
  rec.expected = 1;
  worker.Dispose(new CountedData(1));
  worker.Post(&rec, 1);  // handled after the disposal
  ASSERT_TRUE(done.Wait(10000));
  EXPECT_EQ(0, g_data_alive);
}

TEST(ThreadCheckerDeathTest, RunOnFailsLoudlyOnTheWrongThread) {
  // The threadsafe style runs the death test in a freshly executed process, which matters here
  // because a worker thread is running alongside.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rtc::Thread worker;
  ASSERT_TRUE(worker.Start());
  worker.Invoke<void>([&] { RTC_DCHECK_RUN_ON(&worker); });
  EXPECT_DEATH(RTC_DCHECK_RUN_ON(&worker), "wrong thread");

  rtc::ThreadChecker checker;
  RTC_DCHECK_RUN_ON(&checker);
  EXPECT_FALSE(worker.Invoke<bool>([&] { return checker.CalledOnValidThread(); }));
  checker.DetachFromThread();
  // After detaching, the first thread to ask becomes the valid one. The worker must therefore ask
  // before the main thread does, and the main thread is then refused.
  EXPECT_TRUE(worker.Invoke<bool>([&] { return checker.CalledOnValidThread(); }));
  EXPECT_FALSE(checker.CalledOnValidThread());
}

}  // namespace
