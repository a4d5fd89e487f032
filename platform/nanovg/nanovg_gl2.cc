// GL2 back end: calls are recorded with their vertices and uniforms while the
// script draws, and drawn in one flush at the end of the frame. Program,
// active texture, texture binding and vertex attributes go through the
// engine's GL state cache so the engine and the canvas share one context.
#include "nanovg_gl2.h"

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/CCConsole.h"
#include "renderer/ccGLStateCache.h"

namespace {

// Turns nanovg's fill, stroke and triangle callbacks into OpenGL 2 draw calls in two steps. Fill,
// Stroke and Triangles append to four vectors (vertices, path ranges, uniform sets and calls), and
// a call refers to the other three by index. Flush uploads the vertices in one buffer, walks the
// calls in the order they were recorded and empties the vectors. The fields that mirror GL state
// hold good just within a flush, so Flush resets them together with GL at its start. Create has to
// succeed before textures are made or a flush is run, and Delete gives the GL names back.
enum ShaderType { kFillGradient = 0, kFillImage = 1, kSimple = 2, kImageTriangles = 3 };
// Picks the Draw method in Flush. A new value needs a case there, since the default branch draws
// nothing.
enum CallType { kNone = 0, kFill = 1, kConvexFill = 2, kStroke = 3, kTriangles = 4 };

// One slot of textures_. A tex of 0 marks the slot as empty: Find passes over it, and
// DeleteTexture returns a used slot to this default state.
struct Texture {
  // The number nanovg knows the image by, not the GL name. CreateTexture counts up from 1, which
  // leaves 0 free to mean "no image" in a paint.
  int id = 0;
  GLuint tex = 0;
  int width = 0, height = 0;
  int type = 0;
  int flags = 0;
};

// GL factors already translated from nanovg's by BlendOf, so that Flush can compare them directly
// with the ones in force.
struct Blend {
  GLenum srcRGB, dstRGB, srcAlpha, dstAlpha;
};

// Where one path's vertices lie in verts_, as the first index and count that glDrawArrays takes.
// With a count of 0 the offset has no meaning and the part is not drawn.
struct PathRange {
  int fillOffset, fillCount;
  int strokeOffset, strokeCount;
  // Kept per path, so one fill may mix even-odd and winding paths in the same stencil pass. Stroke
  // leaves it at 0 because DrawStroke does not read it.
  int fillRule;
};

// The fragment shader's inputs for one pass. ConvertPaint clears it with memset, so it must stay
// plain data. SetUniforms sends the fields one by one: a new field needs a line there, a location
// in loc_ and a uniform in the shader.
struct FragUniforms {
  float scissorMat[9];
  float paintMat[9];
  float innerCol[4];
  float outerCol[4];
  float scissorExt[2];
  float scissorScale[2];
  float extent[2];
  float radius;
  float feather;
  float strokeMult;
  float strokeThr;
  // How the shader reads the texture: 0 for colour already multiplied by alpha, 1 for straight
  // alpha that it multiplies itself, 2 for a single channel that it copies to all four.
  int texType;
  int type;
};

// One recorded draw. The offsets are indices and not pointers because the vectors they refer to
// may move in memory as later calls are added.
struct Call {
  int type;
  int image;
  int pathOffset, pathCount;
  // The cover quad for kFill and the caller's triangles for kTriangles; the other call types leave
  // both at 0.
  int triangleOffset, triangleCount;
  int uniformOffset;  // the second set (if any) follows
  Blend blend;
};

// Maps canvas units, with y pointing down, to GL clip space, with y pointing up. In an 800 by 600
// view, (0, 0) becomes (-1, 1), (400, 300) becomes (0, 0) and (800, 600) becomes (1, -1). The
// unscaled position goes on in fpos, because the paint and scissor matrices work in canvas units.
const char* kVertexShader = R"(
#version 120
uniform vec2 viewSize;
attribute vec2 vertex;
attribute vec2 tcoord;
varying vec2 ftcoord;
varying vec2 fpos;
void main(void) {
  ftcoord = tcoord;
  fpos = vertex;
  gl_Position = vec4(2.0 * vertex.x / viewSize.x - 1.0, 1.0 - 2.0 * vertex.y / viewSize.y, 0, 1);
}
)";

// The numbers compared with type are the ShaderType values and must stay in step with them. In the
// gradient branch the signed distance to a rounded rectangle picks the colour: with a feather of
// 10, a point 5 inside the edge gives 0 and innerCol, the edge itself gives 0.5, and a point 5
// outside gives 1 and outerCol. The colours are premultiplied, so scaling all four channels by
// coverage is enough to fade them. A point exactly on a scissor edge gets half coverage along that
// axis.
const char* kFragmentShader = R"(
#version 120
uniform mat3 scissorMat;
uniform mat3 paintMat;
uniform vec4 innerCol;
uniform vec4 outerCol;
uniform vec2 scissorExt;
uniform vec2 scissorScale;
uniform vec2 extent;
uniform float radius;
uniform float feather;
uniform float strokeMult;
uniform float strokeThr;
uniform int texType;
uniform int type;
uniform sampler2D tex;
varying vec2 ftcoord;
varying vec2 fpos;

