/*
 * Provides a window-sized layer and a variant filled with one colour. Drawing takes two steps:
 * draw queues a command, and the renderer later runs it, which calls onDraw to issue the GL calls.
 */
#include "2d/CCLayer.h"

#include <GL/glew.h>

#include "base/CCDirector.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

Layer* Layer::create() {
  Layer* layer = new Layer();
  if (layer->init()) {
    // The autorelease pool takes over the reference from new, so a caller must retain the layer or
    // add it to a parent. A layer whose init failed never reached the pool and is deleted
    // directly.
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
  // Must follow Layer::init, which sets the window's size.
  setContentSize(Size(width, height));
  return true;
}

void LayerColor::draw(Renderer* renderer, const Mat4& transform, uint32_t flags) {
  if (!renderer) return;
  _customCommand.init(_globalZOrder, transform, flags);
  // The transform is copied because the command runs after draw has returned; the layer itself
  // must still exist then.
  _customCommand.func = [this, transform] { onDraw(transform); };
  renderer->addCommand(&_customCommand);
}

void LayerColor::onDraw(const Mat4& transform) {
  GLProgramState* state = getGLProgramState();
  if (!state) {
    state = GLProgramState::getOrCreateWithGLProgramName(GLProgram::SHADER_NAME_POSITION_COLOR);
    setGLProgramState(state);
  }
  if (!state) return;
  const float w = _contentSize.width, h = _contentSize.height;
  // Corners in strip order: bottom left, bottom right, top left, top right.
  const GLfloat vertices[] = {0, 0, w, 0, 0, h, w, h};
  // Scales the fill's alpha by the opacity: 200 at opacity 128 gives 100.
  GLubyte alpha = static_cast<GLubyte>(_fill.a * _opacity / 255);
  const GLubyte c[4] = {_fill.r, _fill.g, _fill.b, alpha};
  const GLubyte colors[] = {c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3],
                            c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3]};
  state->apply(transform);
  GL::blendFunc(_blendFunc.src, _blendFunc.dst);
  GL::enableVertexAttribs(VERTEX_ATTRIB_FLAG_POSITION | VERTEX_ATTRIB_FLAG_COLOR);
  // The pointers refer to local arrays, so no array buffer may be bound and the draw must happen
  // before returning.
  glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_POSITION, 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(GLProgram::VERTEX_ATTRIB_COLOR, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, colors);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace cocos2d
