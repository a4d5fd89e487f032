#include "platform/CCGLView.h"

namespace cocos2d {
namespace {
GLContextAttrs g_contextAttrs;
}

void GLView::setGLContextAttrs(GLContextAttrs& attrs) { g_contextAttrs = attrs; }
GLContextAttrs GLView::getGLContextAttrs() { return g_contextAttrs; }

void GLView::setFrameSize(float width, float height) {
  _frameSize = Size(width, height);
  if (_policy == ResolutionPolicy::UNKNOWN) _designSize = _frameSize;
}

void GLView::setDesignResolutionSize(float width, float height, ResolutionPolicy policy) {
  if (width <= 0 || height <= 0) return;
  _designSize = Size(width, height);
  _policy = policy;
}

Size GLView::getVisibleSize() const { return _designSize; }

}  // namespace cocos2d
