// What the Janus client needs of a plugin handler: the slots it calls when the gateway
// answers for the handle, and the handle's identity. JanusPluginHandler implements it; the
// client never sees the peer connection behind it.
#pragma once

#include <json/json.h>

#include <string>

#include "webrtc/base/refcount.h"
#include "webrtc/base/scoped_ref_ptr.h"

namespace tovel_rtc {

class JanusPluginHandlerInterface {
 public:
  virtual void OnAttached(int result) = 0;              // the "attach" finished; 0 = handle exists
  virtual void OnDetached(int result) = 0;              // the handle is gone (0) or detach failed
  virtual void OnEvent(const Json::Value& data) = 0;    // "plugindata"."data" of an event
  virtual void OnJsep(const Json::Value& jsep) = 0;     // "jsep" of the same event, after OnEvent
  virtual void OnHangup(const char* reason) = 0;        // reason may be null
  virtual void OnTrickle(const Json::Value& candidate) = 0;
  virtual void SetVideoReceiving(bool receiving) = 0;
  virtual void SetAudioReceiving(bool receiving) = 0;
  virtual void SetWebrtcUp(bool up) = 0;
  virtual void Close() = 0;
  virtual const char* Name() = 0;                       // display name for log lines

  virtual std::string GetHandleId() const = 0;          // decimal text; empty until attached
  virtual void SetHandleId(const std::string& id) = 0;
  virtual int GetPluginType() const = 0;                // index into JanusPluginName

  // The reference count of the object (handlers are rtc::RefCountedObject); the client keeps
  // the handlers it knows alive through it.
  virtual rtc::RefCountInterface* HandlerRefCount() = 0;

 protected:
  virtual ~JanusPluginHandlerInterface() = default;
};

// A counted reference to a handler.
class JanusHandlerRef {
 public:
  JanusHandlerRef() = default;
  explicit JanusHandlerRef(JanusPluginHandlerInterface* h)
      : handler_(h), keep_(h ? h->HandlerRefCount() : nullptr) {}
  JanusPluginHandlerInterface* get() const { return handler_; }
  JanusPluginHandlerInterface* operator->() const { return handler_; }
  explicit operator bool() const { return handler_ != nullptr; }
  bool operator==(const JanusHandlerRef& o) const { return handler_ == o.handler_; }

 private:
  JanusPluginHandlerInterface* handler_ = nullptr;
  rtc::scoped_refptr<rtc::RefCountInterface> keep_;
};

}  // namespace tovel_rtc