float sdroundrect(vec2 pt, vec2 ext, float rad) {
  vec2 ext2 = ext - vec2(rad, rad);
  vec2 d = abs(pt) - ext2;
  return min(max(d.x, d.y), 0.0) + length(max(d, 0.0)) - rad;
}
float scissorMask(vec2 p) {
  vec2 sc = abs((scissorMat * vec3(p, 1.0)).xy) - scissorExt;
  sc = vec2(0.5, 0.5) - sc * scissorScale;
  return clamp(sc.x, 0.0, 1.0) * clamp(sc.y, 0.0, 1.0);
}
// Coverage across a stroke or edge ramp (u) and along a stroke's faded ends (v).
float strokeMask() {
  return min(1.0, (1.0 - abs(ftcoord.x * 2.0 - 1.0)) * strokeMult) * min(1.0, ftcoord.y);
}
void main(void) {
  vec4 result;
  float scissor = scissorMask(fpos);
  float strokeAlpha = strokeMask();
  if (strokeAlpha < strokeThr) discard;
  if (type == 0) {
    vec2 pt = (paintMat * vec3(fpos, 1.0)).xy;
    float d = clamp((sdroundrect(pt, extent, radius) + feather * 0.5) / feather, 0.0, 1.0);
    result = mix(innerCol, outerCol, d) * strokeAlpha * scissor;
  } else if (type == 1) {
    vec2 pt = (paintMat * vec3(fpos, 1.0)).xy / extent;
    vec4 color = texture2D(tex, pt);
    if (texType == 1) color = vec4(color.xyz * color.w, color.w);
    if (texType == 2) color = vec4(color.x);
    result = color * innerCol * strokeAlpha * scissor;
  } else if (type == 2) {
    result = vec4(1, 1, 1, 1);
  } else {
    vec4 color = texture2D(tex, ftcoord);
    if (texType == 1) color = vec4(color.xyz * color.w, color.w);
    if (texType == 2) color = vec4(color.x);
    result = color * scissor * innerCol;
  }
  gl_FragColor = result;
}
)";

class Gl2Backend {
 public:
  explicit Gl2Backend(int flags) : flags_(flags) {}

  bool Create();
  void Delete();
  int CreateTexture(int type, int w, int h, int imageFlags, const unsigned char* data);
  bool DeleteTexture(int image);
  bool UpdateTexture(int image, int x, int y, int w, int h, const unsigned char* data);
  bool TextureSize(int image, int* w, int* h);
  // Flush reads the size once for the whole batch, so the last value set before it applies to
  // everything recorded, including earlier calls.
  void Viewport(float width, float height) {
    view_[0] = width;
    view_[1] = height;
  }
  // Drops what was recorded without touching GL; textures stay.
  void Cancel() { Reset(); }
  void Flush();
  void Fill(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe, const float* bounds,
            const NVGpath* paths, int npaths);
  void Stroke(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe, float strokeWidth,
              const NVGpath* paths, int npaths);
  void Triangles(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, const NVGvertex* verts,
                 int nverts, float fringe);

 private:
  // Searches by nanovg's id. The pointer leads into textures_, so it must not be kept across
  // CreateTexture, which can move the vector. Null for an unknown or deleted image.
  Texture* Find(int id) {
    for (Texture& t : textures_)
      if (t.id == id && t.tex) return &t;
    return nullptr;
  }
  // The four vectors index one another, so they have to be emptied together. clear keeps their
  // memory for the next frame.
  void Reset() {
    verts_.clear();
    paths_.clear();
    calls_.clear();
    uniforms_.clear();
  }
  // Copies the vertices, so the caller's array need not last until the flush. The result is the
  // index of the first one: with 10 vertices stored, adding 4 returns 10 and leaves 14.
  int AddVerts(const NVGvertex* v, int n) {
    int offset = static_cast<int>(verts_.size());
    if (n > 0) verts_.insert(verts_.end(), v, v + n);
    return offset;
  }
  bool ConvertPaint(FragUniforms* frag, NVGpaint* paint, NVGscissor* scissor, float width, float fringe,
                    float strokeThr);
  void SetUniforms(int offset, int image);
  // Calls GL directly and leaves the engine's cache out, which goes on believing that texture 0 is
  // bound. Flush makes that true again before it returns.
  void BindTexture(GLuint tex) {
    if (boundTexture_ != tex) {
      boundTexture_ = tex;
      glBindTexture(GL_TEXTURE_2D, tex);
    }
  }
  // This and StencilFunc skip calls that would change nothing. That works as long as the stencil
  // mask and function are set through them during a flush; a direct call between draws would leave
  // the mirrored values stale.
  void StencilMask(GLuint mask) {
    if (stencilMask_ != mask) {
      stencilMask_ = mask;
      glStencilMask(mask);
    }
  }
  void StencilFunc(GLenum func, GLint ref, GLuint mask) {
    if (stencilFunc_ != func || stencilRef_ != ref || stencilFuncMask_ != mask) {
      stencilFunc_ = func, stencilRef_ = ref, stencilFuncMask_ = mask;
      glStencilFunc(func, ref, mask);
    }
  }
  void DrawFill(const Call& call);
  void DrawConvexFill(const Call& call);
  void DrawStroke(const Call& call);
  void DrawTriangles(const Call& call);
  static Blend BlendOf(NVGcompositeOperationState op);

