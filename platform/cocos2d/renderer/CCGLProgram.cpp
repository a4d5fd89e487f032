/*
 * Builds GL programs from two kept source strings and feeds them the engine's matrices, time and
 * random values. Creation stores the sources and attribute slots, then build compiles, binds the
 * slots and links; without a context it succeeds without making anything, and the work waits for
 * first use. The stored generation tells which context the GL name belongs to, so use and the
 * location lookups rebuild after a context change. Uniform setters act on the program in use, so
 * use must come before them.
 */
#include "renderer/CCGLProgram.h"

#include <GL/glew.h>

#include <cmath>
#include <cstdlib>

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

const char* GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR = "ShaderPositionTextureColor";
const char* GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP = "ShaderPositionTextureColor_noMVP";
const char* GLProgram::SHADER_NAME_POSITION_TEXTURE = "ShaderPositionTexture";
const char* GLProgram::SHADER_NAME_POSITION_COLOR = "ShaderPositionColor";
const char* GLProgram::SHADER_NAME_POSITION_COLOR_NO_MVP = "ShaderPositionColor_noMVP";
const char* GLProgram::SHADER_NAME_POSITION_U_COLOR = "ShaderPosition_uColor";

const char* GLProgram::UNIFORM_NAME_P_MATRIX = "CC_PMatrix";
const char* GLProgram::UNIFORM_NAME_MV_MATRIX = "CC_MVMatrix";
const char* GLProgram::UNIFORM_NAME_MVP_MATRIX = "CC_MVPMatrix";
const char* GLProgram::UNIFORM_NAME_NORMAL_MATRIX = "CC_NormalMatrix";
const char* GLProgram::UNIFORM_NAME_TIME = "CC_Time";
const char* GLProgram::UNIFORM_NAME_SIN_TIME = "CC_SinTime";
const char* GLProgram::UNIFORM_NAME_COS_TIME = "CC_CosTime";
const char* GLProgram::UNIFORM_NAME_RANDOM01 = "CC_Random01";
const char* GLProgram::UNIFORM_NAME_SAMPLER0 = "CC_Texture0";
const char* GLProgram::UNIFORM_NAME_SAMPLER1 = "CC_Texture1";
const char* GLProgram::UNIFORM_NAME_SAMPLER2 = "CC_Texture2";
const char* GLProgram::UNIFORM_NAME_SAMPLER3 = "CC_Texture3";

const char* GLProgram::ATTRIBUTE_NAME_POSITION = "a_position";
const char* GLProgram::ATTRIBUTE_NAME_COLOR = "a_color";
const char* GLProgram::ATTRIBUTE_NAME_TEX_COORD = "a_texCoord";
const char* GLProgram::ATTRIBUTE_NAME_NORMAL = "a_normal";

