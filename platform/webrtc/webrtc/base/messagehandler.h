#ifndef WEBRTC_BASE_MESSAGEHANDLER_H_
#define WEBRTC_BASE_MESSAGEHANDLER_H_

#include <utility>

#include "webrtc/base/constructormagic.h"

namespace rtc {

struct Message;

// Receives the messages posted to it. Destroying a handler removes its
// pending messages from every queue, so nothing is delivered to it afterwards.
class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() {}

 private:
  RTC_DISALLOW_COPY_AND_ASSIGN(MessageHandler);
};

// Runs a functor when its message is handled and keeps the result; used by
// Thread::Invoke.
template <class ReturnT, class FunctorT>
class FunctorMessageHandler : public MessageHandler {
 public:
  explicit FunctorMessageHandler(const FunctorT& functor) : functor_(functor) {}
  void OnMessage(Message*) override { result_ = functor_(); }
  const ReturnT& result() const { return result_; }
  ReturnT MoveResult() { return std::move(result_); }

 private:
  FunctorT functor_;
  ReturnT result_{};
};

template <class FunctorT>
class FunctorMessageHandler<void, FunctorT> : public MessageHandler {
 public:
  explicit FunctorMessageHandler(const FunctorT& functor) : functor_(functor) {}
  void OnMessage(Message*) override { functor_(); }
  void result() const {}
  void MoveResult() {}

 private:
  FunctorT functor_;
};

}  // namespace rtc

#endif  // WEBRTC_BASE_MESSAGEHANDLER_H_