  int flags_;
  uint32_t generation_ = 0;  // of the GL context the names below live in
  GLuint program_ = 0, vertShader_ = 0, fragShader_ = 0, vertBuf_ = 0;
  // Uniform locations, valid for program_ after it has linked. GL gives -1 for a uniform the
  // shader does not use, and the glUniform calls ignore that value.
  struct {
    GLint viewSize, scissorMat, paintMat, innerCol, outerCol, scissorExt, scissorScale, extent, radius, feather,
        strokeMult, strokeThr, texType, type, tex;
  } loc_{};
  // Starts at 1 by 1 so that the vertex shader does not divide by zero if a flush comes before any
  // viewport.
  float view_[2] = {1, 1};
  std::vector<Texture> textures_;
  // The last id given out. It only counts up, so the id of a deleted image is not handed to a new
  // one.
  int textureId_ = 0;
  std::vector<NVGvertex> verts_;
  std::vector<PathRange> paths_;
  std::vector<Call> calls_;
  std::vector<FragUniforms> uniforms_;
  // What the back end believes GL holds during a flush.
  GLuint boundTexture_ = 0;
  GLuint stencilMask_ = 0xffffffff;
  GLenum stencilFunc_ = GL_ALWAYS;
  GLint stencilRef_ = 0;
  GLuint stencilFuncMask_ = 0xffffffff;
  // GL_INVALID_ENUM matches no result of BlendOf, so the first call of a flush is sure to set the
  // blend function.
  Blend blend_{GL_INVALID_ENUM, GL_INVALID_ENUM, GL_INVALID_ENUM, GL_INVALID_ENUM};
};

// Compiles one shader and logs the driver's message if that fails. The caller keeps ownership of
// the shader name either way.
bool CompileShader(GLuint shader, const char* source, const char* what) {
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    // Zeroed, and passed on one byte short, so the text is terminated even if the driver fills the
    // space it is given.
    char log[1024] = {0};
    glGetShaderInfoLog(shader, sizeof(log) - 1, nullptr, log);
    cocos2d::log("nanovg: the %s shader does not compile: %s", what, log);
  }
  return ok != 0;
}

// Builds the program and the vertex buffer. On failure it returns at once and leaves the names
// made so far in their fields, where Delete finds and frees them.
bool Gl2Backend::Create() {
  // Noted before any name is made, so that Delete can tell whether the names still belong to the
  // current context, even after a failed start.
  generation_ = cocos2d::GL::contextGeneration();
  glewInit();  // the engine has usually done it; harmless again
  // GLEW leaves the pointers of functions the context lacks at null. Shaders and two-sided stencil
  // operations are the GL 2 features used as the test.
  if (!glCreateShader || !glStencilOpSeparate) {
    cocos2d::log("nanovg: no GL 2 functions in this context");
    return false;
  }
  vertShader_ = glCreateShader(GL_VERTEX_SHADER);
  fragShader_ = glCreateShader(GL_FRAGMENT_SHADER);
  if (!CompileShader(vertShader_, kVertexShader, "vertex") || !CompileShader(fragShader_, kFragmentShader, "fragment"))
    return false;
  program_ = glCreateProgram();
  glAttachShader(program_, vertShader_);
  glAttachShader(program_, fragShader_);
  // Attribute locations take effect at link time, so they must be bound before glLinkProgram.
  // Flush relies on 0 for the position and 1 for the texture coordinate.
  glBindAttribLocation(program_, 0, "vertex");
  glBindAttribLocation(program_, 1, "tcoord");
  glLinkProgram(program_);
  GLint ok = 0;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetProgramInfoLog(program_, sizeof(log) - 1, nullptr, log);
    cocos2d::log("nanovg: the shader program does not link: %s", log);
    return false;
  }
  loc_.viewSize = glGetUniformLocation(program_, "viewSize");
  loc_.scissorMat = glGetUniformLocation(program_, "scissorMat");
  loc_.paintMat = glGetUniformLocation(program_, "paintMat");
  loc_.innerCol = glGetUniformLocation(program_, "innerCol");
  loc_.outerCol = glGetUniformLocation(program_, "outerCol");
  loc_.scissorExt = glGetUniformLocation(program_, "scissorExt");
  loc_.scissorScale = glGetUniformLocation(program_, "scissorScale");
  loc_.extent = glGetUniformLocation(program_, "extent");
  loc_.radius = glGetUniformLocation(program_, "radius");
  loc_.feather = glGetUniformLocation(program_, "feather");
  loc_.strokeMult = glGetUniformLocation(program_, "strokeMult");
  loc_.strokeThr = glGetUniformLocation(program_, "strokeThr");
  loc_.texType = glGetUniformLocation(program_, "texType");
  loc_.type = glGetUniformLocation(program_, "type");
  loc_.tex = glGetUniformLocation(program_, "tex");
  glGenBuffers(1, &vertBuf_);
  return true;
}

void Gl2Backend::Delete() {
  // Names made in an earlier GL context died with it; in the current one
  // they may belong to someone else.
  if (generation_ != cocos2d::GL::contextGeneration()) {
    textures_.clear();
    return;
  }
  // Textures and the program go through the engine's cache so that it does not go on believing a
  // deleted name is bound. The buffer and the shaders are not tracked there.
  for (Texture& t : textures_)
    if (t.tex) cocos2d::GL::deleteTexture(t.tex);
  textures_.clear();
  if (vertBuf_) glDeleteBuffers(1, &vertBuf_);
  if (program_) cocos2d::GL::deleteProgram(program_);
  if (vertShader_) glDeleteShader(vertShader_);
  if (fragShader_) glDeleteShader(fragShader_);
}

