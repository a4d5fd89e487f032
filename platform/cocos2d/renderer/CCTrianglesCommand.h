// Indexed triangles of textured, coloured vertices in node space, drawn with
// one texture, program state and blend function. The renderer moves the
// vertices into world space on the CPU, so the program sees them with an
// identity model-view (the engine's "no MVP" programs).
#pragma once

#include "renderer/ccGLTypes.h"

#include "base/ccTypes.h"
#include "renderer/CCRenderCommand.h"

namespace cocos2d {

class GLProgramState;

class TrianglesCommand : public RenderCommand {
 public:
  struct Triangles {
    V3F_C4B_T2F* verts = nullptr;
    unsigned short* indices = nullptr;
    int vertCount = 0;
    int indexCount = 0;
  };

  TrianglesCommand() { _type = Type::TRIANGLES_COMMAND; }
  ~TrianglesCommand() override;
  TrianglesCommand(const TrianglesCommand&) = delete;
  TrianglesCommand& operator=(const TrianglesCommand&) = delete;

  // The command keeps a reference to the program state until the next init
  // or its end; the triangles stay the caller's and must live until drawn.
  void init(float globalOrder, GLuint textureID, GLProgramState* glProgramState, BlendFunc blendType,
            const Triangles& triangles, const Mat4& modelView, uint32_t flags);

  // Binds texture, blend function and program with its uniforms.
  void useMaterial() const;

  GLuint getTextureID() const { return _textureID; }
  GLProgramState* getGLProgramState() const { return _glProgramState; }
  BlendFunc getBlendType() const { return _blendType; }
  const Triangles& getTriangles() const { return _triangles; }

 private:
  GLuint _textureID = 0;
  GLProgramState* _glProgramState = nullptr;
  BlendFunc _blendType = BlendFunc::DISABLE;
  Triangles _triangles;
};

}  // namespace cocos2d
