/*
 * Implements the message queue that threads post to, and the global register of live queues.
 * Posted messages wait in msgq_, delayed ones in dmsgq_ until due, and synchronous sends in
 * sendlist_; Get() runs the sends itself and returns the other messages one by one for Dispatch().
 * A queue's mutex_ guards these lists but is released while handlers, data destructors and the
 * wake-up callback run, since they may call back into the queue. The register's mutex is taken
 * before a queue's, never the other way round.
 */
#include "webrtc/base/messagequeue.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace rtc {

namespace {

std::mutex& ManagerMutex() {
  // Not deleted, so queues and handlers destroyed during program exit still find it.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::set<MessageQueue*>& ManagerQueues() {
  static std::set<MessageQueue*>* queues = new std::set<MessageQueue*>;
  return *queues;
}

// Set by the first Add() and never reset, even when the last queue goes.
bool g_manager_used = false;

}  // namespace

void MessageQueueManager::Add(MessageQueue* message_queue) {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  g_manager_used = true;
  ManagerQueues().insert(message_queue);
}

void MessageQueueManager::Remove(MessageQueue* message_queue) {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  ManagerQueues().erase(message_queue);
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  for (MessageQueue* queue : ManagerQueues()) queue->Clear(handler);
}

bool MessageQueueManager::PostIfAlive(MessageQueue* queue, MessageHandler* handler, uint32_t id, MessageData* data) {
  // Held across the post: the queue's destructor takes this lock before anything else.
  std::lock_guard<std::mutex> lock(ManagerMutex());
  if (!queue || ManagerQueues().count(queue) == 0) {
    // The data is taken over in either case, so the caller must not touch it afterwards. True only
    // tells that the queue was alive: one that is quitting still drops the message in Post().
    delete data;
    return false;
  }
  queue->Post(handler, id, data);
  return true;
}

bool MessageQueueManager::IsInitialized() {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  return g_manager_used;
}

MessageHandler::~MessageHandler() { MessageQueueManager::Clear(this); }

MessageQueue::MessageQueue() { MessageQueueManager::Add(this); }

MessageQueue::~MessageQueue() {
  // No handler can reach this queue through the manager from here on.
  MessageQueueManager::Remove(this);
  SignalQueueDestroyed();
  // Empties the send list first, so the clearing below deals only with peeked, posted and delayed
  // messages.
  AbandonSends();
  ClearInternal(nullptr, MQID_ANY, nullptr);
}

void MessageQueue::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fStop_ = true;
    wake_pending_ = true;
    cond_.notify_all();
  }
  // Called after mutex_ is released, as the callback may use this queue and mutex_ cannot be
  // locked twice by one thread.
  CallWakeupCallback();
}

bool MessageQueue::IsQuitting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fStop_;
}

// Quit() leaves queued messages in place, so those that were not cleared are handed out again from
// here on.
void MessageQueue::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  fStop_ = false;
}

void MessageQueue::SetWakeupCallback(std::function<void()> callback) {
  // Waits for a callback running on another thread, so after the return the old one is no longer
  // in use there. The mutex is recursive because a callback may itself post.
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  wakeup_callback_ = std::move(callback);
}

void MessageQueue::CallWakeupCallback() {
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  if (wakeup_callback_) wakeup_callback_();
}

// The caller holds mutex_. The flag remembers a wake-up that comes while nobody waits, which a
// bare notify would lose.
void MessageQueue::WakeUp() {
  wake_pending_ = true;
  cond_.notify_all();
}

bool MessageQueue::Peek(Message* pmsg, int cmsWait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fPeekKeep_) {
      *pmsg = msgPeek_;
      return true;
    }
  }
  // Takes the message out through Get() and parks it in msgPeek_; the next Get() returns it first.
  // The caller's copy shares pdata with the parked one, so a peeked message's data must not be
  // deleted.
  if (!Get(pmsg, cmsWait)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  msgPeek_ = *pmsg;
  fPeekKeep_ = true;
  return true;
}

void MessageQueue::MoveDueDelayedLocked(int64_t now) {
  // The top is the earliest trigger, so the loop can stop at the first one not due: at 1000,
  // triggers 990 and 1000 move and 1010 stays. They line up behind messages already posted.
  while (!dmsgq_.empty() && now >= dmsgq_.top().msTrigger_) {
    msgq_.push_back(dmsgq_.top().msg_);
    dmsgq_.pop();
  }
}

size_t MessageQueue::DueCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  MoveDueDelayedLocked(TimeMillis());
  return msgq_.size() + (fPeekKeep_ ? 1 : 0);
}

bool MessageQueue::Get(Message* pmsg, int cmsWait, bool /*process_io*/) {
  const int64_t msStart = TimeMillis();
  for (;;) {
    // Sends go first on every pass, before the lock is taken, because their handlers run here.
    ReceiveSends();

    std::unique_lock<std::mutex> lock(mutex_);
    // Checked before fStop_, so a peeked message is still handed out after Quit().
    if (fPeekKeep_) {
      *pmsg = msgPeek_;
      fPeekKeep_ = false;
      return true;
    }
    if (fStop_) return false;

    const int64_t now = TimeMillis();
    MoveDueDelayedLocked(now);
    if (!msgq_.empty()) {
      *pmsg = msgq_.front();
      msgq_.pop_front();
      // A Dispose() request is carried out here by deleting its data, unlocked because the
      // destructor may post, and is not shown to the caller.
      if (pmsg->message_id == MQID_DISPOSE && pmsg->phandler == nullptr) {
        lock.unlock();
        delete pmsg->pdata;
        *pmsg = Message();
        continue;
      }
      return true;
    }
    // A send may have arrived between ReceiveSends() and the lock; its wake-up must not be slept
    // through.
    if (!sendlist_.empty()) continue;

    int64_t cmsNext = kForever;
    if (!dmsgq_.empty()) cmsNext = std::max<int64_t>(0, dmsgq_.top().msTrigger_ - now);
    if (cmsWait != kForever) {
      // Waits for the nearer of time-out and next delayed message: with cmsWait 100, 30 ms gone
      // and a message due in 50, 70 are left and the wait is 50. A cmsWait of 0 returns after one
      // look.
      const int64_t cmsLeft = cmsWait - (now - msStart);
      if (cmsLeft <= 0) return false;
      if (cmsNext == kForever || cmsLeft < cmsNext) cmsNext = cmsLeft;
    }
    if (cmsNext == kForever) {
      cond_.wait(lock, [this] { return wake_pending_; });
    } else if (cmsNext > 0) {
      cond_.wait_for(lock, std::chrono::milliseconds(cmsNext), [this] { return wake_pending_; });
    }
    // Cleared under the lock, and the loop then examines everything afresh, so an early or
    // needless wake-up does no harm.
    wake_pending_ = false;
  }
}

