/*
 * Keeps one shared GLProgram per name and compiles the engine's own shaders when they are first
 * asked for. A lookup tries the map, then the table of built-in sources, and stores what it
 * builds. The cache holds a reference to each stored program and returns borrowed pointers, so a
 * caller that keeps one must retain it. Resetting programs leaves those pointers valid.
 */
#include "renderer/CCGLProgramCache.h"

#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramState.h"

namespace cocos2d {
namespace {

// Made by the first getInstance and cleared by destroyInstance, after which another getInstance
// starts an empty cache.
GLProgramCache* g_cache = nullptr;

const char kPositionTextureColorVert[] =
    "attribute vec4 a_position; attribute vec2 a_texCoord; attribute vec4 a_color;\n"
    "varying vec4 v_fragmentColor; varying vec2 v_texCoord;\n"
    "void main() { gl_Position = CC_MVPMatrix * a_position; v_fragmentColor = a_color; v_texCoord = a_texCoord; }\n";
// Multiplies by the projection alone, so the vertices must already have the model-view applied.
const char kPositionTextureColorNoMvpVert[] =
    "attribute vec4 a_position; attribute vec2 a_texCoord; attribute vec4 a_color;\n"
    "varying vec4 v_fragmentColor; varying vec2 v_texCoord;\n"
    "void main() { gl_Position = CC_PMatrix * a_position; v_fragmentColor = a_color; v_texCoord = a_texCoord; }\n";
// The texture colour is scaled by the vertex colour, so opaque white vertices show the texture
// unchanged.
const char kPositionTextureColorFrag[] =
    "varying vec4 v_fragmentColor; varying vec2 v_texCoord;\n"
    "void main() { gl_FragColor = v_fragmentColor * texture2D(CC_Texture0, v_texCoord); }\n";
const char kPositionTextureVert[] =
    "attribute vec4 a_position; attribute vec2 a_texCoord; varying vec2 v_texCoord;\n"
    "void main() { gl_Position = CC_MVPMatrix * a_position; v_texCoord = a_texCoord; }\n";
const char kPositionTextureFrag[] =
    "varying vec2 v_texCoord;\n"
    "void main() { gl_FragColor = texture2D(CC_Texture0, v_texCoord); }\n";
const char kPositionColorVert[] =
    "attribute vec4 a_position; attribute vec4 a_color; varying vec4 v_fragmentColor;\n"
    "void main() { gl_Position = CC_MVPMatrix * a_position; v_fragmentColor = a_color; }\n";
const char kPositionColorNoMvpVert[] =
    "attribute vec4 a_position; attribute vec4 a_color; varying vec4 v_fragmentColor;\n"
    "void main() { gl_Position = CC_PMatrix * a_position; v_fragmentColor = a_color; }\n";
const char kPositionColorFrag[] =
    "varying vec4 v_fragmentColor;\n"
    "void main() { gl_FragColor = v_fragmentColor; }\n";
// u_color is not among the built-in uniforms. GL starts it at zero, which draws transparent black
// until it is set.
const char kPositionUColorVert[] =
    "attribute vec4 a_position; uniform vec4 u_color; varying vec4 v_fragmentColor;\n"
    "void main() { gl_Position = CC_MVPMatrix * a_position; v_fragmentColor = u_color; }\n";

// The name is held by address, so the GLProgram constant is read at lookup and not copied during
// static initialisation.
struct Builtin {
  const char* const* name;
  const char* vert;
  const char* frag;
};

const Builtin kBuiltins[] = {
    {&GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR, kPositionTextureColorVert, kPositionTextureColorFrag},
    {&GLProgram::SHADER_NAME_POSITION_TEXTURE_COLOR_NO_MVP, kPositionTextureColorNoMvpVert,
     kPositionTextureColorFrag},
    {&GLProgram::SHADER_NAME_POSITION_TEXTURE, kPositionTextureVert, kPositionTextureFrag},
    {&GLProgram::SHADER_NAME_POSITION_COLOR, kPositionColorVert, kPositionColorFrag},
    {&GLProgram::SHADER_NAME_POSITION_COLOR_NO_MVP, kPositionColorNoMvpVert, kPositionColorFrag},
    {&GLProgram::SHADER_NAME_POSITION_U_COLOR, kPositionUColorVert, kPositionColorFrag},
};

}  // namespace

GLProgramCache* GLProgramCache::getInstance() {
  if (!g_cache) g_cache = new GLProgramCache();
  return g_cache;
}

// The cached states retain their programs, so they are dropped first; otherwise those programs
// would outlive this cache.
void GLProgramCache::destroyInstance() {
  GLProgramStateCache::getInstance()->removeAllGLProgramState();
  CC_SAFE_RELEASE_NULL(g_cache);
}

GLProgramCache::~GLProgramCache() {
  for (auto& [key, program] : _programs) program->release();
}

// A failed build is not stored, so the next request for that name compiles again.
GLProgram* GLProgramCache::buildBuiltin(const std::string& key) {
  for (const Builtin& b : kBuiltins) {
    if (key == *b.name) {
      GLProgram* program = GLProgram::createWithByteArrays(b.vert, b.frag);
      if (program) addGLProgram(program, key);
      return program;
    }
  }
  return nullptr;
}

// The map comes first, so a program added under a built-in name takes the place of the built-in
// one.
GLProgram* GLProgramCache::getGLProgram(const std::string& key) {
  auto it = _programs.find(key);
  if (it != _programs.end()) return it->second;
  return buildBuiltin(key);
}

void GLProgramCache::addGLProgram(GLProgram* program, const std::string& key) {
  if (!program) return;
  // Retained before the old entry is released: adding the same program again under its key could
  // otherwise destroy it when the cache holds the last reference.
  program->retain();
  auto it = _programs.find(key);
  if (it != _programs.end()) {
    it->second->release();
    it->second = program;
  } else {
    _programs[key] = program;
  }
}

void GLProgramCache::loadDefaultGLPrograms() {
  // Names already in the map are left as they are, including replaced built-ins.
  for (const Builtin& b : kBuiltins) getGLProgram(*b.name);
}

void GLProgramCache::reloadDefaultGLPrograms() {
  for (auto& [key, program] : _programs) program->reset();
}

}  // namespace cocos2d
