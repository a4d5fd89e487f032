// Listeners registered with the event dispatcher. A one-by-one touch
// listener is offered each new touch; when its onTouchBegan answers true it
// owns that touch (moves, end, cancel come to it) and, with swallowing on,
// no listener below it sees the touch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/CCRef.h"

namespace cocos2d {

class Event;
class EventCustom;
class Node;
class Touch;

class EventListener : public Ref {
 public:
  enum class Type { TOUCH_ONE_BY_ONE, CUSTOM };
  Type getType() const { return _type; }
  bool isEnabled() const { return _enabled; }
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isPaused() const { return _paused; }
  bool isRegistered() const { return _registered; }
  Node* getAssociatedNode() const { return _node; }
  int getFixedPriority() const { return _fixedPriority; }

 protected:
  explicit EventListener(Type type) : _type(type) {}
  friend class EventDispatcher;

  Type _type;
  bool _enabled = true;
  bool _paused = false;
  bool _registered = false;
  Node* _node = nullptr;  // scene-graph priority: the node it belongs to
  int _fixedPriority = 0;
};

class EventListenerTouchOneByOne : public EventListener {
 public:
  static EventListenerTouchOneByOne* create();
  void setSwallowTouches(bool needSwallow) { _needSwallow = needSwallow; }
  bool isSwallowTouches() const { return _needSwallow; }

  std::function<bool(Touch*, Event*)> onTouchBegan;
  std::function<void(Touch*, Event*)> onTouchMoved;
  std::function<void(Touch*, Event*)> onTouchEnded;
  std::function<void(Touch*, Event*)> onTouchCancelled;

 private:
  EventListenerTouchOneByOne() : EventListener(Type::TOUCH_ONE_BY_ONE) {}
  friend class EventDispatcher;
  bool _needSwallow = false;
  std::vector<Touch*> _claimedTouches;
};

// Called for every custom event of its name.
class EventListenerCustom : public EventListener {
 public:
  static EventListenerCustom* create(const std::string& eventName, const std::function<void(EventCustom*)>& callback);
  const std::string& getEventName() const { return _eventName; }

 private:
  EventListenerCustom() : EventListener(Type::CUSTOM) {}
  friend class EventDispatcher;
  std::string _eventName;
  std::function<void(EventCustom*)> _onCustomEvent;
};

}  // namespace cocos2d