void MessageQueue::Post(MessageHandler* phandler, uint32_t id, MessageData* pdata, bool time_sensitive) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fStop_) {
      // Nobody will handle it: do not leak what it carries.
      delete pdata;
      return;
    }
    Message msg;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    if (time_sensitive) msg.ts_sensitive = TimeMillis() + 150;
    msgq_.push_back(msg);
    WakeUp();
  }
  CallWakeupCallback();
}

void MessageQueue::PostDelayed(int cmsDelay, MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  PostAt(TimeAfter(std::max(cmsDelay, 0)), phandler, id, pdata);
}

void MessageQueue::PostAt(int64_t tstamp, MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fStop_) {
      delete pdata;
      return;
    }
    Message msg;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    dmsgq_.push(DelayedMessage(tstamp - TimeMillis(), tstamp, dmsgq_next_num_++, msg));
    WakeUp();
  }
  CallWakeupCallback();
}

int MessageQueue::GetDelay() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A parked message counts as ready, as Get() would return it at once.
  if (!msgq_.empty() || fPeekKeep_) return 0;
  if (!dmsgq_.empty()) {
    int64_t delay = dmsgq_.top().msTrigger_ - TimeMillis();
    return static_cast<int>(std::max<int64_t>(0, delay));
  }
  return kForever;
}

bool MessageQueue::HasPendingSends() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sendlist_.empty();
}

size_t MessageQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return msgq_.size() + dmsgq_.size() + (fPeekKeep_ ? 1u : 0u);
}

void MessageQueue::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  ClearInternal(phandler, id, removed);
}

void MessageQueue::ClearInternal(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  // Collected under the lock but dealt with after it, since destructors of message data may call
  // into this queue.
  std::vector<MessageData*> doomed;
  std::vector<SendItem*> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto take = [&](const Message& msg) {
      if (removed) {
        removed->push_back(msg);
      } else {
        doomed.push_back(msg.pdata);
      }
    };
    if (fPeekKeep_ && msgPeek_.Match(phandler, id)) {
      take(msgPeek_);
      fPeekKeep_ = false;
    }
    for (auto it = msgq_.begin(); it != msgq_.end();) {
      if (it->Match(phandler, id)) {
        take(*it);
        it = msgq_.erase(it);
      } else {
        ++it;
      }
    }
    // A priority queue gives access to its top only, so it is drained and refilled. The kept
    // entries retain their trigger times and numbers, and therefore their order.
    std::vector<DelayedMessage> kept;
    while (!dmsgq_.empty()) {
      const DelayedMessage& dmsg = dmsgq_.top();
      if (dmsg.msg_.Match(phandler, id)) {
        take(dmsg.msg_);
      } else {
        kept.push_back(dmsg);
      }
      dmsgq_.pop();
    }
    for (const DelayedMessage& dmsg : kept) dmsgq_.push(dmsg);
    for (auto it = sendlist_.begin(); it != sendlist_.end();) {
      SendItem* item = *it;
      Message msg;
      msg.phandler = item->phandler;
      msg.message_id = item->id;
      msg.pdata = item->pdata;
      if (msg.Match(phandler, id)) {
        take(msg);
        // Its sender is still blocked and has to be released even though the message will not run.
        released.push_back(item);
        it = sendlist_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (MessageData* data : doomed) delete data;
  for (SendItem* item : released) FinishSend(item);
}

void MessageQueue::Dispatch(Message* pmsg) {
  if (pmsg->phandler) pmsg->phandler->OnMessage(pmsg);
}

bool MessageQueue::ReceiveSends() {
  bool ran = false;
  for (;;) {
    SendItem* item = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sendlist_.empty()) return ran;
      item = sendlist_.front();
      // Taken off the list before it runs, so a handler that pumps this queue again cannot run the
      // same send twice.
      sendlist_.pop_front();
    }
    Message msg;
    msg.phandler = item->phandler;
    msg.message_id = item->id;
    msg.pdata = item->pdata;
    Dispatch(&msg);
    FinishSend(item);
    ran = true;
  }
}

void MessageQueue::FinishSend(SendItem* item) {
  // Lock the waiter's mutex: it may return (and free the item) as soon as it
  // sees `done`.
  std::lock_guard<std::mutex> lock(*item->done_mutex);
  item->done = true;
  item->done_cond->notify_all();
  if (item->source) item->source->wake_pending_ = true;
}

void MessageQueue::AbandonSends() {
  std::list<SendItem*> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping under the lock leaves each item with one owner, so no other call can finish it as
    // well.
    pending.swap(sendlist_);
  }
  for (SendItem* item : pending) FinishSend(item);
}

}  // namespace rtc
