// Events the dispatcher delivers: touches from the view, and custom events
// that code sends by name with a pointer of its own.
#pragma once

#include <string>
#include <vector>

#include "base/CCRef.h"

namespace cocos2d {

class Node;
class Touch;

class Event : public Ref {
 public:
  enum class Type { TOUCH, CUSTOM };
  explicit Event(Type type) : _type(type) {}
  Type getType() const { return _type; }
  void stopPropagation() { _isStopped = true; }
  bool isStopped() const { return _isStopped; }
  // The node of the listener being called.
  Node* getCurrentTarget() const { return _currentTarget; }
  void setCurrentTarget(Node* target) { _currentTarget = target; }

 private:
  Type _type;
  bool _isStopped = false;
  Node* _currentTarget = nullptr;
};

class EventTouch : public Event {
 public:
  enum class EventCode { BEGAN, MOVED, ENDED, CANCELLED };
  EventTouch() : Event(Type::TOUCH) {}
  EventCode getEventCode() const { return _eventCode; }
  void setEventCode(EventCode code) { _eventCode = code; }
  const std::vector<Touch*>& getTouches() const { return _touches; }
  void setTouches(const std::vector<Touch*>& touches) { _touches = touches; }

 private:
  EventCode _eventCode = EventCode::BEGAN;
  std::vector<Touch*> _touches;
};

// An event sent by name; the user data belongs to the sender and is only
// valid while the event is dispatched.
class EventCustom : public Event {
 public:
  explicit EventCustom(const std::string& eventName) : Event(Type::CUSTOM), _eventName(eventName) {}
  const std::string& getEventName() const { return _eventName; }
  void setUserData(void* data) { _userData = data; }
  void* getUserData() const { return _userData; }

 private:
  std::string _eventName;
  void* _userData = nullptr;
};

}  // namespace cocos2d
