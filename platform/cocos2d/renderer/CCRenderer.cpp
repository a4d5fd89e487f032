#include "renderer/CCRenderer.h"

#include <GL/gl.h>

namespace cocos2d {

void Renderer::beginFrame(const Size& viewSize) {
  _viewSize = viewSize;
  _projection = Mat4::orthographic(0, viewSize.width, 0, viewSize.height, -1024, 1024);
  _drawnNodes = 0;
}

void Renderer::loadTransform(const Mat4& transform) const {
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixf(_projection.m);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(transform.m);
}

}  // namespace cocos2d