// Uploads an image and returns its id, or 0 when the size is refused. Type and flags are kept
// because UpdateTexture and ConvertPaint need them later. Null data is allowed by GL: it reserves
// the storage with undefined contents, to be filled through UpdateTexture.
int Gl2Backend::CreateTexture(int type, int w, int h, int imageFlags, const unsigned char* data) {
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return 0;
  Texture t;
  t.id = ++textureId_;
  t.width = w;
  t.height = h;
  t.type = type;
  t.flags = imageFlags;
  glGenTextures(1, &t.tex);
  cocos2d::GL::bindTexture2D(t.tex);
  // Rows come without padding. With GL's default alignment of 4, a one-channel image 5 pixels wide
  // would be read in steps of 8 bytes and come out skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Every type but RGBA is stored as one luminance channel, which the shader reads from x and uses
  // as coverage (texType 2).
  if (type == NVG_TEXTURE_RGBA)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, data);
  bool mipmaps = imageFlags & NVG_IMAGE_GENERATE_MIPMAPS;
  // The minifying filter has to name a mipmap mode for the smaller levels to be used at all; the
  // magnifying filter has no such modes.
  GLint minFilter = imageFlags & NVG_IMAGE_NEAREST ? (mipmaps ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST)
                                                   : (mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, imageFlags & NVG_IMAGE_NEAREST ? GL_NEAREST : GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, imageFlags & NVG_IMAGE_REPEATX ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, imageFlags & NVG_IMAGE_REPEATY ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  if (mipmaps && glGenerateMipmap) glGenerateMipmap(GL_TEXTURE_2D);
  // Back to GL's default, since pixel store settings are global to the context and other uploads
  // may count on it.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  textures_.push_back(t);
  return t.id;
}

bool Gl2Backend::DeleteTexture(int image) {
  for (Texture& t : textures_)
    if (t.id == image && t.tex) {
      cocos2d::GL::deleteTexture(t.tex);
      // Empties the slot in place and erases nothing, so the other entries do not move. A call
      // recorded earlier with this image finds nothing at flush time and draws with texture 0.
      t = Texture();
      return true;
    }
  return false;
}

