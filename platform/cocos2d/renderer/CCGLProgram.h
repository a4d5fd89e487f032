// A linked GL shader program with the engine's built-in uniforms. Every
// shader source is preceded by the declarations of those uniforms
// (CC_PMatrix, CC_MVMatrix, CC_MVPMatrix, CC_NormalMatrix, CC_Time,
// CC_SinTime, CC_CosTime, CC_Random01, CC_Texture0..3), and the standard
// attributes are bound to fixed locations before linking. A program keeps
// its sources and is built again when the engine moves to a new GL context.
#pragma once

#include "renderer/ccGLTypes.h"

#include <string>
#include <utility>
#include <vector>

#include "base/CCRef.h"
#include "math/Mat4.h"

namespace cocos2d {

class GLProgram : public Ref {
 public:
  enum {
    VERTEX_ATTRIB_POSITION = 0,
    VERTEX_ATTRIB_COLOR = 1,
    VERTEX_ATTRIB_TEX_COORD = 2,
    VERTEX_ATTRIB_NORMAL = 3,
    VERTEX_ATTRIB_MAX
  };
  enum {
    UNIFORM_P_MATRIX,
    UNIFORM_MV_MATRIX,
    UNIFORM_MVP_MATRIX,
    UNIFORM_NORMAL_MATRIX,
    UNIFORM_TIME,
    UNIFORM_SIN_TIME,
    UNIFORM_COS_TIME,
    UNIFORM_RANDOM01,
    UNIFORM_SAMPLER0,
    UNIFORM_SAMPLER1,
    UNIFORM_SAMPLER2,
    UNIFORM_SAMPLER3,
    UNIFORM_MAX
  };

  // Names of the built-in programs in the program cache.
  static const char* SHADER_NAME_POSITION_TEXTURE_COLOR;
  static const char* SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP;
  static const char* SHADER_NAME_POSITION_TEXTURE;
  static const char* SHADER_NAME_POSITION_COLOR;
  static const char* SHADER_NAME_POSITION_COLOR_NO_MVP;
  static const char* SHADER_NAME_POSITION_U_COLOR;

  static const char* UNIFORM_NAME_P_MATRIX;
  static const char* UNIFORM_NAME_MV_MATRIX;
  static const char* UNIFORM_NAME_MVP_MATRIX;
  static const char* UNIFORM_NAME_NORMAL_MATRIX;
  static const char* UNIFORM_NAME_TIME;
  static const char* UNIFORM_NAME_SIN_TIME;
  static const char* UNIFORM_NAME_COS_TIME;
  static const char* UNIFORM_NAME_RANDOM01;
  static const char* UNIFORM_NAME_SAMPLER0;
  static const char* UNIFORM_NAME_SAMPLER1;
  static const char* UNIFORM_NAME_SAMPLER2;
  static const char* UNIFORM_NAME_SAMPLER3;

  static const char* ATTRIBUTE_NAME_POSITION;  // "a_position"
  static const char* ATTRIBUTE_NAME_COLOR;     // "a_color"
  static const char* ATTRIBUTE_NAME_TEX_COORD;  // "a_texCoord"
  static const char* ATTRIBUTE_NAME_NORMAL;    // "a_normal"

  // Compiles and links; null (with the GL log logged) when either fails. The
  // result is autoreleased.
  static GLProgram* createWithByteArrays(const GLchar* vShaderByteArray, const GLchar* fShaderByteArray);
  bool initWithByteArrays(const GLchar* vShaderByteArray, const GLchar* fShaderByteArray);
  bool link();
  // Looks the built-in uniforms up and points the samplers at units 0..3.
  void updateUniforms();

  // Makes the program current through the GL state cache.
  void use();
  // Uploads the built-in uniforms for this model-view.
  void setUniformsForBuiltins();
  void setUniformsForBuiltins(const Mat4& modelView);

  void bindAttribLocation(const std::string& attributeName, GLuint index);
  GLint getAttribLocation(const std::string& attributeName);
  GLint getUniformLocation(const std::string& uniformName);
  GLint getUniformLocationForName(const char* name) { return name ? getUniformLocation(name) : -1; }
  GLint getBuiltinUniformLocation(int which) const {
    return which >= 0 && which < UNIFORM_MAX ? _builtInUniforms[which] : -1;
  }

  void setUniformLocationWith1i(GLint location, GLint i1);
  void setUniformLocationWith1f(GLint location, GLfloat f1);
  void setUniformLocationWith2f(GLint location, GLfloat f1, GLfloat f2);
  void setUniformLocationWith4f(GLint location, GLfloat f1, GLfloat f2, GLfloat f3, GLfloat f4);
  void setUniformLocationWithMatrix4fv(GLint location, const GLfloat* matrixArray, unsigned int numberOfMatrices);

  // The GL name; builds the program again first when the context changed.
  GLuint getProgram();
  // Forgets the GL objects (the context that held them is gone).
  void reset();
  const std::string& getLastLog() const { return _log; }

 protected:
  GLProgram() = default;
  ~GLProgram() override;

 private:
  bool compileShader(GLuint* shader, GLenum type, const std::string& source);
  bool build();
  void ensureCurrentContext();

  std::string _vertSource, _fragSource;
  std::vector<std::pair<std::string, GLuint>> _boundAttribs;
  GLuint _program = 0;
  uint32_t _generation = 0;
  bool _linked = false;
  GLint _builtInUniforms[UNIFORM_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  std::string _log;
};

}  // namespace cocos2d
