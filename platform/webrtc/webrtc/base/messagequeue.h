#ifndef WEBRTC_BASE_MESSAGEQUEUE_H_
#define WEBRTC_BASE_MESSAGEQUEUE_H_

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "webrtc/base/constructormagic.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/base/scoped_ref_ptr.h"
#include "webrtc/base/sigslot.h"
#include "webrtc/base/timeutils.h"

namespace rtc {

class MessageData;
class MessageQueue;
class Thread;

// Keeps the list of live queues so that a destroyed MessageHandler can be
// removed from all of them.
class MessageQueueManager {
 public:
  static void Add(MessageQueue* message_queue);
  static void Remove(MessageQueue* message_queue);
  static void Clear(MessageHandler* handler);
  static bool IsInitialized();
  // Posts only while `queue` is alive, else deletes `data` and returns false: for a poster
  // on a thread of its own that may outlive the queue it was handed (at exit, say).
  static bool PostIfAlive(MessageQueue* queue, MessageHandler* handler, uint32_t id, MessageData* data = nullptr);
};

// What a message carries. The handler that receives it owns it and deletes it
// (or queue Clear() does, for a message that is never delivered).
class MessageData {
 public:
  MessageData() {}
  virtual ~MessageData() {}
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// Owns a heap object and deletes it with the message data.
template <class T>
class ScopedMessageData : public MessageData {
 public:
  explicit ScopedMessageData(T* data) : data_(data) {}
  const std::unique_ptr<T>& data() const { return data_; }
  std::unique_ptr<T>& data() { return data_; }
  T* release() { return data_.release(); }

 private:
  std::unique_ptr<T> data_;
};

// Holds one reference to a reference-counted object.
template <class T>
class ScopedRefMessageData : public MessageData {
 public:
  explicit ScopedRefMessageData(T* data) : data_(data) {}
  const scoped_refptr<T>& data() const { return data_; }
  scoped_refptr<T>& data() { return data_; }

 private:
  scoped_refptr<T> data_;
};

template <class T>
inline MessageData* WrapMessageData(const T& data) {
  return new TypedMessageData<T>(data);
}

template <class T>
inline const T& UseMessageData(MessageData* data) {
  return static_cast<TypedMessageData<T>*>(data)->data();
}

template <class T>
class DisposeData : public MessageData {
 public:
  explicit DisposeData(T* data) : data_(data) {}
  ~DisposeData() override { delete data_; }

 private:
  T* data_;
};

const uint32_t MQID_ANY = static_cast<uint32_t>(-1);
const uint32_t MQID_DISPOSE = static_cast<uint32_t>(-2);

struct Message {
  Message() : phandler(nullptr), message_id(0), pdata(nullptr), ts_sensitive(0) {}
  bool Match(MessageHandler* handler, uint32_t id) const {
    return (handler == nullptr || handler == phandler) && (id == MQID_ANY || id == message_id);
  }
  MessageHandler* phandler;
  uint32_t message_id;
  MessageData* pdata;
  int64_t ts_sensitive;
};

typedef std::list<Message> MessageList;

// A message waiting for its time; ordered by trigger time, then by posting order.
struct DelayedMessage {
  DelayedMessage(int64_t delay, int64_t trigger, uint32_t num, const Message& msg)
      : cmsDelay_(delay), msTrigger_(trigger), num_(num), msg_(msg) {}
  bool operator<(const DelayedMessage& dmsg) const {
    return (dmsg.msTrigger_ < msTrigger_) || ((dmsg.msTrigger_ == msTrigger_) && (dmsg.num_ < num_));
  }
  int64_t cmsDelay_;
  int64_t msTrigger_;
  uint32_t num_;
  Message msg_;
};

// The queue behind every rtc::Thread: messages posted now or for later, plus
// synchronous sends (Thread::Send / Invoke) which are handled first.
// All methods may be called from any thread.
class MessageQueue {
 public:
  static const int kForever = -1;

  MessageQueue();
  virtual ~MessageQueue();

  // After Quit() the queue hands out no more messages: Get() returns false and
  // later posts are dropped (their data deleted) until Restart().
  virtual void Quit();
  bool IsQuitting();
  void Restart();

  // Waits up to cmsWait for the next message that is due (sends are run on
  // the way). False on time-out or when quitting.
  virtual bool Get(Message* pmsg, int cmsWait = kForever, bool process_io = true);
  virtual bool Peek(Message* pmsg, int cmsWait = 0);
  virtual void Post(MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr,
                    bool time_sensitive = false);
  virtual void PostDelayed(int cmsDelay, MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  virtual void PostAt(int64_t tstamp, MessageHandler* phandler, uint32_t id = 0, MessageData* pdata = nullptr);
  // Removes the pending messages matching handler (null: any) and id. Their
  // data are deleted unless `removed` collects them.
  virtual void Clear(MessageHandler* phandler, uint32_t id = MQID_ANY, MessageList* removed = nullptr);
  virtual void Dispatch(Message* pmsg);

  // Milliseconds until the next delayed message is due, kForever when none.
  int GetDelay();

  bool empty() { return size() == 0u; }
  // Whether a thread waits in Send() for this queue to run its message.
  bool HasPendingSends();
  size_t size();

  // Deletes `doomed` on this queue's thread, after what is queued before it.
  template <class T>
  void Dispose(T* doomed) {
    if (doomed) Post(nullptr, MQID_DISPOSE, new DisposeData<T>(doomed));
  }

  // Called (from the posting thread) after every post or send. A thread whose
  // messages are pumped by a foreign loop uses it to wake that loop.
  void SetWakeupCallback(std::function<void()> callback);

  sigslot::signal0<> SignalQueueDestroyed;

 protected:
  friend class Thread;
  struct SendItem {
    MessageHandler* phandler;
    uint32_t id;
    MessageData* pdata;
    MessageQueue* source;  // waits in Send(); null for a thread unknown to us
    bool done;
    std::mutex* done_mutex;
    std::condition_variable* done_cond;
  };

  void WakeUp();
  void CallWakeupCallback();
  // Runs the pending sends; true when any ran.
  bool ReceiveSends();
  void FinishSend(SendItem* item);
  // Releases every waiting sender without running its message.
  void AbandonSends();
  // The number of messages due now (moves due delayed messages to the queue).
  size_t DueCount();

  std::mutex mutex_;
  std::condition_variable cond_;
  bool wake_pending_ = false;
  bool fStop_ = false;
  bool fPeekKeep_ = false;
  Message msgPeek_;
  std::deque<Message> msgq_;
  std::priority_queue<DelayedMessage> dmsgq_;
  uint32_t dmsgq_next_num_ = 0;
  std::list<SendItem*> sendlist_;

 private:
  void ClearInternal(MessageHandler* phandler, uint32_t id, MessageList* removed);
  void MoveDueDelayedLocked(int64_t now);

  std::recursive_mutex callback_mutex_;
  std::function<void()> wakeup_callback_;

  RTC_DISALLOW_COPY_AND_ASSIGN(MessageQueue);
};

}  // namespace rtc

#endif  // WEBRTC_BASE_MESSAGEQUEUE_H_
