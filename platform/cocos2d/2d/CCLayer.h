// Layers: a plain layer the size of the view, and one filled with a colour.
#pragma once

#include "2d/CCNode.h"
#include "renderer/CCCustomCommand.h"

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
  // Sets the colour held in _fill, which is separate from Node's _color and _opacity: setColor()
  // and setOpacity() are not overridden here and leave it unchanged.
  void setFillColor(const Color4B& color) { _fill = color; }
  void setBlendFunc(const BlendFunc& blendFunc) { _blendFunc = blendFunc; }
  const BlendFunc& getBlendFunc() const { return _blendFunc; }

 private:
  void onDraw(const Mat4& transform);

  Color4B _fill;
  // This default multiplies the source colour by its alpha while blending, so the fill is meant as
  // straight, unmultiplied colour: white at alpha 128 adds about half its brightness.
  BlendFunc _blendFunc = BlendFunc::ALPHA_NON_PREMULTIPLIED;
  CustomCommand _customCommand;
};

}  // namespace cocos2d
