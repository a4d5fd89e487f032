#ifndef WEBRTC_BASE_SIGNALTHREAD_H_
#define WEBRTC_BASE_SIGNALTHREAD_H_

#include <mutex>
#include <string>

#include "webrtc/base/constructormagic.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/base/thread.h"

namespace rtc {

// One piece of work on a thread of its own. The creator calls Start() on an
// rtc::Thread (the "main" thread); DoWork() runs on the worker; when it
// returns, OnWorkDone() and SignalWorkDone run on the main thread (dispatched
// when that thread handles its messages). After Release() the object deletes
// itself once the work is done (after SignalWorkDone); Destroy(wait) stops it
// early and deletes it (at once with wait, else when the worker ends).
class SignalThread : public sigslot::has_slots<>, protected MessageHandler {
 public:
  SignalThread();

  // Only before Start().
  bool SetName(const std::string& name, const void* obj);

  void Start();
  void Destroy(bool wait);
  void Release();

  sigslot::signal1<SignalThread*> SignalWorkDone;

  enum { ST_MSG_WORKER_DONE, ST_MSG_FIRST_AVAILABLE };

 protected:
  ~SignalThread() override;

  Thread* worker() { return &worker_; }

  // Main thread, before the worker starts.
  virtual void OnWorkStart() {}
  // Worker thread.
  virtual void DoWork() = 0;
  // Worker thread: false once Destroy() asked to stop; handles the worker's
  // messages meanwhile.
  bool ContinueWork();
  // Main thread, from Destroy() while the work runs.
  virtual void OnWorkStop() {}
  // Main thread, when the work is done.
  virtual void OnWorkDone() {}

  void OnMessage(Message* msg) override;

 private:
  enum State {
    kInit,       // before Start
    kRunning,    // Start called, worker running
    kReleasing,  // Release called while running
    kComplete,   // work done
    kStopping,   // Destroy called while running
  };

  class Worker : public Thread {
   public:
    explicit Worker(SignalThread* parent) : parent_(parent) {}
    ~Worker() override { Stop(); }
    void Run() override { parent_->Run(); }

   private:
    SignalThread* parent_;
    RTC_DISALLOW_IMPLICIT_CONSTRUCTORS(Worker);
  };

  void Run();

  std::recursive_mutex mutex_;
  Thread* main_;
  Worker worker_;
  State state_;
  int refcount_;

  RTC_DISALLOW_COPY_AND_ASSIGN(SignalThread);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_SIGNALTHREAD_H_