// Replaces a rectangle of an image. False, with nothing changed, when the image is unknown, the
// data is null, or the rectangle is empty or reaches outside the image.
bool Gl2Backend::UpdateTexture(int image, int x, int y, int w, int h, const unsigned char* data) {
  Texture* t = Find(image);
  if (!t || !data || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > t->width || y + h > t->height) return false;
  cocos2d::GL::bindTexture2D(t->tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Whole rows from the image's own buffer, starting at row y.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, t->width);
  // The data pointer stands for the whole image and not for the rectangle. In an image 64 pixels
  // wide, an update at x 8, y 2 starts reading at pixel 2 * 64 + 8 = 136.
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
  GLenum format = t->type == NVG_TEXTURE_RGBA ? GL_RGBA : GL_LUMINANCE;
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, format, GL_UNSIGNED_BYTE, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  return true;
}

// Leaves the outputs untouched when the image is unknown.
bool Gl2Backend::TextureSize(int image, int* w, int* h) {
  Texture* t = Find(image);
  if (!t) return false;
  *w = t->width;
  *h = t->height;
  return true;
}

// GL_INVALID_ENUM is no blend factor, so it can signal a value that has no match; BlendOf checks
// for it.
GLenum GlFactor(int factor) {
  switch (factor) {
    case NVG_ZERO: return GL_ZERO;
    case NVG_ONE: return GL_ONE;
    case NVG_SRC_COLOR: return GL_SRC_COLOR;
    case NVG_ONE_MINUS_SRC_COLOR: return GL_ONE_MINUS_SRC_COLOR;
    case NVG_DST_COLOR: return GL_DST_COLOR;
    case NVG_ONE_MINUS_DST_COLOR: return GL_ONE_MINUS_DST_COLOR;
    case NVG_SRC_ALPHA: return GL_SRC_ALPHA;
    case NVG_ONE_MINUS_SRC_ALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case NVG_DST_ALPHA: return GL_DST_ALPHA;
    case NVG_ONE_MINUS_DST_ALPHA: return GL_ONE_MINUS_DST_ALPHA;
    case NVG_SRC_ALPHA_SATURATE: return GL_SRC_ALPHA_SATURATE;
    default: return GL_INVALID_ENUM;
  }
}

// A single unknown factor replaces all four, so a half-translated blend does not reach GL. The
// fallback expects premultiplied colours, which is what ConvertPaint and the shader produce.
Blend Gl2Backend::BlendOf(NVGcompositeOperationState op) {
  Blend b{GlFactor(op.srcRGB), GlFactor(op.dstRGB), GlFactor(op.srcAlpha), GlFactor(op.dstAlpha)};
  if (b.srcRGB == GL_INVALID_ENUM || b.dstRGB == GL_INVALID_ENUM || b.srcAlpha == GL_INVALID_ENUM ||
      b.dstAlpha == GL_INVALID_ENUM)
    b = {GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA};  // an unknown factor: source over
  return b;
}

// Half-transparent red (1, 0, 0, 0.5) becomes (0.5, 0, 0, 0.5). Gradients between such colours do
// not pick up the hue of a fully transparent end.
void Premultiplied(const NVGcolor& c, float* out) {
  out[0] = c.r * c.a;
  out[1] = c.g * c.a;
  out[2] = c.b * c.a;
  out[3] = c.a;
}

// Widens nanovg's six-number transform to a 3 by 3 matrix in the column order GL expects. A move
// by (10, 20), which is {1, 0, 0, 1, 10, 20}, becomes the columns (1, 0, 0), (0, 1, 0) and (10,
// 20, 1).
void Mat3(const float* t, float* m) {
  m[0] = t[0], m[1] = t[1], m[2] = 0;
  m[3] = t[2], m[4] = t[3], m[5] = 0;
  m[6] = t[4], m[7] = t[5], m[8] = 1;
}

// Works out the shader inputs for a paint. width and fringe set how steeply the edge ramps rise,
// and strokeThr is the mask value below which fragments are dropped. Both transforms are inverted,
// because the shader goes from a canvas position back into the paint's and the scissor's own
// space.
bool Gl2Backend::ConvertPaint(FragUniforms* frag, NVGpaint* paint, NVGscissor* scissor, float width, float fringe,
                              float strokeThr) {
  std::memset(frag, 0, sizeof(*frag));
  Premultiplied(paint->innerColor, frag->innerCol);
  Premultiplied(paint->outerColor, frag->outerCol);
  float invxform[6];
  // A negative extent means no scissor. The matrix stays all zero, so every point maps to 0: 0 - 1
  // = -1, then 0.5 + 1 = 1.5, which clamps to full coverage everywhere.
  if (scissor->extent[0] < -0.5f || scissor->extent[1] < -0.5f) {
    frag->scissorExt[0] = frag->scissorExt[1] = 1.0f;
    frag->scissorScale[0] = frag->scissorScale[1] = 1.0f;
  } else {
    nvgTransformInverse(invxform, scissor->xform);
    Mat3(invxform, frag->scissorMat);
    frag->scissorExt[0] = scissor->extent[0];
    frag->scissorExt[1] = scissor->extent[1];
    const float* x = scissor->xform;
    // The length of the scissor's axes on the canvas turns distances in its own space into fringe
    // widths. At a scale of 2 and a fringe of 1 this gives 2, so the soft edge stays one fringe
    // wide however the scissor is scaled.
    frag->scissorScale[0] = std::sqrt(x[0] * x[0] + x[2] * x[2]) / fringe;
    frag->scissorScale[1] = std::sqrt(x[1] * x[1] + x[3] * x[3]) / fringe;
  }
  frag->extent[0] = paint->extent[0];
  frag->extent[1] = paint->extent[1];
  // Makes the ramp one fringe wide at each side. A stroke of width 3 with fringe 1 gets 2: its
  // strip spans 4 units, and one unit in, at u = 0.25, the mask is (1 - 0.5) * 2 = 1. Fills pass
  // the fringe as width and get 1, which peaks at u = 0.5.
  frag->strokeMult = (width * 0.5f + fringe * 0.5f) / fringe;
  frag->strokeThr = strokeThr;
  if (paint->image != 0) {
    Texture* tex = Find(paint->image);
    if (!tex) return false;
    if (tex->flags & NVG_IMAGE_FLIPY) {
      // Texture rows run the other way: mirror the pattern's y inside its box.
      float m1[6], m2[6];
      // nvgTransformMultiply applies its first argument first, so the final m1 shifts up by half
      // the height, flips, shifts back and then applies the paint's transform. With a height of
      // 100, y = 10 goes to -40, 40 and 90.
      nvgTransformTranslate(m1, 0.0f, frag->extent[1] * 0.5f);
      nvgTransformMultiply(m1, paint->xform);
      nvgTransformScale(m2, 1.0f, -1.0f);
      nvgTransformMultiply(m2, m1);
      nvgTransformTranslate(m1, 0.0f, -frag->extent[1] * 0.5f);
      nvgTransformMultiply(m1, m2);
      nvgTransformInverse(invxform, m1);
    } else {
      nvgTransformInverse(invxform, paint->xform);
    }
    frag->type = kFillImage;
    frag->texType = tex->type == NVG_TEXTURE_RGBA ? ((tex->flags & NVG_IMAGE_PREMULTIPLIED) ? 0 : 1) : 2;
  } else {
    frag->type = kFillGradient;
    frag->radius = paint->radius;
    frag->feather = paint->feather;
    nvgTransformInverse(invxform, paint->xform);
  }
  // Both branches leave the inverse of the paint's transform in invxform, replacing the scissor's
  // inverse that was there before.
  Mat3(invxform, frag->paintMat);
  return true;
}

// Sends one uniform set and binds the image. The program must be in use already, which Flush sees
// to.
void Gl2Backend::SetUniforms(int offset, int image) {
  const FragUniforms& f = uniforms_[static_cast<size_t>(offset)];
  glUniformMatrix3fv(loc_.scissorMat, 1, GL_FALSE, f.scissorMat);
  glUniformMatrix3fv(loc_.paintMat, 1, GL_FALSE, f.paintMat);
  glUniform4fv(loc_.innerCol, 1, f.innerCol);
  glUniform4fv(loc_.outerCol, 1, f.outerCol);
  glUniform2fv(loc_.scissorExt, 1, f.scissorExt);
  glUniform2fv(loc_.scissorScale, 1, f.scissorScale);
  glUniform2fv(loc_.extent, 1, f.extent);
  glUniform1f(loc_.radius, f.radius);
  glUniform1f(loc_.feather, f.feather);
  glUniform1f(loc_.strokeMult, f.strokeMult);
  glUniform1f(loc_.strokeThr, f.strokeThr);
  glUniform1i(loc_.texType, f.texType);
  glUniform1i(loc_.type, f.type);
  // The image is looked up at draw time, by id. Image 0, or one deleted since it was recorded,
  // binds texture 0.
  Texture* tex = image ? Find(image) : nullptr;
  BindTexture(tex ? tex->tex : 0);
}

// Records a fill. A kFill call takes two uniform sets in fixed order, the stencil pass first and
// the paint second, and DrawFill reads them as uniformOffset and uniformOffset + 1. A convex fill
// takes the paint set alone.
void Gl2Backend::Fill(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe,
                      const float* bounds, const NVGpath* paths, int npaths) {
  Call call{};
  call.type = kFill;
  call.image = paint->image;
  call.blend = BlendOf(op);
  call.pathOffset = static_cast<int>(paths_.size());
  call.pathCount = npaths;
  // A lone convex path cannot overlap itself, so its fan can be drawn straight to the colour
  // buffer. Two paths may overlap or cut holes and need the stencil, even if both are convex.
  if (npaths == 1 && paths[0].convex) call.type = kConvexFill;
  for (int i = 0; i < npaths; ++i) {
    PathRange r{};
    r.fillRule = paths[i].fillRule;
    if (paths[i].nfill > 0) {
      r.fillOffset = AddVerts(paths[i].fill, paths[i].nfill);
      r.fillCount = paths[i].nfill;
    }
    if (paths[i].nstroke > 0) {
      r.strokeOffset = AddVerts(paths[i].stroke, paths[i].nstroke);
      r.strokeCount = paths[i].nstroke;
    }
    paths_.push_back(r);
  }
  if (call.type == kFill) {
    // The cover quad over the bounds.
    NVGvertex quad[4] = {{bounds[2], bounds[3], 0.5f, 1.0f},
                         {bounds[2], bounds[1], 0.5f, 1.0f},
                         {bounds[0], bounds[3], 0.5f, 1.0f},
                         {bounds[0], bounds[1], 0.5f, 1.0f}};
    // The corners are in triangle strip order. Their texture coordinate (0.5, 1) is the peak of
    // the edge ramp, so the quad is painted at full coverage.
    call.triangleOffset = AddVerts(quad, 4);
    call.triangleCount = 4;
    FragUniforms simple{};
    simple.type = kSimple;
    // strokeMult is 0 in this set, so the shader's mask is 0 for each fragment. A threshold of 0
    // would still pass, and -1 keeps clear of rounding; a positive one would discard everything
    // and leave the stencil empty.
    simple.strokeThr = -1.0f;
    call.uniformOffset = static_cast<int>(uniforms_.size());
    uniforms_.push_back(simple);
    FragUniforms frag;
    ConvertPaint(&frag, paint, scissor, fringe, fringe, -1.0f);
    uniforms_.push_back(frag);
  } else {
    call.uniformOffset = static_cast<int>(uniforms_.size());
    FragUniforms frag;
    ConvertPaint(&frag, paint, scissor, fringe, fringe, -1.0f);
    uniforms_.push_back(frag);
  }
  calls_.push_back(call);
}

// Records a stroke. The uniform set for normal drawing comes first; with NVG_STENCIL_STROKES a
// second one follows for the solid part, and DrawStroke tests the same flag before it uses it.
void Gl2Backend::Stroke(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe,
                        float strokeWidth, const NVGpath* paths, int npaths) {
  Call call{};
  call.type = kStroke;
  call.image = paint->image;
  call.blend = BlendOf(op);
  call.pathOffset = static_cast<int>(paths_.size());
  call.pathCount = npaths;
  for (int i = 0; i < npaths; ++i) {
    PathRange r{};
    if (paths[i].nstroke > 0) {
      r.strokeOffset = AddVerts(paths[i].stroke, paths[i].nstroke);
      r.strokeCount = paths[i].nstroke;
    }
    // Added even when the path has no stroke vertices, because the call covers npaths entries in a
    // row from pathOffset.
    paths_.push_back(r);
  }
  call.uniformOffset = static_cast<int>(uniforms_.size());
  FragUniforms frag;
  ConvertPaint(&frag, paint, scissor, strokeWidth, fringe, -1.0f);
  uniforms_.push_back(frag);
  if (flags_ & NVG_STENCIL_STROKES) {
    // The threshold is about 0.998, half a step of an 8-bit channel below 1, so just the fragments
    // with full coverage pass and the soft edges are discarded.
    ConvertPaint(&frag, paint, scissor, strokeWidth, fringe, 1.0f - 0.5f / 255.0f);
    uniforms_.push_back(frag);
  }
  calls_.push_back(call);
}

// Records loose triangles that carry their own texture coordinates.
void Gl2Backend::Triangles(NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                           const NVGvertex* verts, int nverts, float fringe) {
  Call call{};
  call.type = kTriangles;
  call.image = paint->image;
  call.blend = BlendOf(op);
  call.triangleOffset = AddVerts(verts, nverts);
  call.triangleCount = nverts;
  call.uniformOffset = static_cast<int>(uniforms_.size());
  FragUniforms frag;
  ConvertPaint(&frag, paint, scissor, 1.0f, fringe, -1.0f);
  // Overrides the type ConvertPaint chose. This type samples at the vertices' coordinates and does
  // not use the paint matrix.
  frag.type = kImageTriangles;
  uniforms_.push_back(frag);
  calls_.push_back(call);
}

// Draws any shape, with holes and self-crossings, in three passes: fans into the stencil, edge
// ramps around the shape, then the quad. It expects the stencil to be 0 where it draws and leaves
// it that way.
void Gl2Backend::DrawFill(const Call& call) {
  // Inside: the stencil counts windings (or flips for even-odd); colour comes after.
  glEnable(GL_STENCIL_TEST);
  StencilMask(0xff);
  StencilFunc(GL_ALWAYS, 0, 0xff);
  // The fans also cover area outside the shape, which later triangles cancel out, so they must not
  // reach the colour buffer.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  SetUniforms(call.uniformOffset, 0);
  glDisable(GL_CULL_FACE);
  for (int i = 0; i < call.pathCount; ++i) {
    const PathRange& p = paths_[static_cast<size_t>(call.pathOffset + i)];
    if (p.fillRule == NVG_EVENODD) {
      // Flips all eight bits, 0 to 255 and back, so a pixel covered an even number of times ends
      // at 0 and counts as outside.
      glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
      // Triangles facing one way add and those facing the other subtract, which is also why
      // culling has to be off. The wrapping forms make the order irrelevant: 0 goes down to 255
      // and back up to 0, where a clamped count would stay at 0 and end at 1.
      glStencilOpSeparate(GL_FRONT, GL_KEEP, GL_KEEP, GL_INCR_WRAP);
      glStencilOpSeparate(GL_BACK, GL_KEEP, GL_KEEP, GL_DECR_WRAP);
    }
    if (p.fillCount > 0) glDrawArrays(GL_TRIANGLE_FAN, p.fillOffset, p.fillCount);
  }
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  SetUniforms(call.uniformOffset + 1, call.image);
  // Edge ramps outside the shape only.
  StencilFunc(GL_EQUAL, 0x00, 0xff);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  for (int i = 0; i < call.pathCount; ++i) {
    const PathRange& p = paths_[static_cast<size_t>(call.pathOffset + i)];
    if (p.strokeCount > 0) glDrawArrays(GL_TRIANGLE_STRIP, p.strokeOffset, p.strokeCount);
  }
  // Cover where the stencil says inside, clearing it on the way.
  StencilFunc(GL_NOTEQUAL, 0x0, 0xff);
  // Zero in all three cases, so the stencil is cleared under the whole quad. The bounds must
  // therefore enclose all the fans; marks left outside would show up in the next fill.
  glStencilOp(GL_ZERO, GL_ZERO, GL_ZERO);
  glDrawArrays(GL_TRIANGLE_STRIP, call.triangleOffset, call.triangleCount);
  // The other draws do not expect a stencil test, so it is switched off as soon as the fill is
  // done.
  glDisable(GL_STENCIL_TEST);
}

// One pass without the stencil: the fan fills the inside and the strip adds the soft edge.
void Gl2Backend::DrawConvexFill(const Call& call) {
  SetUniforms(call.uniformOffset, call.image);
  glDisable(GL_CULL_FACE);
  for (int i = 0; i < call.pathCount; ++i) {
    const PathRange& p = paths_[static_cast<size_t>(call.pathOffset + i)];
    if (p.fillCount > 0) glDrawArrays(GL_TRIANGLE_FAN, p.fillOffset, p.fillCount);
    if (p.strokeCount > 0) glDrawArrays(GL_TRIANGLE_STRIP, p.strokeOffset, p.strokeCount);
  }
}

// Draws the strips directly, or in three passes when the flag asks for the stencil. Without it, a
// translucent stroke that crosses itself is blended twice at the crossing.
void Gl2Backend::DrawStroke(const Call& call) {
  glDisable(GL_CULL_FACE);
  auto drawStrips = [&] {
    for (int i = 0; i < call.pathCount; ++i) {
      const PathRange& p = paths_[static_cast<size_t>(call.pathOffset + i)];
      if (p.strokeCount > 0) glDrawArrays(GL_TRIANGLE_STRIP, p.strokeOffset, p.strokeCount);
    }
  };
  if (flags_ & NVG_STENCIL_STROKES) {
    // Each pixel once: the solid part marks the stencil, the ramps fill around
    // it, and the marks are cleared again.
    glEnable(GL_STENCIL_TEST);
    StencilMask(0xff);
    StencilFunc(GL_EQUAL, 0x0, 0xff);
    // The first fragment on a pixel raises the stencil from 0 to 1, and later ones then fail the
    // test for 0.
    glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
    SetUniforms(call.uniformOffset + 1, call.image);
    drawStrips();
    // Back to the first set, whose threshold of -1 lets the soft edges through. The solid pixels
    // hold 1 by now and are left alone.
    SetUniforms(call.uniformOffset, call.image);
    StencilFunc(GL_EQUAL, 0x0, 0xff);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    drawStrips();
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    // Runs the same strips once more with colour off. They touch each pixel marked in the first
    // pass, so the stencil is back at 0 for the next call.
    StencilFunc(GL_ALWAYS, 0x0, 0xff);
    glStencilOp(GL_ZERO, GL_ZERO, GL_ZERO);
    drawStrips();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_STENCIL_TEST);
  } else {
    SetUniforms(call.uniformOffset, call.image);
    drawStrips();
  }
}

