// Reference-counted base of every engine object, with the per-frame
// autorelease pool that the director drains after each frame.
#pragma once

#include <vector>

namespace cocos2d {

class Ref {
 public:
  void retain();
  void release();
  Ref* autorelease();
  unsigned int getReferenceCount() const { return _referenceCount; }
  virtual ~Ref();

  // Non-zero once the object has been handed to a script; its script
  // handles are then cleared when it is destroyed, so that a script holding
  // one gets an error instead of a dangling object.
  unsigned int _luaID = 0;
  // References that scripts hold: taken with retain, or handed over with an
  // object made for them. A script may give back only these.
  unsigned int _scriptReferences = 0;
  static void (*s_scriptObjectDestroyed)(Ref* object);

 protected:
  Ref();

 private:
  unsigned int _referenceCount = 1;
};

// Objects handed out by create() functions; released once at the end of the
// frame. Main thread only.
class PoolManager {
 public:
  static PoolManager* getInstance();
  void addObject(Ref* object);
  void clear();
  bool isInPool(Ref* object) const;

 private:
  std::vector<Ref*> _objects;
};

}  // namespace cocos2d

#define CC_SAFE_RELEASE(p) do { if (p) (p)->release(); } while (0)
#define CC_SAFE_RELEASE_NULL(p) do { if (p) { (p)->release(); (p) = nullptr; } } while (0)
#define CC_SAFE_RETAIN(p) do { if (p) (p)->retain(); } while (0)
