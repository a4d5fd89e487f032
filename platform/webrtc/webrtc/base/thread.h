#ifndef WEBRTC_BASE_THREAD_H_
#define WEBRTC_BASE_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <string>

#include "webrtc/base/constructormagic.h"
#include "webrtc/base/event.h"
#include "webrtc/base/messagequeue.h"

namespace rtc {

class Thread;

class ThreadManager {
 public:
  static const int kForever = -1;

  static ThreadManager* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);

  // Makes an rtc::Thread for the calling thread when it has none. Its
  // messages are handled only when the caller pumps them
  // (Thread::ProcessMessages). The object belongs to the manager until
  // UnwrapCurrentThread().
  Thread* WrapCurrentThread();
  void UnwrapCurrentThread();

 private:
  ThreadManager() = default;
  RTC_DISALLOW_COPY_AND_ASSIGN(ThreadManager);
};

class Runnable {
 public:
  virtual ~Runnable() {}
  virtual void Run(Thread* thread) = 0;

 protected:
  Runnable() {}
};

// A thread with a message queue. Either started (Start(): its own OS thread
// runs the queue until Stop()) or wrapping an existing thread (WrapCurrent(),
// ThreadManager::WrapCurrentThread(), AutoThread, Win32Thread): then the
// messages are handled when that thread calls ProcessMessages().
class Thread : public MessageQueue {
 public:
  Thread();
  ~Thread() override;

  static Thread* Current();

  bool IsCurrent() const;

  static bool SleepMs(int millis);

  const std::string& name() const { return name_; }
  // Only before Start(). `obj`, when given, is appended to keep names unique.
  bool SetName(const std::string& name, const void* obj);

  bool Start(Runnable* runnable = nullptr);
  // Quits and waits for the OS thread to end. Pending messages stay queued
  // (their data are deleted with the thread).
  virtual void Stop();

  // Handles messages until Quit(); what a started thread runs.
  virtual void Run();

  // Handles `pdata` on this thread and waits for it. While waiting, sends
  // aimed at the calling thread are handled, so two threads may Send to each
  // other without dead-locking. Runs at once when called on this thread.
  // Returns without running when this thread is stopped or was never started.
  virtual void Send(MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);

  // Runs `functor` on this thread and returns its result, as Send does.
  template <class ReturnT, class FunctorT>
  ReturnT Invoke(const FunctorT& functor) {
    if (IsCurrent()) return functor();
    FunctorMessageHandler<ReturnT, FunctorT> handler(functor);
    Send(&handler);
    return handler.MoveResult();
  }

  // Handles messages for up to `cms` milliseconds (kForever: until Quit();
  // 0: the messages due now, not those they post in turn). False when the
  // thread is quitting.
  bool ProcessMessages(int cms);

  // Owned by us (started or startable), not made by WrapCurrentThread().
  bool IsOwned() const { return owned_; }

  // Makes this object the calling thread's rtc::Thread.
  bool WrapCurrent();
  void UnwrapCurrent();

  bool RunningForTest() { return running(); }
  bool IsWrapped() const { return wrapped_; }

 protected:
  friend class ThreadManager;
  void SafeWrapCurrent();
  void Join();
  bool running() const { return started_ || wrapped_; }

 private:
  static void* PreRun(void* pv);
  bool WrapCurrentWithThreadManager(ThreadManager* thread_manager, bool need_synchronize_access);

  std::string name_;
  pthread_t thread_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> wrapped_{false};
  std::atomic<bool> owned_{true};
  pthread_t wrapped_thread_{};
  Runnable* runnable_ = nullptr;

  RTC_DISALLOW_COPY_AND_ASSIGN(Thread);
};

// Wraps the calling thread for its lifetime when it has no rtc::Thread yet.
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;

 private:
  RTC_DISALLOW_COPY_AND_ASSIGN(AutoThread);
};

// The program's main (UI) thread: made current with
// ThreadManager::Instance()->SetCurrentThread(new Win32Thread) and pumped by
// the frame loop. SetWakeupCallback() wakes that loop on every post.
class Win32Thread : public Thread {
 public:
  Win32Thread() {}
  ~Win32Thread() override {}

 private:
  RTC_DISALLOW_COPY_AND_ASSIGN(Win32Thread);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_THREAD_H_
