/*
 * Runs a message queue on a new pthread or on a thread that already exists. A thread-local pointer
 * names the Thread object of the running thread: PreRun sets it for started threads,
 * SetCurrentThread for wrapped ones. ProcessMessages fetches messages with Get and dispatches
 * them, while Send queues an item on the target and blocks until it is marked done. Stop quits the
 * queue first and then joins the pthread.
 */
#include "webrtc/base/thread.h"

#include <time.h>

#include "webrtc/base/logging.h"

namespace rtc {

namespace {
thread_local Thread* t_current_thread = nullptr;
}  // namespace

ThreadManager* ThreadManager::Instance() {
  static ThreadManager* const instance = new ThreadManager;
  return instance;
}

Thread* ThreadManager::CurrentThread() { return t_current_thread; }

void ThreadManager::SetCurrentThread(Thread* thread) {
  Thread* old = t_current_thread;
  if (old == thread) return;
  if (old && old->wrapped_) {
    old->wrapped_ = false;
  }
  t_current_thread = thread;
  if (thread && !thread->started_) {
    // A thread made current from outside is pumped by its owner.
    thread->wrapped_ = true;
    thread->wrapped_thread_ = pthread_self();
  }
}

Thread* ThreadManager::WrapCurrentThread() {
  Thread* result = CurrentThread();
  if (result == nullptr) {
    result = new Thread();
    result->WrapCurrentWithThreadManager(this, true);
  }
  return result;
}

void ThreadManager::UnwrapCurrentThread() {
  Thread* t = CurrentThread();
  if (t && !t->IsOwned()) {
    t->UnwrapCurrent();
    delete t;
  }
}

Thread::Thread() { SetName("Thread", this); }

Thread::~Thread() {
  Stop();
  if (wrapped_ && IsCurrent()) UnwrapCurrent();
  // A thread that is gone answers no Send any more.
  AbandonSends();
}

Thread* Thread::Current() { return ThreadManager::Instance()->CurrentThread(); }

bool Thread::IsCurrent() const { return t_current_thread == this; }

bool Thread::SleepMs(int milliseconds) {
  timespec ts;
  // For example, 1500 ms becomes 1 second and 500000000 nanoseconds. A signal handler that
  // interrupts the sleep makes the result false.
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = (milliseconds % 1000) * 1000000;
  return nanosleep(&ts, nullptr) == 0;
}

bool Thread::SetName(const std::string& name, const void* obj) {
  if (running()) return false;
  name_ = name;
  if (obj) {
    char buf[24];
    snprintf(buf, sizeof(buf), " %p", obj);
    name_ += buf;
  }
  return true;
}

void* Thread::PreRun(void* pv) {
  Thread* thread = static_cast<Thread*>(pv);
  t_current_thread = thread;
  if (!thread->name_.empty()) {
    // The kernel keeps 15 characters.
    pthread_setname_np(pthread_self(), thread->name_.substr(0, 15).c_str());
  }
  // A Runnable replaces Run(), so the message loop runs only if the Runnable itself pumps it.
  if (thread->runnable_) {
    thread->runnable_->Run(thread);
  } else {
    thread->Run();
  }
  t_current_thread = nullptr;
  return nullptr;
}

bool Thread::Start(Runnable* runnable) {
  if (!owned_ || running()) {
    LOG(LS_ERROR) << "Thread::Start: " << name_ << " is already running or wrapped";
    return false;
  }
  Restart();
  runnable_ = runnable;
  // Set before pthread_create because the new thread may run before that call returns; a failed
  // creation undoes it.
  started_ = true;
  int error = pthread_create(&thread_, nullptr, PreRun, this);
  if (error) {
    LOG(LS_ERROR) << "Thread::Start: pthread_create failed, error " << error;
    started_ = false;
    return false;
  }
  return true;
}

void Thread::Join() {
  if (!started_) return;
  // Waiting for itself would never end, so the call is refused and started_ stays set for a later
  // Join from another thread.
  if (IsCurrent()) {
    LOG(LS_ERROR) << "Thread::Join: " << name_ << " cannot join itself";
    return;
  }
  pthread_join(thread_, nullptr);
  started_ = false;
}

void Thread::Stop() {
  MessageQueue::Quit();
  Join();
  // A Send that slipped in while the thread was ending gets no answer; let
  // its caller go.
  if (!wrapped_) AbandonSends();
}

void Thread::Run() { ProcessMessages(kForever); }

bool Thread::WrapCurrent() { return WrapCurrentWithThreadManager(ThreadManager::Instance(), true); }

void Thread::SafeWrapCurrent() { WrapCurrentWithThreadManager(ThreadManager::Instance(), false); }

bool Thread::WrapCurrentWithThreadManager(ThreadManager* thread_manager, bool /*need_synchronize_access*/) {
  if (running()) return false;
  owned_ = false;
  thread_manager->SetCurrentThread(this);
  return true;
}

void Thread::UnwrapCurrent() {
  if (!IsCurrent()) return;
  ThreadManager::Instance()->SetCurrentThread(nullptr);
  wrapped_ = false;
}

void Thread::Send(MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  Message msg;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  // On the target thread itself the message is handled at once, since waiting for its own queue
  // would block it.
  if (IsCurrent()) {
    Dispatch(&msg);
    return;
  }
  if (IsQuitting()) return;
  if (!running()) {
    LOG(LS_ERROR) << "Thread::Send: " << name_ << " is neither started nor wrapped; message " << id
                  << " not handled";
    return;
  }

  Thread* current = Thread::Current();
  std::mutex local_mutex;
  std::condition_variable local_cond;
  // The queue holds a pointer to this stack object, so once it is queued the function must not
  // return before done is set.
  SendItem item;
  item.phandler = phandler;
  item.id = id;
  item.pdata = pdata;
  item.source = current;
  item.done = false;
  // Completion is signalled on the caller's own queue lock and condition, so one wait covers both
  // the answer and sends arriving for the caller.
  item.done_mutex = current ? &current->mutex_ : &local_mutex;
  item.done_cond = current ? &current->cond_ : &local_cond;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, as the thread may have begun to quit after the IsQuitting()
    // test above.
    if (fStop_) return;
    sendlist_.push_back(&item);
    WakeUp();
  }
  CallWakeupCallback();

