// The sprite every animation object is: a locator sprite marks a place in
// the animation and draws nothing.
#pragma once

#include "2d/CCSprite.h"

namespace gaf {

class GAFSprite : public cocos2d::Sprite {
 public:
  GAFSprite();
  void setLocator(bool locator) { m_isLocator = locator; }
  bool isLocator() const { return m_isLocator; }
  void draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) override;

 protected:
  bool m_isLocator = false;
};

}  // namespace gaf
