/*
 * Builds the autoreleased scene node and sizes it in init from the director's window size, which
 * is empty while no view is set.
 */
#include "2d/CCScene.h"

#include "base/CCDirector.h"

namespace cocos2d {

Scene* Scene::create() {
  Scene* scene = new Scene();
  if (scene->init()) {
    scene->autorelease();
    return scene;
  }
  delete scene;
  return nullptr;
}

bool Scene::init() {
  setIgnoreAnchorPointForPosition(true);
  setAnchorPoint(Vec2::ANCHOR_MIDDLE);
  setContentSize(Director::getInstance()->getWinSize());
  return true;
}

}  // namespace cocos2d
