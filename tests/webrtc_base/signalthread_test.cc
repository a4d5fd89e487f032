/*
 * Checks the lifetime rules of background jobs and the layout of trace messages. A job works on
 * its own thread and reports completion to the thread that started it, which must process messages
 * for the report to arrive. The tests cover releasing a job before and after it finishes and
 * destroying it while it works, using a global count of living jobs to see deletion without
 * touching the freed object.
 */
#include "webrtc/base/signalthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "webrtc/base/event.h"
#include "webrtc/system_wrappers/include/trace.h"

namespace {

std::atomic<int> g_alive{0};

class Job : public rtc::SignalThread {
 public:
  explicit Job(rtc::Event* gate) : gate_(gate) { ++g_alive; }
  rtc::Thread* work_thread = nullptr;
  bool stopped = false;
  int done_calls = 0;

 protected:
  // Protected, so tests cannot delete a job and must go through Release or Destroy.
  ~Job() override { --g_alive; }
  // Runs on the worker thread. Without a gate it returns at once; with one it looks every
  // millisecond for a stop request or the gate's signal.
  void DoWork() override {
    work_thread = rtc::Thread::Current();
    if (gate_) {
      while (ContinueWork() && !gate_->Wait(1)) {
      }
    }
  }
  void OnWorkStop() override { stopped = true; }
  void OnWorkDone() override { ++done_calls; }

 private:
  rtc::Event* gate_;
};

class Listener : public sigslot::has_slots<> {
 public:
  void OnDone(rtc::SignalThread* t) {
    ++count;
    thread = rtc::Thread::Current();
    last = t;
  }
  int count = 0;
  rtc::Thread* thread = nullptr;
  rtc::SignalThread* last = nullptr;
};

TEST(SignalThreadTest, ReleasedJobSignalsOnTheStartingThreadThenDeletesItself) {
  rtc::AutoThread main_thread;
  Listener listener;
  Job* job = new Job(nullptr);
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->Start();
  // The job may still be running, so this does not delete it here; deletion follows the done
  // signal.
  job->Release();
  while (listener.count == 0) main_thread.ProcessMessages(10);
  EXPECT_EQ(&main_thread, listener.thread);
  // Compares addresses only, as the job is already deleted.
  EXPECT_EQ(job, listener.last);
  EXPECT_EQ(0, g_alive);
}

TEST(SignalThreadTest, DestroyWhileWorkingStopsTheWork) {
  rtc::AutoThread main_thread;
  Listener listener;
  // Never set, so the work can end only when ContinueWork turns false.
  rtc::Event never(true, false);
  Job* job = new Job(&never);
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->Start();
  // Waits for the worker, so the job is gone on return.
  job->Destroy(true);
  EXPECT_EQ(0, g_alive);
  // Delivers anything still queued, to show that no done signal comes late.
  main_thread.ProcessMessages(0);
  EXPECT_EQ(0, listener.count);

  // Destroy(false): deleted once the worker reports back.
  Job* other = new Job(&never);
  other->Start();
  other->Destroy(false);
  while (g_alive != 0) main_thread.ProcessMessages(10);
}

TEST(SignalThreadTest, CompletedJobIsDeletedByRelease) {
  rtc::AutoThread main_thread;
  Listener listener;
  Job* job = new Job(nullptr);
  job->SignalWorkDone.connect(&listener, &Listener::OnDone);
  job->Start();
  while (listener.count == 0) main_thread.ProcessMessages(10);
  // The job stays valid until Release, so its fields can still be read.
  EXPECT_EQ(1, job->done_calls);
  EXPECT_NE(&main_thread, job->work_thread);
  EXPECT_EQ(1, g_alive);
  job->Release();
  EXPECT_EQ(0, g_alive);
}

class TraceSink : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel level, const char* message, int length) override {
    levels.push_back(level);
    messages.emplace_back(message, static_cast<size_t>(length));
  }
  std::vector<webrtc::TraceLevel> levels;
  std::vector<std::string> messages;
};

TEST(TraceTest, MessagesCarryTheFixedHeader) {
  TraceSink sink;
  webrtc::Trace::SetTraceCallback(&sink);
  WEBRTC_TRACE(webrtc::kTraceWarning, webrtc::kTraceVoice, 3, "level %d", 7);
  webrtc::Trace::set_level_filter(webrtc::kTraceError);
  WEBRTC_TRACE(webrtc::kTraceWarning, webrtc::kTraceVoice, 3, "filtered");
  webrtc::Trace::set_level_filter(webrtc::kTraceDefault);
  webrtc::Trace::SetTraceCallback(nullptr);
  WEBRTC_TRACE(webrtc::kTraceError, webrtc::kTraceVoice, 3, "no callback");
  // The second message is stopped by the level filter and the third has no callback to go to.
  ASSERT_EQ(1u, sink.messages.size());
  const std::string& m = sink.messages[0];
  // The 7 is the length of "level 7".
  ASSERT_EQ(static_cast<size_t>(webrtc::Trace::kTraceHeaderLength) + 7, m.size());
  EXPECT_EQ("WARNING  ;", m.substr(0, 10));
  EXPECT_EQ(';', m[9]);
  EXPECT_EQ("       VOICE:    3;", m.substr(34, 19));
  EXPECT_EQ("level 7", m.substr(webrtc::Trace::kTraceHeaderLength));
}

}  // namespace
