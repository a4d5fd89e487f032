/*
 * Pairs a program with named uniform values and uploads both when something is drawn. Setters
 * merely record values by name; apply makes the program current, sends the built-in uniforms and
 * then the recorded ones. A second cache holds one shared state per program, so values set on a
 * state from getOrCreateWithGLProgram affect all its users, while create gives a separate one.
 */
#include "renderer/CCGLProgramState.h"

#include <GL/glew.h>

#include <cstring>

#include "base/CCConsole.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramCache.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

GLProgramState* GLProgramState::create(GLProgram* glprogram) {
  if (!glprogram) return nullptr;
  auto* state = new GLProgramState();
  state->setGLProgram(glprogram);
  state->autorelease();
  return state;
}

GLProgramState* GLProgramState::getOrCreateWithGLProgram(GLProgram* glprogram) {
  return GLProgramStateCache::getInstance()->getGLProgramState(glprogram);
}

GLProgramState* GLProgramState::getOrCreateWithGLProgramName(const std::string& glProgramName) {
  GLProgram* program = GLProgramCache::getInstance()->getGLProgram(glProgramName);
  if (!program) {
    log("GLProgramState: no program named %s", glProgramName.c_str());
    return nullptr;
  }
  return getOrCreateWithGLProgram(program);
}

GLProgramState::~GLProgramState() { CC_SAFE_RELEASE(_glprogram); }

// Retains the new program before releasing the old one. Recorded uniforms stay, and names the new
// program lacks are skipped when applied.
void GLProgramState::setGLProgram(GLProgram* glprogram) {
  if (glprogram == _glprogram) return;
  CC_SAFE_RETAIN(glprogram);
  CC_SAFE_RELEASE(_glprogram);
  _glprogram = glprogram;
}

// The order matters: glUniform calls write to the program in use, which applyGLProgram selects.
void GLProgramState::apply(const Mat4& modelView) {
  applyGLProgram(modelView);
  applyUniforms();
}

void GLProgramState::applyGLProgram(const Mat4& modelView) {
  if (!_glprogram) return;
  _glprogram->use();
  _glprogram->setUniformsForBuiltins(modelView);
}

void GLProgramState::applyUniforms() {
  if (!_glprogram) return;
  for (auto& [name, u] : _uniforms) {
    // Looked up by name at each apply, so the location stays right after the program is rebuilt or
    // exchanged.
    GLint location = _glprogram->getUniformLocation(name);
    if (location < 0) continue;
    switch (u.kind) {
      case Uniform::INT:
        glUniform1i(location, u.intValue);
        break;
      case Uniform::FLOAT:
        glUniform1f(location, u.values[0]);
        break;
      case Uniform::VEC2:
        glUniform2f(location, u.values[0], u.values[1]);
        break;
      case Uniform::VEC4:
        glUniform4f(location, u.values[0], u.values[1], u.values[2], u.values[3]);
        break;
      case Uniform::MAT4:
        glUniformMatrix4fv(location, 1, GL_FALSE, u.values);
        break;
      case Uniform::TEXTURE:
        // The sampler uniform receives the unit number, not the texture's GL name.
        GL::bindTexture2DN(static_cast<GLuint>(u.unit), u.texture);
        glUniform1i(location, u.unit);
        break;
    }
  }
  // Texture uploads and parameters bind on unit 0 and act on the active unit.
  GL::activeTexture(GL_TEXTURE0);
}

// Adds the entry on first use. Setting a name again with another type changes its kind, which
// decides the GL call made in applyUniforms.
GLProgramState::Uniform& GLProgramState::uniform(const std::string& name, Uniform::Kind kind) {
  Uniform& u = _uniforms[name];
  u.kind = kind;
  return u;
}

void GLProgramState::setUniformInt(const std::string& name, int value) {
  uniform(name, Uniform::INT).intValue = value;
}

void GLProgramState::setUniformFloat(const std::string& name, float value) {
  uniform(name, Uniform::FLOAT).values[0] = value;
}

void GLProgramState::setUniformVec2(const std::string& name, float x, float y) {
  Uniform& u = uniform(name, Uniform::VEC2);
  u.values[0] = x;
  u.values[1] = y;
}

void GLProgramState::setUniformVec4(const std::string& name, float x, float y, float z, float w) {
  Uniform& u = uniform(name, Uniform::VEC4);
  u.values[0] = x;
  u.values[1] = y;
  u.values[2] = z;
  u.values[3] = w;
}

void GLProgramState::setUniformMat4(const std::string& name, const Mat4& value) {
  std::memcpy(uniform(name, Uniform::MAT4).values, value.m, sizeof(value.m));
}

void GLProgramState::setUniformTexture(const std::string& name, GLuint textureId) {
  // Must be worked out before uniform() overwrites the kind. A name that already holds a texture
  // keeps its unit, so changing its texture repeatedly uses up no further units.
  bool known = _uniforms.count(name) && _uniforms[name].kind == Uniform::TEXTURE;
  Uniform& u = uniform(name, Uniform::TEXTURE);
  if (!known) {
    if (_nextTextureUnit >= GL::kMaxActiveTextures) {
      log("GLProgramState: no texture unit left for %s", name.c_str());
      // Removes the entry that uniform() has just added or changed, so applyUniforms does not bind
      // a texture to a unit that was not assigned.
      _uniforms.erase(name);
      return;
    }
    u.unit = _nextTextureUnit++;
  }
  // Just the GL name is stored, so the caller must keep the texture alive while this state is in
  // use.
  u.texture = textureId;
}

GLProgramStateCache* GLProgramStateCache::getInstance() {
  // Lives until the process ends, as the program cache does.
  static GLProgramStateCache* cache = new GLProgramStateCache();
  return cache;
}

// Keyed by the program's address. The state retains its program, which keeps that address valid as
// long as the shared state is not given another program.
GLProgramState* GLProgramStateCache::getGLProgramState(GLProgram* program) {
  if (!program) return nullptr;
  auto it = _states.find(program);
  if (it != _states.end()) return it->second;
  GLProgramState* state = GLProgramState::create(program);
  // create returns an autoreleased state; this reference keeps it in the cache.
  state->retain();
  _states[program] = state;
  return state;
}

// Gives up the cache's references; a state retained elsewhere lives on, but later lookups create a
// new one.
void GLProgramStateCache::removeAllGLProgramState() {
  for (auto& [program, state] : _states) state->release();
  _states.clear();
}

}  // namespace cocos2d
