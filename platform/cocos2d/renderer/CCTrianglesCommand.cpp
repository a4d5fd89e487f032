/*
 * Stores what one triangle draw needs and binds it on request. init() may be called again to reuse
 * the command, and useMaterial() sets texture, blending and program just before the draw.
 */
#include "renderer/CCTrianglesCommand.h"

#include <GL/glew.h>

#include "renderer/CCGLProgramState.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

TrianglesCommand::~TrianglesCommand() { CC_SAFE_RELEASE(_glProgramState); }

void TrianglesCommand::init(float globalOrder, GLuint textureID, GLProgramState* glProgramState,
                            BlendFunc blendType, const Triangles& triangles, const Mat4& modelView,
                            uint32_t flags) {
  RenderCommand::init(globalOrder, modelView, flags);
  if (glProgramState != _glProgramState) {
    // The new state is retained before the old one is released, in case the old one held its last
    // other reference.
    CC_SAFE_RETAIN(glProgramState);
    CC_SAFE_RELEASE(_glProgramState);
    _glProgramState = glProgramState;
  }
  _textureID = textureID;
  _blendType = blendType;
  _triangles = triangles;
}

void TrianglesCommand::useMaterial() const {
  GL::bindTexture2D(_textureID);
  GL::blendFunc(_blendType.src, _blendType.dst);
  if (_glProgramState) _glProgramState->apply(Mat4::IDENTITY);
}

}  // namespace cocos2d
