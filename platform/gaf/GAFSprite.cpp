/*
 * Suppresses only a locator's own drawing; cocos2d still visits and draws its children.
 */
#include "GAFSprite.h"

namespace gaf {

GAFSprite::GAFSprite() { init(); }

void GAFSprite::draw(cocos2d::Renderer* renderer, const cocos2d::Mat4& transform, uint32_t flags) {
  if (m_isLocator) return;
  Sprite::draw(renderer, transform, flags);
}

}  // namespace gaf
