// The engine's cache of GL state: program, bound textures, blend function and
// enabled vertex attributes are changed through it so that unchanged state
// costs no GL call. Anyone who changes that state behind its back (the window
// host painting its controls, a new context) calls invalidateStateCache.
#pragma once

#include "renderer/ccGLTypes.h"

#include <cstdint>

namespace cocos2d {

enum {
  VERTEX_ATTRIB_FLAG_NONE = 0,
  VERTEX_ATTRIB_FLAG_POSITION = 1 << 0,
  VERTEX_ATTRIB_FLAG_COLOR = 1 << 1,
  VERTEX_ATTRIB_FLAG_TEX_COORD = 1 << 2,
  VERTEX_ATTRIB_FLAG_NORMAL = 1 << 3,
  VERTEX_ATTRIB_FLAG_POS_COLOR_TEX =
      VERTEX_ATTRIB_FLAG_POSITION | VERTEX_ATTRIB_FLAG_COLOR | VERTEX_ATTRIB_FLAG_TEX_COORD,
};

namespace GL {

constexpr int kMaxActiveTextures = 16;

// Forgets everything cached; the next call of each kind reaches GL.
void invalidateStateCache();

void useProgram(GLuint program);
void deleteProgram(GLuint program);
// The program the cache believes is current (0 after invalidation).
GLuint currentProgram();

void bindTexture2D(GLuint textureId);
void bindTexture2DN(GLuint textureUnit, GLuint textureId);
void deleteTexture(GLuint textureId);
void activeTexture(GLenum texture);

// (GL_ONE, GL_ZERO) switches blending off; anything else switches it on with
// that function.
void blendFunc(GLenum sfactor, GLenum dfactor);
// Sets GL's blend state back to what the cache holds.
void blendResetToCache();
void currentBlendFunc(GLenum* sfactor, GLenum* dfactor);

// Enables exactly the attributes whose flags are set (bits beyond the named
// ones are attribute locations 4 and up).
void enableVertexAttribs(uint32_t flags);

// Whether GL can be called: the director has a view (whose context is
// current on this thread) and the GL entry points are loaded. Programs and
// textures made before that wait for it.
bool hasContext();

// Bumped whenever the engine moves to another GL context: GL names made in an
// earlier context are stale.
uint32_t contextGeneration();
void newContext();

}  // namespace GL
}  // namespace cocos2d
