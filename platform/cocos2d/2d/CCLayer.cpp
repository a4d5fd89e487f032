#include "2d/CCLayer.h"

#include <GL/gl.h>

#include "base/CCDirector.h"
#include "renderer/CCRenderer.h"

namespace cocos2d {

Layer* Layer::create() {
  Layer* layer = new Layer();
  if (layer->init()) {
    layer->autorelease();
    return layer;
  }
  delete layer;
  return nullptr;
}

bool Layer::init() {
  setIgnoreAnchorPointForPosition(true);
  setAnchorPoint(Vec2::ANCHOR_MIDDLE);
  setContentSize(Director::getInstance()->getWinSize());
  return true;
}

LayerColor* LayerColor::create() { return create(Color4B(0, 0, 0, 0)); }

LayerColor* LayerColor::create(const Color4B& color) {
  Size s = Director::getInstance()->getWinSize();
  return create(color, s.width, s.height);
}

LayerColor* LayerColor::create(const Color4B& color, float width, float height) {
  LayerColor* layer = new LayerColor();
  if (layer->initWithColor(color, width, height)) {
    layer->autorelease();
    return layer;
  }
  delete layer;
  return nullptr;
}

bool LayerColor::initWithColor(const Color4B& color, float width, float height) {
  Layer::init();
  _fill = color;
  setContentSize(Size(width, height));
  return true;
}

void LayerColor::draw(Renderer* renderer, const Mat4& transform, uint32_t) {
  if (!renderer) return;
  renderer->loadTransform(transform);
  uint8_t alpha = static_cast<uint8_t>(_fill.a * _opacity / 255);
  if (alpha < 255) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  glColor4ub(_fill.r, _fill.g, _fill.b, alpha);
  glBegin(GL_QUADS);
  glVertex2f(0, 0);
  glVertex2f(_contentSize.width, 0);
  glVertex2f(_contentSize.width, _contentSize.height);
  glVertex2f(0, _contentSize.height);
  glEnd();
  if (alpha < 255) glDisable(GL_BLEND);
}

}  // namespace cocos2d
