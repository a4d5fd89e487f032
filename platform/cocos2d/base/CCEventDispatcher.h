// Delivers events to listeners. Scene-graph listeners follow their node:
// paused while the node is off a running scene, removed with the node, and
// offered a touch from the topmost drawn node down. Fixed-priority listeners
// come before (priority < 0) or after (> 0) the scene graph. Custom events go
// to the listeners of their name in the same order. A callback may add or
// remove listeners: those removed are not called any more, those added are
// called from the next event on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/CCRef.h"

namespace cocos2d {

class Event;
class EventCustom;
class EventListener;
class EventListenerCustom;
class EventTouch;
class Node;

class EventDispatcher : public Ref {
 public:
  EventDispatcher() = default;
  ~EventDispatcher() override;

  void addEventListenerWithSceneGraphPriority(EventListener* listener, Node* node);
  void addEventListenerWithFixedPriority(EventListener* listener, int fixedPriority);
  // A custom listener of fixed priority 1 (after the scene graph).
  EventListenerCustom* addCustomEventListener(const std::string& eventName,
                                              const std::function<void(EventCustom*)>& callback);
  void removeEventListener(EventListener* listener);
  // Every custom listener of that name, whoever added it.
  void removeCustomEventListeners(const std::string& customEventName);
  void removeEventListenersForTarget(Node* target);
  void removeAllEventListeners();
  void pauseEventListenersForTarget(Node* target);
  void resumeEventListenersForTarget(Node* target);
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }

  void dispatchEvent(Event* event);
  void dispatchCustomEvent(const std::string& eventName, void* optionalUserData = nullptr);
  size_t getListenerCount() const { return _listeners.size(); }

 private:
  void dispatchTouchEvent(EventTouch* event);
  void dispatchCustom(EventCustom* event);
  // Listeners of that type in delivery order; custom ones only of `name`.
  std::vector<EventListener*> listenersInOrder(int type, const std::string* name) const;

  std::vector<EventListener*> _listeners;
  bool _enabled = true;
};

}  // namespace cocos2d
