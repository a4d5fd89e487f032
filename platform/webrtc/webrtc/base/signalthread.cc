#include "webrtc/base/signalthread.h"

#include "webrtc/base/checks.h"
#include "webrtc/base/logging.h"

namespace rtc {

SignalThread::SignalThread() : main_(Thread::Current()), worker_(this), state_(kInit), refcount_(1) {
  worker_.SetName("SignalThread", this);
}

SignalThread::~SignalThread() {}

bool SignalThread::SetName(const std::string& name, const void* obj) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RTC_DCHECK(state_ == kInit);
  return worker_.SetName(name, obj);
}

void SignalThread::Start() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (state_ != kInit) {
    LOG(LS_ERROR) << "SignalThread::Start: already started";
    return;
  }
  main_ = Thread::Current();
  if (!main_) {
    LOG(LS_WARNING) << "SignalThread::Start: the calling thread has no rtc::Thread; work-done comes on the worker";
  }
  state_ = kRunning;
  OnWorkStart();
  worker_.Start();
}

void SignalThread::Destroy(bool wait) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (state_ == kInit || state_ == kComplete) {
    refcount_--;
  } else if (state_ == kRunning || state_ == kReleasing) {
    state_ = kStopping;
    // The worker may be waiting on us; quit it and wait outside the lock.
    worker_.Quit();
    OnWorkStop();
    if (wait) {
      refcount_++;  // keep us alive while the worker finishes
      lock.unlock();
      worker_.Stop();
      lock.lock();
      refcount_ -= 2;  // the worker's hold and the caller's
    } else {
      refcount_--;
      // Deleted when the worker's done message arrives.
      return;
    }
  }
  if (refcount_ == 0) {
    lock.unlock();
    delete this;
  }
}

void SignalThread::Release() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  if (state_ == kComplete) {
    refcount_--;
  } else if (state_ == kRunning) {
    state_ = kReleasing;
  } else {
    LOG(LS_WARNING) << "SignalThread::Release: not running";
  }
  if (refcount_ == 0) {
    lock.unlock();
    delete this;
  }
}

bool SignalThread::ContinueWork() {
  RTC_DCHECK(worker_.IsCurrent());
  return worker_.ProcessMessages(0);
}

void SignalThread::OnMessage(Message* msg) {
  if (msg->message_id != ST_MSG_WORKER_DONE) return;
  bool destroy = false;
  {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (state_ == kStopping) {
      // Destroy(false) already ran: only the deletion is left.
      destroy = refcount_ == 0;
    } else {
      OnWorkDone();
      bool do_delete = false;
      if (state_ == kRunning) {
        state_ = kComplete;
      } else {
        do_delete = true;  // kReleasing
      }
      lock.unlock();
      SignalWorkDone(this);
      lock.lock();
      if (do_delete) {
        state_ = kComplete;
        refcount_--;
        destroy = refcount_ == 0;
      }
    }
  }
  if (destroy) {
    worker_.Stop();
    delete this;
  }
}

void SignalThread::Run() {
  DoWork();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (main_) {
    main_->Post(this, ST_MSG_WORKER_DONE);
  } else if (state_ == kRunning || state_ == kReleasing) {
    // No main thread to report on: report from here. The deletion must wait
    // for this thread to end, so it is left to the owner's Destroy(true).
    OnWorkDone();
    state_ = kComplete;
    SignalWorkDone(this);
  }
}

}  // namespace rtc