void Gl2Backend::DrawTriangles(const Call& call) {
  SetUniforms(call.uniformOffset, call.image);
  glDisable(GL_CULL_FACE);
  glDrawArrays(GL_TRIANGLES, call.triangleOffset, call.triangleCount);
}

// Draws everything recorded and then forgets it. GL is first put into a known state, with the
// mirrored fields set to match; if the two lists drift apart, the comparing helpers will skip
// calls that are needed.
void Gl2Backend::Flush() {
  if (!calls_.empty()) {
    cocos2d::GL::useProgram(program_);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glStencilMask(0xffffffff);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glStencilFunc(GL_ALWAYS, 0, 0xffffffff);
    cocos2d::GL::activeTexture(GL_TEXTURE0);
    cocos2d::GL::bindTexture2D(0);
    boundTexture_ = 0;
    stencilMask_ = 0xffffffff;
    stencilFunc_ = GL_ALWAYS;
    stencilRef_ = 0;
    stencilFuncMask_ = 0xffffffff;
    blend_ = {GL_INVALID_ENUM, GL_INVALID_ENUM, GL_INVALID_ENUM, GL_INVALID_ENUM};

    glBindBuffer(GL_ARRAY_BUFFER, vertBuf_);
    // One upload serves all the calls, which pick their ranges out of it by offset.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(verts_.size() * sizeof(NVGvertex)), verts_.data(),
                 GL_STREAM_DRAW);
    // A bit mask: bits 0 and 1 switch on the two attribute locations bound in Create.
    cocos2d::GL::enableVertexAttribs(3);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(NVGvertex), reinterpret_cast<const void*>(0));
    // With a buffer bound, GL takes the pointer as a byte offset. The texture coordinate follows
    // the two floats of the position, at byte 8.
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(NVGvertex), reinterpret_cast<const void*>(2 * sizeof(float)));
    // Texture unit 0, the one made active above.
    glUniform1i(loc_.tex, 0);
    glUniform2fv(loc_.viewSize, 1, view_);

    for (const Call& call : calls_) {
      const Blend& b = call.blend;
      // Neighbouring calls often share a blend mode, so the function is set when it differs from
      // the last one.
      if (b.srcRGB != blend_.srcRGB || b.dstRGB != blend_.dstRGB || b.srcAlpha != blend_.srcAlpha ||
          b.dstAlpha != blend_.dstAlpha) {
        glBlendFuncSeparate(b.srcRGB, b.dstRGB, b.srcAlpha, b.dstAlpha);
        blend_ = b;
      }
      switch (call.type) {
        case kFill: DrawFill(call); break;
        case kConvexFill: DrawConvexFill(call); break;
        case kStroke: DrawStroke(call); break;
        case kTriangles: DrawTriangles(call); break;
        default: break;
      }
    }
    glDisable(GL_CULL_FACE);
    // While a buffer is bound, GL would take a vertex array pointer in memory for an offset into
    // it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Brings GL back in line with the engine's cache, which was told 0 before the first draw.
    if (boundTexture_ != 0) {
      boundTexture_ = 0;
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    if (flags_ & NVG_DEBUG) {
      // GL may hold several error flags and returns one per call, so it is asked until none is
      // left.
      for (GLenum err = glGetError(); err != GL_NO_ERROR; err = glGetError())
        cocos2d::log("nanovg: GL error 0x%04x after a flush", err);
    }
  }
  // Outside the condition, so that vertices and paths cannot pile up from one frame to the next.
  Reset();
}

