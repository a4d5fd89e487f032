// Layers: a plain layer the size of the view, and one filled with a colour.
#pragma once

#include "2d/CCNode.h"

namespace cocos2d {

class Layer : public Node {
 public:
  static Layer* create();
  bool init() override;
};

class LayerColor : public Layer {
 public:
  static LayerColor* create();
  static LayerColor* create(const Color4B& color);
  static LayerColor* create(const Color4B& color, float width, float height);
  bool initWithColor(const Color4B& color, float width, float height);
  void draw(Renderer* renderer, const Mat4& transform, uint32_t flags) override;
  const Color4B& getFillColor() const { return _fill; }
  void setFillColor(const Color4B& color) { _fill = color; }

 private:
  Color4B _fill;
};

}  // namespace cocos2d