namespace {

// Put in front of both shader sources. GLSL wants a #version line before any declaration, so a
// source passed in cannot carry one of its own. A uniform that a shader leaves unused normally
// gets location -1 and its upload is skipped.
const char kBuiltinUniforms[] =
    "uniform mat4 CC_PMatrix;\n"
    "uniform mat4 CC_MVMatrix;\n"
    "uniform mat4 CC_MVPMatrix;\n"
    "uniform mat3 CC_NormalMatrix;\n"
    "uniform vec4 CC_Time;\n"
    "uniform vec4 CC_SinTime;\n"
    "uniform vec4 CC_CosTime;\n"
    "uniform vec4 CC_Random01;\n"
    "uniform sampler2D CC_Texture0;\n"
    "uniform sampler2D CC_Texture1;\n"
    "uniform sampler2D CC_Texture2;\n"
    "uniform sampler2D CC_Texture3;\n"
    "//CC INCLUDES END\n\n";

// The length GL reports includes the terminating zero, so the text is cut at the first zero byte
// before it is returned. An object with no log gives an empty string.
std::string ShaderLog(GLuint object, bool program) {
  GLint length = 0;
  if (program)
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
  else
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  if (program)
    glGetProgramInfoLog(object, length, nullptr, text.data());
  else
    glGetShaderInfoLog(object, length, nullptr, text.data());
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

}  // namespace

// Without a context link still returns true, and updateUniforms then does nothing because _linked
// is false. The caller therefore gets a program that has not been compiled yet, and a shader error
// shows up in the log at first use instead of as null here.
GLProgram* GLProgram::createWithByteArrays(const GLchar* vShaderByteArray, const GLchar* fShaderByteArray) {
  auto* program = new GLProgram();
  if (program->initWithByteArrays(vShaderByteArray, fShaderByteArray) && program->link()) {
    program->updateUniforms();
    program->autorelease();
    return program;
  }
  delete program;
  return nullptr;
}

// A GL name means something just in the context that made it. After a context change the same
// number could belong to another program, so it is deleted only while its own generation is
// current.
GLProgram::~GLProgram() {
  if (_program && _generation == GL::contextGeneration() && GL::hasContext()) GL::deleteProgram(_program);
}

// Copies both sources, which later rebuilds need, and resets the attribute table to the four
// standard slots. No GL call is made, so this works without a context.
bool GLProgram::initWithByteArrays(const GLchar* vShaderByteArray, const GLchar* fShaderByteArray) {
  if (!vShaderByteArray || !fShaderByteArray) {
    log("GLProgram: missing shader source");
    return false;
  }
  _vertSource = vShaderByteArray;
  _fragSource = fShaderByteArray;
  _boundAttribs = {{ATTRIBUTE_NAME_POSITION, VERTEX_ATTRIB_POSITION},
                   {ATTRIBUTE_NAME_COLOR, VERTEX_ATTRIB_COLOR},
                   {ATTRIBUTE_NAME_TEX_COORD, VERTEX_ATTRIB_TEX_COORD},
                   {ATTRIBUTE_NAME_NORMAL, VERTEX_ATTRIB_NORMAL}};
  return true;
}

// On failure the shader is already deleted, *shader is 0 and _log holds the reason, so the caller
// has nothing to free for it.
bool GLProgram::compileShader(GLuint* shader, GLenum type, const std::string& source) {
  std::string full = std::string(kBuiltinUniforms) + source;
  *shader = glCreateShader(type);
  if (!*shader) {
    _log = "glCreateShader failed";
    log("GLProgram: %s", _log.c_str());
    return false;
  }
  const GLchar* text = full.c_str();
  glShaderSource(*shader, 1, &text, nullptr);
  glCompileShader(*shader);
  GLint status = 0;
  glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
  if (!status) {
    _log = ShaderLog(*shader, false);
    log("GLProgram: failed to compile %s shader: %s", type == GL_VERTEX_SHADER ? "vertex" : "fragment",
        _log.c_str());
    glDeleteShader(*shader);
    *shader = 0;
    return false;
  }
  return true;
}

// True means either linked or put off for lack of a context; _linked tells the two apart.
bool GLProgram::build() {
  _linked = false;
  if (!GL::hasContext()) {
    // Built at first use once there is a context.
    _generation = 0;
    return true;
  }
  // Recorded before compiling, so a program that fails is not compiled again at each use, but just
  // once more when the context changes.
  _generation = GL::contextGeneration();
  GLuint vert = 0, frag = 0;
  if (!compileShader(&vert, GL_VERTEX_SHADER, _vertSource)) return false;
  if (!compileShader(&frag, GL_FRAGMENT_SHADER, _fragSource)) {
    glDeleteShader(vert);
    return false;
  }
  _program = glCreateProgram();
  glAttachShader(_program, vert);
  glAttachShader(_program, frag);
  // GL applies attribute bindings at link time, so they must be set before glLinkProgram.
  for (auto& [name, index] : _boundAttribs) glBindAttribLocation(_program, index, name.c_str());
  glLinkProgram(_program);
  // The shaders are still attached, so GL only marks them here and frees them together with the
  // program.
  glDeleteShader(vert);
  glDeleteShader(frag);
  GLint status = 0;
  glGetProgramiv(_program, GL_LINK_STATUS, &status);
  if (!status) {
    _log = ShaderLog(_program, true);
    log("GLProgram: failed to link: %s", _log.c_str());
    GL::deleteProgram(_program);
    _program = 0;
    return false;
  }
  _linked = true;
  return true;
}

bool GLProgram::link() { return build(); }

// Makes no GL call, since the name may belong to a context that is gone. Sources and attribute
// bindings stay, and generation 0 marks the program as not built.
void GLProgram::reset() {
  _program = 0;
  _linked = false;
  _generation = 0;
}

// Returns early when the program is up to date, has no sources or there is no context to build in.
// The old name is dropped, not deleted, because it belongs to the earlier context. build stores
// the new generation before updateUniforms calls use, which comes back here and so returns at once
// instead of recursing.
void GLProgram::ensureCurrentContext() {
  if (_generation == GL::contextGeneration() || _vertSource.empty() || !GL::hasContext()) return;
  reset();
  if (build()) updateUniforms();
}

GLuint GLProgram::getProgram() {
  ensureCurrentContext();
  return _program;
}

void GLProgram::updateUniforms() {
  // The order must match the UNIFORM_ enum, because the index of a name is also its index in
  // _builtInUniforms.
  static const char* const names[UNIFORM_MAX] = {
      UNIFORM_NAME_P_MATRIX,  UNIFORM_NAME_MV_MATRIX, UNIFORM_NAME_MVP_MATRIX, UNIFORM_NAME_NORMAL_MATRIX,
      UNIFORM_NAME_TIME,      UNIFORM_NAME_SIN_TIME,  UNIFORM_NAME_COS_TIME,   UNIFORM_NAME_RANDOM01,
      UNIFORM_NAME_SAMPLER0,  UNIFORM_NAME_SAMPLER1,  UNIFORM_NAME_SAMPLER2,   UNIFORM_NAME_SAMPLER3};
  if (!_linked) return;
  for (int i = 0; i < UNIFORM_MAX; ++i) _builtInUniforms[i] = glGetUniformLocation(_program, names[i]);
  // glUniform1i writes to the current program, so this one is made current before the samplers are
  // set. It stays current afterwards. Sampler i reads texture unit i, which relies on the four
  // sampler enum values being consecutive.
  use();
  for (int i = 0; i < 4; ++i) setUniformLocationWith1i(_builtInUniforms[UNIFORM_SAMPLER0 + i], i);
}

// A program whose build failed has name 0, so this then leaves no program in use.
void GLProgram::use() {
  ensureCurrentContext();
  if (GL::hasContext()) GL::useProgram(_program);
}

// Replaces the slot of a known name or adds a new entry, and later builds apply the table again.
// An already linked program keeps its old locations until it is linked anew, so custom slots
// belong between initWithByteArrays and link.
void GLProgram::bindAttribLocation(const std::string& attributeName, GLuint index) {
  for (auto& entry : _boundAttribs) {
    if (entry.first == attributeName) {
      entry.second = index;
      if (_program) glBindAttribLocation(_program, index, attributeName.c_str());
      return;
    }
  }
  _boundAttribs.emplace_back(attributeName, index);
  if (_program) glBindAttribLocation(_program, index, attributeName.c_str());
}

// Returns -1 both for an unknown attribute and when there is no built program, so callers must
// test the result before using it as an index.
GLint GLProgram::getAttribLocation(const std::string& attributeName) {
  GLuint p = getProgram();
  return p ? glGetAttribLocation(p, attributeName.c_str()) : -1;
}

GLint GLProgram::getUniformLocation(const std::string& uniformName) {
  GLuint p = getProgram();
  return p ? glGetUniformLocation(p, uniformName.c_str()) : -1;
}

// This setter and those below skip negative locations, so a lookup result can be passed on
// unchecked when a shader lacks the uniform.
void GLProgram::setUniformLocationWith1i(GLint location, GLint i1) {
  if (location >= 0) glUniform1i(location, i1);
}

void GLProgram::setUniformLocationWith1f(GLint location, GLfloat f1) {
  if (location >= 0) glUniform1f(location, f1);
}

void GLProgram::setUniformLocationWith2f(GLint location, GLfloat f1, GLfloat f2) {
  if (location >= 0) glUniform2f(location, f1, f2);
}

void GLProgram::setUniformLocationWith4f(GLint location, GLfloat f1, GLfloat f2, GLfloat f3, GLfloat f4) {
  if (location >= 0) glUniform4f(location, f1, f2, f3, f4);
}

// GL_FALSE means no transposing: the matrices must already be column-major, 16 floats apiece.
void GLProgram::setUniformLocationWithMatrix4fv(GLint location, const GLfloat* matrixArray,
                                                unsigned int numberOfMatrices) {
  if (location >= 0) glUniformMatrix4fv(location, static_cast<GLsizei>(numberOfMatrices), GL_FALSE, matrixArray);
}

// Takes the Director's current model-view matrix; the overload serves callers that keep their own,
// such as GLProgramState.
void GLProgram::setUniformsForBuiltins() {
  setUniformsForBuiltins(Director::getInstance()->getMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_MODELVIEW));
}