  // A caller without a Thread has no queue that others could send to, so a plain wait is enough.
  if (!current) {
    std::unique_lock<std::mutex> lock(local_mutex);
    local_cond.wait(lock, [&item] { return item.done; });
    return;
  }
  for (;;) {
    // Whoever we wait for may need us: handle what is sent to us meanwhile.
    current->ReceiveSends();
    std::unique_lock<std::mutex> lock(current->mutex_);
    if (item.done) break;
    // Catches a send that arrived after ReceiveSends() and before the lock was taken; sleeping
    // here could leave both threads waiting for each other.
    if (!current->sendlist_.empty()) continue;
    current->cond_.wait(lock, [&] { return item.done || current->wake_pending_; });
    // Leave the wake-up for Get(): a post may have caused it.
    if (item.done) break;
    current->wake_pending_ = false;
  }
  // The wake-up consumed above may belong to a post; make sure Get() looks.
  std::lock_guard<std::mutex> lock(current->mutex_);
  current->wake_pending_ = true;
}

bool Thread::ProcessMessages(int cmsLoop) {
  if (cmsLoop == 0) {
    // Taken up front so that handlers which keep posting can't keep this call going: at most this
    // many messages are dispatched.
    size_t count = DueCount();
    ReceiveSends();
    for (size_t i = 0; i < count; ++i) {
      Message msg;
      if (!Get(&msg, 0)) break;
      Dispatch(&msg);
    }
    return !IsQuitting();
  }
  const int64_t msEnd = (kForever == cmsLoop) ? 0 : TimeAfter(cmsLoop);
  int cmsNext = cmsLoop;
  for (;;) {
    Message msg;
    if (!Get(&msg, cmsNext)) return !IsQuitting();
    Dispatch(&msg);
    if (cmsLoop != kForever) {
      // The time spent in handlers counts: with cmsLoop 100 and a handler that took 30 ms, the
      // next Get waits at most about 70 ms.
      cmsNext = static_cast<int>(TimeUntil(msEnd));
      if (cmsNext < 0) return true;
    }
  }
}

AutoThread::AutoThread() {
  // Takes over only if the thread has no Thread yet; the destructor makes the matching check, so
  // it doesn't clear another object's registration.
  if (!ThreadManager::Instance()->CurrentThread()) {
    ThreadManager::Instance()->SetCurrentThread(this);
  }
}

AutoThread::~AutoThread() {
  Stop();
  if (ThreadManager::Instance()->CurrentThread() == this) {
    ThreadManager::Instance()->SetCurrentThread(nullptr);
  }
}

}  // namespace rtc
