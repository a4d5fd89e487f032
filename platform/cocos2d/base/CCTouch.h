// One finger (here: the mouse) on the view: locations in the view's design
// space with the origin at the bottom left, as nodes see them.
#pragma once

#include "base/CCRef.h"
#include "base/ccTypes.h"

namespace cocos2d {

class Touch : public Ref {
 public:
  Touch() = default;
  void setTouchInfo(int id, float x, float y) {
    _id = id;
    _prevPoint = _startPointCaptured ? _point : Vec2(x, y);
    _point = Vec2(x, y);
    if (!_startPointCaptured) {
      _startPoint = _point;
      _startPointCaptured = true;
    }
  }
  int getID() const { return _id; }
  Vec2 getLocation() const { return _point; }
  Vec2 getPreviousLocation() const { return _prevPoint; }
  Vec2 getStartLocation() const { return _startPoint; }
  Vec2 getDelta() const { return Vec2(_point.x - _prevPoint.x, _point.y - _prevPoint.y); }

 private:
  int _id = 0;
  bool _startPointCaptured = false;
  Vec2 _startPoint, _point, _prevPoint;
};

}  // namespace cocos2d
