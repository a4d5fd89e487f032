/*
 * Implements manual reference counting: an object starts with a count of 1 and deletes itself when
 * a release brings that to 0. Autorelease hands one reference to a shared pool, which gives it
 * back when cleared.
 */
#include "base/CCRef.h"

#include <algorithm>
#include <cassert>

namespace cocos2d {

void (*Ref::s_scriptObjectDestroyed)(Ref*) = nullptr;

Ref::Ref() = default;

Ref::~Ref() {
  // Derived parts are already destroyed here, so the hook may use only the Ref part.
  if (_luaID && s_scriptObjectDestroyed) s_scriptObjectDestroyed(this);
}

void Ref::retain() { ++_referenceCount; }

void Ref::release() {
  assert(_referenceCount > 0);
  if (--_referenceCount == 0) delete this;
}

Ref* Ref::autorelease() {
  PoolManager::getInstance()->addObject(this);
  return this;
}

PoolManager* PoolManager::getInstance() {
  static PoolManager manager;
  return &manager;
}

void PoolManager::addObject(Ref* object) { _objects.push_back(object); }

void PoolManager::clear() {
  // Releasing may autorelease further objects; those wait for the next frame.
  std::vector<Ref*> objects;
  objects.swap(_objects);
  for (Ref* object : objects) object->release();
}

bool PoolManager::isInPool(Ref* object) const {
  return std::find(_objects.begin(), _objects.end(), object) != _objects.end();
}

}  // namespace cocos2d
