/*
 * Turns vector drawing into engine rendering in two stages: the scene visit queues a render
 * command, and onDraw does the work later, when the renderer runs that command. With a script
 * handler, onDraw calls the function inside a window-sized frame. Without one, dirty() and clear()
 * only set flags, and the next visit that is visible and has a size flushes the waiting drawing
 * into a render texture before showing it.
 */
#include "tovel_cocos/canvas_node.h"

#include <GL/glew.h>
#include <tolua++.h>

#include "2d/CCRenderTexture.h"
#include "2d/CCSprite.h"
#include "CCLuaEngine.h"
#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "nanovg.h"
#include "nanovg_gl2.h"
#include "platform/CCGLView.h"
#include "renderer/CCRenderer.h"
#include "renderer/ccGLStateCache.h"
#include "tovel_cocos/nanovg_lua.h"

namespace tovel_cocos {

using cocos2d::Director;
using cocos2d::Mat4;
using cocos2d::Size;

CanvasNode::CanvasNode(int handler) : _handler(handler), _drawingBoard(handler == 0) {
  // Antialiased edges, stencil strokes, GL error checks.
  constexpr int kFlags = NVG_ANTIALIAS | NVG_STENCIL_STROKES | NVG_DEBUG;
  // Without GL _vg stays null, which onDraw and the destructor both check.
  if (cocos2d::GL::hasContext()) _vg = nvgCreateGL2(kFlags);
  if (_vg)
    AddLuaDrawingContext(_vg);
  else
    cocos2d::log("CanvasNode: no drawing context (no usable GL); the canvas draws nothing");
}

CanvasNode::~CanvasNode() {
  CC_SAFE_RELEASE_NULL(_renderTexture);
  if (_vg) {
    // Scripts that kept the context get the binding's error from now on.
    RemoveLuaDrawingContext(_vg);
    nvgDeleteGL2(_vg);
    _vg = nullptr;
  }
}

// The early return leaves _dirty set, so drawing requested while the canvas is hidden or has no
// size is rendered once it can be shown.
void CanvasNode::visit(cocos2d::Renderer* renderer, const Mat4& parentTransform, uint32_t parentFlags) {
  const Size& size = getContentSize();
  // A hidden canvas shows nothing, its texture included.
  if (size.width == 0 || size.height == 0 || !isVisible()) return;
  if (!_drawingBoard) {
    // The script draws anew in every frame: frames keep coming while it is shown.
    Director::getInstance()->requestNextFrame();
    Node::visit(renderer, parentTransform, parentFlags);
    return;
  }
  if (!_renderTexture) {
    if (_renderTextureFailed) return;
    // Made once, from the size at this moment, so the content size must be set before the first
    // visible visit. A failure is remembered to avoid a new attempt in every frame.
    _renderTexture = cocos2d::RenderTexture::create(static_cast<int>(size.width), static_cast<int>(size.height),
                                                    cocos2d::Texture2D::PixelFormat::RGBA8888, GL_DEPTH24_STENCIL8);
    if (!_renderTexture) {
      _renderTextureFailed = true;
      cocos2d::log("CanvasNode: no render texture of %gx%g; the canvas shows nothing", size.width, size.height);
      return;
    }
    _renderTexture->setContentSize(size);
    _renderTexture->getSprite()->setAnchorPoint(cocos2d::Vec2(0, 0));
    _renderTexture->getSprite()->setPosition(cocos2d::Vec2(0, 0));
    _renderTexture->retain();
  }
  // The texture is not a child of this node, so the node's placement is copied to it and it is
  // visited with the parent's transform.
  _renderTexture->setPosition(getPosition());
  _renderTexture->setAnchorPoint(getAnchorPoint());
  _renderTexture->setScaleX(getScaleX());
  _renderTexture->setScaleY(getScaleY());
  _renderTexture->setRotation(getRotation());
  if (_dirty) {
    Node::visit(renderer, parentTransform, parentFlags);
    _dirty = false;
  }
  _renderTexture->visit(renderer, parentTransform, parentFlags);
}

void CanvasNode::draw(cocos2d::Renderer* renderer, const Mat4& transform, uint32_t flags) {
  if (_drawingBoard) {
    if (!_renderTexture) return;
    // Without a pending clear the texture keeps its earlier contents and new drawing is added on
    // top.
    if (_clearPending) {
      _renderTexture->beginWithClear(_clearColor.r, _clearColor.g, _clearColor.b, _clearColor.a, 0, 0);
      _clearPending = false;
    } else {
      _renderTexture->begin();
    }
  }
  // Runs after draw() has returned, hence the copies of transform and flags.
  _customCommand.func = [this, transform, flags] { onDraw(transform, flags); };
  renderer->addCommand(&_customCommand);
  if (_drawingBoard) _renderTexture->end();
}

void CanvasNode::onDraw(const Mat4& transform, uint32_t) {
  if (!_vg) return;
  Director* director = Director::getInstance();
  Size win = director->getWinSizeInPixels();
  Size frame = director->getOpenGLView() ? director->getOpenGLView()->getFrameSize() : win;
  if (_drawingBoard) {
    const Size& size = getContentSize();
    // Pixel ratio for the board: a 1280 wide frame and a 640 wide canvas give 2.
    nvgBeginFrame(_vg, size.width, size.height, frame.width / size.width);
  } else {
    nvgBeginFrame(_vg, win.width, win.height, frame.width / win.width);
    // Origin to the bottom edge, y up, then the node's own transform.
    nvgTransform(_vg, 1, 0, 0, 1, 0, win.height);
    // The call made last applies to a point first: with a window height of 768, the origin of a
    // node at y 100 is flipped to -100, then moved to 668 from the top.
    nvgTransform(_vg, 1, 0, 0, -1, 0, 0);
    const float* m = transform.m;
    nvgTransform(_vg, m[0], m[1], m[4], m[5], m[12], m[13]);
  }
  if (_handler != 0) {
    // The script may release the node from its function.
    retain();
    cocos2d::LuaStack* stack = cocos2d::LuaEngine::getInstance()->getLuaStack();
    tolua_pushusertype(stack->getLuaState(), _vg, "NVGcontext");
    stack->executeFunctionByHandler(_handler, 1);
    stack->clean();
  }
  nvgEndFrame(_vg);
  // The vector kit sets blending behind the engine's back; this brings GL in line with the
  // engine's cached state again.
  cocos2d::GL::blendResetToCache();
  // May delete the node, so no member is touched afterwards.
  if (_handler != 0) release();
}

void CanvasNode::saveToFile(const std::string& filename) {
  if (!_drawingBoard) {
    cocos2d::log("saveToFile should work in drawingBoard mode");
    return;
  }
  if (!_renderTexture) return;
  _renderTexture->saveToFile(filename, true);
}

void CanvasNode::dirty() {
  _dirty = true;
  // A script may ask from outside any scheduled callback (a message handler).
  Director::getInstance()->requestRedraw();
}

// Takes effect at the next rendering, before the waiting drawing is flushed, so strokes queued
// ahead of this call still appear on the new background. Of several calls the last colour wins.
void CanvasNode::clear(float r, float g, float b, float a) {
  _clearColor = cocos2d::Color4F(r, g, b, a);
  dirty();
  _clearPending = true;
}

}  // namespace tovel_cocos
