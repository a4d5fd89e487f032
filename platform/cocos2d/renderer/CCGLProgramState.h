// A program with values for its own uniforms: what a node draws with. One
// shared state per program is handed out by getOrCreateWithGLProgram; apply()
// makes the program current, uploads the built-in uniforms and then the
// state's own values (textures on units 1 and up; unit 0 is the command's).
#pragma once

#include "renderer/ccGLTypes.h"

#include <map>
#include <string>
#include <vector>

#include "base/CCRef.h"
#include "math/Mat4.h"

namespace cocos2d {

class GLProgram;

class GLProgramState : public Ref {
 public:
  static GLProgramState* create(GLProgram* glprogram);
  static GLProgramState* getOrCreateWithGLProgram(GLProgram* glprogram);
  static GLProgramState* getOrCreateWithGLProgramName(const std::string& glProgramName);

  void apply(const Mat4& modelView);
  void applyGLProgram(const Mat4& modelView);
  void applyUniforms();

  GLProgram* getGLProgram() const { return _glprogram; }
  void setGLProgram(GLProgram* glprogram);

  void setUniformInt(const std::string& name, int value);
  void setUniformFloat(const std::string& name, float value);
  void setUniformVec2(const std::string& name, float x, float y);
  void setUniformVec4(const std::string& name, float x, float y, float z, float w);
  void setUniformMat4(const std::string& name, const Mat4& value);
  void setUniformTexture(const std::string& name, GLuint textureId);
  size_t getUniformCount() const { return _uniforms.size(); }

 protected:
  GLProgramState() = default;
  ~GLProgramState() override;

 private:
  struct Uniform {
    enum Kind { INT, FLOAT, VEC2, VEC4, MAT4, TEXTURE } kind = INT;
    float values[16] = {};
    int intValue = 0;
    GLuint texture = 0;
    int unit = 0;
  };
  Uniform& uniform(const std::string& name, Uniform::Kind kind);

  GLProgram* _glprogram = nullptr;
  std::map<std::string, Uniform> _uniforms;
  int _nextTextureUnit = 1;
};

// Keeps the shared state of each program.
class GLProgramStateCache {
 public:
  static GLProgramStateCache* getInstance();
  GLProgramState* getGLProgramState(GLProgram* program);
  void removeAllGLProgramState();

 private:
  std::map<GLProgram*, GLProgramState*> _states;
};

}  // namespace cocos2d
