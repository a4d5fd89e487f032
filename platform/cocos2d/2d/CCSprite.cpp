/*
 * Keeps a four-vertex quad in step with a texture, a rectangle of it and the node's tint, and
 * hands it to the renderer as two triangles. The create functions lead through an init function to
 * initWithTexture with a rectangle, which fills in vertices, colours, program and texture
 * coordinates. From setTexture on, the sprite holds one reference to its texture until that is
 * replaced or the sprite is destroyed. Later setters rewrite just the part of the quad they
 * affect.
 */
#include "2d/CCSprite.h"

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "platform/CCImage.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"
#include "renderer/CCTexture2D.h"

namespace cocos2d {

Sprite::Sprite() = default;

Sprite::~Sprite() { CC_SAFE_RELEASE(_texture); }

Sprite* Sprite::create() {
  auto* sprite = new Sprite();
  if (sprite->init()) {
    sprite->autorelease();
    return sprite;
  }
  delete sprite;
  return nullptr;
}

Sprite* Sprite::create(const std::string& filename) {
  auto* sprite = new Sprite();
  if (sprite->initWithFile(filename)) {
    sprite->autorelease();
    return sprite;
  }
  delete sprite;
  return nullptr;
}

Sprite* Sprite::createWithTexture(Texture2D* texture) {
  auto* sprite = new Sprite();
  if (sprite->initWithTexture(texture)) {
    sprite->autorelease();
    return sprite;
  }
  delete sprite;
  return nullptr;
}

Sprite* Sprite::createWithTexture(Texture2D* texture, const Rect& rect) {
  auto* sprite = new Sprite();
  if (sprite->initWithTexture(texture, rect)) {
    sprite->autorelease();
    return sprite;
  }
  delete sprite;
  return nullptr;
}

// A sprite without a texture is valid: it has zero size, and draw passes over it.
bool Sprite::init() { return initWithTexture(nullptr, Rect::ZERO); }

bool Sprite::initWithFile(const std::string& filename) {
  if (filename.empty()) {
    log("Sprite: empty file name");
    return false;
  }
  Image image;
  if (!image.initWithImageFile(filename)) return false;
  auto* texture = new Texture2D();
  bool ok = texture->initWithImage(&image) && initWithTexture(texture);
  // Drops the reference that came with new. On success the sprite holds its own through
  // setTexture, so the count goes 1, 2, 1; if the image cannot be turned into a texture, the
  // texture is freed here.
  texture->release();
  return ok;
}

bool Sprite::initWithTexture(Texture2D* texture) {
  if (!texture) return false;
  return initWithTexture(texture, Rect(0, 0, texture->getContentSize().width, texture->getContentSize().height));
}

bool Sprite::initWithTexture(Texture2D* texture, const Rect& rect) {
  _anchorPoint = Vec2::ANCHOR_MIDDLE;
  _quad = V3F_C4B_T2F_Quad();
  Color4B white(255, 255, 255, 255);
  _quad.bl.colors = _quad.br.colors = _quad.tl.colors = _quad.tr.colors = white;
  setGLProgramState(
      GLProgramState::getOrCreateWithGLProgramName(GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP));
  // The texture comes before the rectangle, because setTextureCoords divides by the pixel size of
  // _texture and returns early without one.
  setTexture(texture);
  setTextureRect(rect);
  return true;
}

// Leaves the rectangle and texture coordinates alone, so a texture of another pixel size needs
// setTextureRect afterwards. The blend function is chosen anew even for the same texture,
// replacing one given to setBlendFunc.
void Sprite::setTexture(Texture2D* texture) {
  if (texture != _texture) {
    CC_SAFE_RETAIN(texture);
    CC_SAFE_RELEASE(_texture);
    _texture = texture;
  }
  updateBlendFunc();
}

void Sprite::updateBlendFunc() {
  _blendFunc = (!_texture || _texture->hasPremultipliedAlpha()) ? BlendFunc::ALPHA_PREMULTIPLIED
                                                                : BlendFunc::ALPHA_NON_PREMULTIPLIED;
}

void Sprite::setTextureRect(const Rect& rect) {
  _rect = rect;
  setContentSize(rect.size);
  setVertexRect(rect);
  setTextureCoords(rect);
}

void Sprite::setVertexRect(const Rect& rect) {
  float w = rect.size.width, h = rect.size.height;
  _quad.bl.vertices = Vec3(0, 0, 0);
  _quad.br.vertices = Vec3(w, 0, 0);
  _quad.tl.vertices = Vec3(0, h, 0);
  _quad.tr.vertices = Vec3(w, h, 0);
}

// Turns points into fractions of the texture: with a scale factor of 2 and a texture 256 pixels
// wide, x 32 and width 64 give left 32 * 2 / 256 = 0.25 and right 96 * 2 / 256 = 0.75.
void Sprite::setTextureCoords(const Rect& rect) {
  if (!_texture || _texture->getPixelsWide() <= 0 || _texture->getPixelsHigh() <= 0) return;
  float scale = Director::getInstance()->getContentScaleFactor();
  float atlasW = static_cast<float>(_texture->getPixelsWide());
  float atlasH = static_cast<float>(_texture->getPixelsHigh());
  float left = rect.origin.x * scale / atlasW;
  float right = (rect.origin.x + rect.size.width) * scale / atlasW;
  float top = rect.origin.y * scale / atlasH;
  float bottom = (rect.origin.y + rect.size.height) * scale / atlasH;
  // Swapping coordinates mirrors the picture while the vertices, and with them the content size,
  // stay put.
  if (_flippedX) std::swap(left, right);
  if (_flippedY) std::swap(top, bottom);
  // The texture's first row is the top of the picture.
  _quad.bl.texCoords = Tex2F(left, bottom);
  _quad.br.texCoords = Tex2F(right, bottom);
  _quad.tl.texCoords = Tex2F(left, top);
  _quad.tr.texCoords = Tex2F(right, top);
}

void Sprite::setFlippedX(bool flipped) {
  if (_flippedX == flipped) return;
  _flippedX = flipped;
  setTextureCoords(_rect);
}

void Sprite::setFlippedY(bool flipped) {
  if (_flippedY == flipped) return;
  _flippedY = flipped;
  setTextureCoords(_rect);
}

void Sprite::setOpacity(uint8_t opacity) {
  Node::setOpacity(opacity);
  updateColor();
}

void Sprite::setColor(const Color3B& color) {
  Node::setColor(color);
  updateColor();
}

void Sprite::updateColor() {
  Color4B c(_color.r, _color.g, _color.b, _opacity);
  // Premultiplied textures take a premultiplied tint.
  if (!_texture || _texture->hasPremultipliedAlpha()) {
    // Integer maths rounds down: red 200 at opacity 128 becomes 25600 / 255 = 100, with alpha left
    // at 128.
    c.r = static_cast<uint8_t>(c.r * _opacity / 255);
    c.g = static_cast<uint8_t>(c.g * _opacity / 255);
    c.b = static_cast<uint8_t>(c.b * _opacity / 255);
  }
  _quad.bl.colors = _quad.br.colors = _quad.tl.colors = _quad.tr.colors = c;
}

void Sprite::draw(Renderer* renderer, const Mat4& transform, uint32_t flags) {
  if (!renderer || !_texture || !getGLProgramState()) return;
  // Visibility is worked out again when the flags report a change; otherwise the last answer
  // stands.
  if (flags & FLAGS_DIRTY_MASK) _insideBounds = renderer->checkVisibility(transform, _contentSize);
  if (!_insideBounds) return;
  TrianglesCommand::Triangles triangles;
  // The four corners are read as an array starting at tl, so the index list relies on their order
  // in the quad struct.
  triangles.verts = &_quad.tl;
  triangles.vertCount = 4;
  triangles.indices = _indices;
  triangles.indexCount = 6;
  _trianglesCommand.init(_globalZOrder, _texture->getName(), getGLProgramState(), _blendFunc, triangles, transform,
                         flags);
  renderer->addCommand(&_trianglesCommand);
}

}  // namespace cocos2d
