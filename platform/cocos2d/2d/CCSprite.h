// A textured quad: a rectangle of a texture shown at the node's content size,
// tinted by the node's colour and opacity, drawn through one triangles
// command with the node's program state (by default the engine's
// position-texture-colour program without MVP, the renderer having moved the
// vertices into world space).
#pragma once

#include <string>

#include "2d/CCNode.h"
#include "renderer/CCTrianglesCommand.h"

namespace cocos2d {

class Texture2D;

class Sprite : public Node {
 public:
  static Sprite* create();
  // A sprite of the whole image file; null when it cannot be loaded.
  static Sprite* create(const std::string& filename);
  static Sprite* createWithTexture(Texture2D* texture);
  static Sprite* createWithTexture(Texture2D* texture, const Rect& rect);

  bool init() override;
  virtual bool initWithFile(const std::string& filename);
  virtual bool initWithTexture(Texture2D* texture);
  virtual bool initWithTexture(Texture2D* texture, const Rect& rect);

  virtual void setTexture(Texture2D* texture);
  Texture2D* getTexture() const { return _texture; }
  // The shown part of the texture in points; also becomes the content size.
  virtual void setTextureRect(const Rect& rect);
  const Rect& getTextureRect() const { return _rect; }
  void setBlendFunc(const BlendFunc& blendFunc) { _blendFunc = blendFunc; }
  const BlendFunc& getBlendFunc() const { return _blendFunc; }
  void setFlippedX(bool flipped);
  void setFlippedY(bool flipped);
  bool isFlippedX() const { return _flippedX; }
  bool isFlippedY() const { return _flippedY; }
  const V3F_C4B_T2F_Quad& getQuad() const { return _quad; }
  // Whether the last draw found the sprite inside the view.
  bool isInsideBounds() const { return _insideBounds; }

  void setOpacity(uint8_t opacity) override;
  void setColor(const Color3B& color) override;
  void draw(Renderer* renderer, const Mat4& transform, uint32_t flags) override;

 protected:
  Sprite();
  ~Sprite() override;
  // Texture coordinates of the quad for that rectangle (points) of _texture.
  virtual void setTextureCoords(const Rect& rect);
  void setVertexRect(const Rect& rect);
  void updateColor();
  void updateBlendFunc();

  Texture2D* _texture = nullptr;
  Rect _rect;
  V3F_C4B_T2F_Quad _quad;
  unsigned short _indices[6] = {0, 1, 2, 3, 2, 1};
  TrianglesCommand _trianglesCommand;
  BlendFunc _blendFunc = BlendFunc::ALPHA_PREMULTIPLIED;
  bool _flippedX = false, _flippedY = false;
  bool _insideBounds = true;
};

}  // namespace cocos2d
