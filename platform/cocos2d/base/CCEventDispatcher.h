// Delivers events to listeners. Scene-graph listeners follow their node:
// paused while the node is off a running scene, removed with the node, and
// offered a touch from the topmost drawn node down. Fixed-priority listeners
// come before (priority < 0) or after (> 0) the scene graph.
#pragma once

#include <cstddef>
#include <vector>

#include "base/CCRef.h"

namespace cocos2d {

class Event;
class EventListener;
class EventTouch;
class Node;

class EventDispatcher : public Ref {
 public:
  EventDispatcher() = default;
  ~EventDispatcher() override;

  void addEventListenerWithSceneGraphPriority(EventListener* listener, Node* node);
  void addEventListenerWithFixedPriority(EventListener* listener, int fixedPriority);
  void removeEventListener(EventListener* listener);
  void removeEventListenersForTarget(Node* target);
  void removeAllEventListeners();
  void pauseEventListenersForTarget(Node* target);
  void resumeEventListenersForTarget(Node* target);
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }

  void dispatchEvent(Event* event);
  size_t getListenerCount() const { return _listeners.size(); }

 private:
  void dispatchTouchEvent(EventTouch* event);
  std::vector<EventListener*> touchListenersInOrder() const;

  std::vector<EventListener*> _listeners;
  bool _enabled = true;
};

}  // namespace cocos2d