// nanovg hands the user pointer back untyped; nvgCreateGL2 stores a Gl2Backend there, so the cast
// is right.
Gl2Backend* Of(void* p) { return static_cast<Gl2Backend*>(p); }

}  // namespace

// Wraps each method in a lambda without captures, which converts to the plain function pointer
// nanovg wants. Methods that return bool are mapped to nanovg's 1 and 0. nanovg copies params into
// its context, so a local is enough.
extern "C" NVGcontext* nvgCreateGL2(int flags) {
  auto* backend = new Gl2Backend(flags);
  NVGparams params{};
  params.userPtr = backend;
  // Asks nanovg to build the fringe geometry; for fills it arrives as the stroke vertices of each
  // path.
  params.edgeAntiAlias = flags & NVG_ANTIALIAS ? 1 : 0;
  params.renderCreate = [](void* u) { return Of(u)->Create() ? 1 : 0; };
  params.renderCreateTexture = [](void* u, int type, int w, int h, int f, const unsigned char* d) {
    return Of(u)->CreateTexture(type, w, h, f, d);
  };
  params.renderDeleteTexture = [](void* u, int image) { return Of(u)->DeleteTexture(image) ? 1 : 0; };
  params.renderUpdateTexture = [](void* u, int image, int x, int y, int w, int h, const unsigned char* d) {
    return Of(u)->UpdateTexture(image, x, y, w, h, d) ? 1 : 0;
  };
  params.renderGetTextureSize = [](void* u, int image, int* w, int* h) {
    return Of(u)->TextureSize(image, w, h) ? 1 : 0;
  };
  // The last argument, the device pixel ratio, is not needed here: sizes and vertices are in the
  // same canvas units.
  params.renderViewport = [](void* u, float w, float h, float) { Of(u)->Viewport(w, h); };
  params.renderCancel = [](void* u) { Of(u)->Cancel(); };
  params.renderFlush = [](void* u) { Of(u)->Flush(); };
  params.renderFill = [](void* u, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe,
                         const float* bounds, const NVGpath* paths, int npaths) {
    Of(u)->Fill(paint, op, scissor, fringe, bounds, paths, npaths);
  };
  params.renderStroke = [](void* u, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                           float fringe, float width, const NVGpath* paths, int npaths) {
    Of(u)->Stroke(paint, op, scissor, fringe, width, paths, npaths);
  };
  params.renderTriangles = [](void* u, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                              const NVGvertex* verts, int nverts, float fringe) {
    Of(u)->Triangles(paint, op, scissor, verts, nverts, fringe);
  };
  // The end of the back end's life. nanovg calls this from nvgDeleteInternal, so the object must
  // not be deleted anywhere else.
  params.renderDelete = [](void* u) {
    Of(u)->Delete();
    delete Of(u);
  };
  NVGcontext* ctx = nvgCreateInternal(&params);  // deletes the back end when it cannot start
  return ctx;
}

// Needs the GL context current, because Delete frees GL names through it.
extern "C" void nvgDeleteGL2(NVGcontext* ctx) { nvgDeleteInternal(ctx); }