void GLProgram::setUniformsForBuiltins(const Mat4& modelView) {
  const Mat4& projection = Director::getInstance()->getMatrix(MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION);
  setUniformLocationWithMatrix4fv(_builtInUniforms[UNIFORM_P_MATRIX], projection.m, 1);
  setUniformLocationWithMatrix4fv(_builtInUniforms[UNIFORM_MV_MATRIX], modelView.m, 1);
  // The product is worked out only for shaders that read it. The projection stands on the left, so
  // a vertex goes through the model-view first.
  if (_builtInUniforms[UNIFORM_MVP_MATRIX] >= 0) {
    Mat4 mvp = Mat4::multiply(projection, modelView);
    setUniformLocationWithMatrix4fv(_builtInUniforms[UNIFORM_MVP_MATRIX], mvp.m, 1);
  }
  // Needed because normals do not follow a non-uniform scale as positions do: with x scaled by 2,
  // the x part of a normal is multiplied by 0.5. Each row of the inverse becomes a column of the
  // uploaded matrix.
  if (_builtInUniforms[UNIFORM_NORMAL_MATRIX] >= 0) {
    Mat4 inv = modelView.getInversed();
    // Inverse transpose of the upper 3x3.
    GLfloat normal[9] = {inv.m[0], inv.m[4], inv.m[8], inv.m[1], inv.m[5], inv.m[9], inv.m[2], inv.m[6], inv.m[10]};
    glUniformMatrix3fv(_builtInUniforms[UNIFORM_NORMAL_MATRIX], 1, GL_FALSE, normal);
  }
  // One used time uniform is enough to enter, and the setters skip the missing ones. At 8 seconds
  // CC_Time is (0.8, 8, 16, 32), and the first sine is sin(1).
  if (_builtInUniforms[UNIFORM_TIME] >= 0 || _builtInUniforms[UNIFORM_SIN_TIME] >= 0 ||
      _builtInUniforms[UNIFORM_COS_TIME] >= 0) {
    // The picture moves with the time alone: the next frame must be drawn too.
    Director::getInstance()->requestNextFrame();
    float time = Director::getInstance()->getTotalTime();
    setUniformLocationWith4f(_builtInUniforms[UNIFORM_TIME], time / 10.0f, time, time * 2, time * 4);
    setUniformLocationWith4f(_builtInUniforms[UNIFORM_SIN_TIME], std::sin(time / 8.0f), std::sin(time / 4.0f),
                             std::sin(time / 2.0f), std::sin(time));
    setUniformLocationWith4f(_builtInUniforms[UNIFORM_COS_TIME], std::cos(time / 8.0f), std::cos(time / 4.0f),
                             std::cos(time / 2.0f), std::cos(time));
  }
  // Four numbers from 0 to 1 inclusive, drawn anew at each upload, so two draws in one frame
  // normally get different values.
  if (_builtInUniforms[UNIFORM_RANDOM01] >= 0) {
    Director::getInstance()->requestNextFrame();
    setUniformLocationWith4f(_builtInUniforms[UNIFORM_RANDOM01], static_cast<float>(std::rand()) / RAND_MAX,
                             static_cast<float>(std::rand()) / RAND_MAX, static_cast<float>(std::rand()) / RAND_MAX,
                             static_cast<float>(std::rand()) / RAND_MAX);
  }
}

}  // namespace cocos2d
