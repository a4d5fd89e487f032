/*
 * Draws one atlas region as a sprite in scene units. initWithRegion cuts out the region, undoes
 * the atlas scale and stores the pivot that pivotTransform later uses.
 */
#include "GAFMovieClip.h"

#include "renderer/CCTexture2D.h"

namespace gaf {

GAFMovieClip* GAFMovieClip::create(cocos2d::Texture2D* texture, const GAFAtlasRegion& region, float atlasScale) {
  auto* clip = new GAFMovieClip();
  if (clip->initWithRegion(texture, region, atlasScale)) {
    clip->autorelease();
    return clip;
  }
  delete clip;
  return nullptr;
}

GAFMovieClip::GAFMovieClip() = default;

bool GAFMovieClip::initWithRegion(cocos2d::Texture2D* texture, const GAFAtlasRegion& region, float atlasScale) {
  // The scale is a divisor below, so zero and negatives are refused first.
  if (!texture || atlasScale <= 0) return false;
  if (!initWithTexture(texture, cocos2d::Rect(static_cast<float>(region.x), static_cast<float>(region.y),
                                              static_cast<float>(region.width), static_cast<float>(region.height))))
    return false;
  setAnchorPoint(cocos2d::Vec2(0, 0));
  // The atlas holds the pictures at its scale: drawn back at 1.
  setScale(1.0f / atlasScale);
  m_pivotX = region.pivotX / atlasScale;
  m_pivotY = region.pivotY / atlasScale;
  m_height = static_cast<float>(region.height) / atlasScale;
  return true;
}

// With atlas scale 2, height 100 and pivotY 30 become 50 and 15, so y shifts by 15 - 50 = -35 and
// the pivot lands on the origin.
cocos2d::Mat4 GAFMovieClip::pivotTransform() const {
  // The pivot is measured down from the top edge.
  return cocos2d::Mat4::translation(-m_pivotX, m_pivotY - m_height, 0);
}

// Measured before the sprite's own scale is applied.
cocos2d::Rect GAFMovieClip::localBox() { return cocos2d::Rect(0, 0, _contentSize.width, _contentSize.height); }

}  // namespace gaf
