/*
 * Remembers the GL state last set through these functions and skips calls that would not change
 * it. All functions share the single Cache from state(), so they must run on the thread that owns
 * the context. The cache also carries the context generation, which owners of GL names compare
 * with their own to detect stale names.
 */
#include <GL/glew.h>

#include "renderer/ccGLStateCache.h"

#include "base/CCDirector.h"

namespace cocos2d {
namespace GL {
namespace {

// Zero cannot mark an unknown value, because binding 0 is a real request that must reach GL after
// an invalidation.
constexpr GLuint kUnknown = 0xffffffffu;

struct Cache {
  GLuint program = kUnknown;
  GLuint textures[kMaxActiveTextures];
  GLenum activeUnit = kUnknown;
  GLenum blendSrc = GL_ONE, blendDst = GL_ZERO;
  bool blendKnown = false;
  uint32_t attribs = 0;
  bool attribsKnown = false;
  uint32_t generation = 1;
  Cache() {
    for (GLuint& t : textures) t = kUnknown;
  }
};

Cache& state() {
  static Cache cache;
  return cache;
}

void setBlending(GLenum sfactor, GLenum dfactor) {
  // Source times one plus destination times zero is a plain overwrite, so blending can be off.
  if (sfactor == GL_ONE && dfactor == GL_ZERO) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    glBlendFunc(sfactor, dfactor);
  }
}

}  // namespace

void invalidateStateCache() {
  Cache& c = state();
  // The generation survives the reset. If it fell back to 1, names from the first context would
  // look current again; newContext() relies on this too.
  uint32_t generation = c.generation;
  c = Cache();
  c.generation = generation;
}

void useProgram(GLuint program) {
  Cache& c = state();
  if (program != c.program) {
    c.program = program;
    glUseProgram(program);
  }
}

void deleteProgram(GLuint program) {
  Cache& c = state();
  if (program == c.program) c.program = kUnknown;
  glDeleteProgram(program);
}

GLuint currentProgram() {
  GLuint p = state().program;
  return p == kUnknown ? 0 : p;
}

void activeTexture(GLenum texture) {
  Cache& c = state();
  if (texture != c.activeUnit) {
    c.activeUnit = texture;
    glActiveTexture(texture);
  }
}

void bindTexture2D(GLuint textureId) { bindTexture2DN(0, textureId); }

void bindTexture2DN(GLuint textureUnit, GLuint textureId) {
  if (textureUnit >= static_cast<GLuint>(kMaxActiveTextures)) return;
  Cache& c = state();
  if (c.textures[textureUnit] != textureId) {
    c.textures[textureUnit] = textureId;
    activeTexture(GL_TEXTURE0 + textureUnit);
    glBindTexture(GL_TEXTURE_2D, textureId);
  }
}

void deleteTexture(GLuint textureId) {
  Cache& c = state();
  // GL may give the freed number to a new texture. A unit still remembered as holding it would
  // then skip the bind that the new texture needs.
  for (GLuint& t : c.textures)
    if (t == textureId) t = kUnknown;
  glDeleteTextures(1, &textureId);
}

void blendFunc(GLenum sfactor, GLenum dfactor) {
  Cache& c = state();
  if (!c.blendKnown || sfactor != c.blendSrc || dfactor != c.blendDst) {
    c.blendSrc = sfactor;
    c.blendDst = dfactor;
    c.blendKnown = true;
    setBlending(sfactor, dfactor);
  }
}

// Writes to GL without comparing, since other code may have changed the real state. After an
// invalidation the cache holds GL_ONE, GL_ZERO, so this turns blending off.
void blendResetToCache() {
  Cache& c = state();
  glBlendEquation(GL_FUNC_ADD);
  setBlending(c.blendSrc, c.blendDst);
  c.blendKnown = true;
}

void currentBlendFunc(GLenum* sfactor, GLenum* dfactor) {
  if (sfactor) *sfactor = state().blendSrc;
  if (dfactor) *dfactor = state().blendDst;
}

// Going from flags 7 to 3 only disables location 2. When the state is unknown, all 16 locations
// are set.
void enableVertexAttribs(uint32_t flags) {
  Cache& c = state();
  for (int i = 0; i < 16; ++i) {
    uint32_t bit = 1u << i;
    bool want = (flags & bit) != 0;
    bool have = (c.attribs & bit) != 0;
    if (!c.attribsKnown || want != have) {
      if (want)
        glEnableVertexAttribArray(i);
      else
        glDisableVertexAttribArray(i);
    }
  }
  c.attribs = flags;
  c.attribsKnown = true;
}

// GLEW leaves glCreateShader null until its entry points are loaded, so that test runs before the
// director is asked.
bool hasContext() { return glCreateShader != nullptr && Director::getInstance()->getOpenGLView() != nullptr; }

uint32_t contextGeneration() { return state().generation; }

void newContext() {
  Cache& c = state();
  ++c.generation;
  invalidateStateCache();
}

}  // namespace GL
}  // namespace cocos2d
