/*
 * Draws the movie's shapes, lines, bitmaps and video frames with OpenGL through two small shader
 * programs, one for plain colour and one for textures. The fill and line setters record a style,
 * with the colour transform already worked in, and a later draw call applies it together with the
 * current matrix. A frame starts with begin_display, which stores the projection, deletes textures
 * queued by forgotten bitmaps and drops a mask left open. Bitmaps keep decoded pixels until their
 * first upload and afterwards live as textures. Masks are counted in the stencil buffer, so a mask
 * shape is drawn once to add its layer and again to remove it.
 */
#include "tovel_cocos/render_handler_ogles.h"

#include <mutex>
#include <vector>

#include <GL/glew.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/CCConsole.h"
#include "renderer/ccGLStateCache.h"

namespace gameswf {

namespace {

// Positions arrive as two floats; GL fills in z = 0 and w = 1, which lets the translation column
// of u_MVPMatrix take effect.
const char kSolidVertex[] =
    "attribute vec4 a_position; uniform mat4 Projection; uniform mat4 u_MVPMatrix; void main(void) { gl_Position "
    "= Projection * u_MVPMatrix * a_position; }";
// The line breaks matter: a preprocessor directive needs a line of its own, and GLES fragment
// shaders have no default float precision.
const char kSolidFragment[] =
    "\n#ifdef GL_ES\n precision lowp float; \n#endif\n uniform vec4 u_color; void main(void) { gl_FragColor = "
    "u_color; }";
const char kTexturedVertex[] =
    "attribute vec4 a_position; attribute vec2 a_texCoord; uniform mat4 Projection; uniform mat4 u_MVPMatrix; "
    "varying vec2 v_texCoord; void main(void) { v_texCoord = a_texCoord; gl_Position = Projection * u_MVPMatrix "
    "* a_position; }";
const char kTexturedFragment[] =
    "\n#ifdef GL_ES\n precision lowp float; \n#endif\n varying vec2 v_texCoord; uniform sampler2D u_texture; "
    "uniform vec4 u_color; void main(void) { gl_FragColor = texture2D(u_texture, v_texCoord)*u_color; }";

// Attribute slots that link binds by name. They match the engine's position and texture coordinate
// flags, so enableVertexAttribs switches on the same arrays that the draw calls point at their
// data.
constexpr GLuint kPosition = 0, kTexCoord = 2;

// The two programs, shared by every handler of the process and made again
// when the engine moves to another GL context.
struct programs {
  // Zero means not built.
  GLuint solid = 0, textured = 0;
  // Context generation the two names belong to; in another context the same numbers mean nothing.
  uint32_t generation = 0;
  // Keeps ready from compiling again at every draw after a failed build in this context.
  bool failed = false;
};
programs g_programs;

// Returns 0 on failure, after logging the reason and deleting the shader, so the caller has
// nothing to free in that case.
GLuint compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    // One byte longer than the limit given to GL and zeroed, so the text is terminated even when
    // the log is empty or cut.
    char info[257] = {0};
    glGetShaderInfoLog(shader, 256, nullptr, info);
    cocos2d::log("render_handler_ogles: shader does not compile: %s", info);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Returns a linked program that the caller owns, or 0 with both shaders released. Both are
// compiled before the check, so errors in either source reach the log in one run.
GLuint link(const char* vertex, const char* fragment, bool textured) {
  GLuint vs = compile(GL_VERTEX_SHADER, vertex), fs = compile(GL_FRAGMENT_SHADER, fragment);
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  // Bindings take effect at link time, so they have to come before glLinkProgram.
  glBindAttribLocation(p, kPosition, "a_position");
  if (textured) glBindAttribLocation(p, kTexCoord, "a_texCoord");
  glLinkProgram(p);
  // GL only marks an attached shader for deletion, so the program keeps working and the shaders go
  // when it does.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    char info[257] = {0};
    glGetProgramInfoLog(p, 256, nullptr, info);
    cocos2d::log("render_handler_ogles: program does not link: %s", info);
    glDeleteProgram(p);
    return 0;
  }
  return p;
}

GLuint program_id(bool textured) { return textured ? g_programs.textured : g_programs.solid; }

}  // namespace

// ---- bitmaps ---------------------------------------------------------------

bitmap_info_ogl::~bitmap_info_ogl() {
  // A name from an earlier context may by now belong to some other texture, so it is deleted only
  // while its own context is current.
  if (m_texture && m_generation == cocos2d::GL::contextGeneration() && cocos2d::GL::hasContext())
    cocos2d::GL::deleteTexture(m_texture);
}

namespace {
// Textures of forgotten bitmaps, deleted on the main thread when drawing starts.
std::mutex g_forgotten_lock;
std::vector<std::pair<uint32_t, uint32_t>> g_forgotten;  // texture, context generation
}  // namespace

// Gives up the texture of a bitmap that has a deferred record to decode from again. Other bitmaps
// keep theirs, because upload drops the pixels and nothing would be left to rebuild it. The name
// is queued, not deleted here, so no GL call is made on the calling thread; begin_display deletes
// it later.
void bitmap_info_ogl::forget() {
  if (!m_record.data) return;
  image_bitmap_info::forget();
  if (m_texture) {
    std::lock_guard<std::mutex> lock(g_forgotten_lock);
    g_forgotten.emplace_back(m_texture, m_generation);
  }
  m_texture = 0;
}

// Leaves this bitmap's texture bound, making and filling it first if there is none in the current
// context. Callers rely on the binding, since apply sets the wrap mode straight afterwards.
void bitmap_info_ogl::upload() {
  decode_if_deferred();
  if (m_texture && m_generation == cocos2d::GL::contextGeneration()) {
    cocos2d::GL::bindTexture2D(m_texture);
    return;
  }
  // An old name from a lost context is simply overwritten; it went away with that context.
  GLuint tex = 0;
  glGenTextures(1, &tex);
  m_texture = tex;
  m_generation = cocos2d::GL::contextGeneration();
  cocos2d::GL::bindTexture2D(m_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  if (!m_has_image) return;
  const image::image_base& im = m_image;
  size_t need = static_cast<size_t>(im.m_pitch) * static_cast<size_t>(im.m_height);
  // GL reads whole rows from the buffer, so a row must hold the width and the data must cover
  // every row. A 3x2 RGB image with a pitch of 12 passes: 12 is at least 3 * 3 = 9, and 24 bytes
  // are needed.
  if (im.m_width <= 0 || im.m_height <= 0 || im.m_pitch < im.m_width * im.bytes_per_pixel() ||
      im.m_data.size() < need) {
    log_error("error: bitmap %dx%d has no complete image; nothing uploaded\n", im.m_width, im.m_height);
  } else {
    GLenum format = im.m_type == image::id_image::RGB    ? GL_RGB
                    : im.m_type == image::id_image::RGBA ? GL_RGBA
                                                         : GL_ALPHA;
    // GL rounds the row size up to this alignment, which has to land on the pitch. RGB of width 3
    // has 9 bytes a row: with pitch 12 the alignment is 4 and 9 rounds up to 12, with pitch 9 it
    // is 1.
    glPixelStorei(GL_UNPACK_ALIGNMENT, render_handler_ogles::unpack_alignment(im.m_pitch));
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), im.m_width, im.m_height, 0, format,
                 GL_UNSIGNED_BYTE, im.m_data.data());
    // Back to GL's default, which other uploads may count on.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  }
  // The texture holds the picture now; keep only its size.
  m_width = im.m_width;
  m_height = im.m_height;
  // Dropped even if the check above failed; m_texture is set by then, so the next upload in this
  // context stops at the bind and does not log again.
  m_image = image::image_base();
  m_has_image = false;
}

// Binds a texture that already exists; making one is left to upload.
void bitmap_info_ogl::activate() {
  decode_if_deferred();
  if (m_texture) cocos2d::GL::bindTexture2D(m_texture);
}

// ---- video -----------------------------------------------------------------

video_handler_ogles::~video_handler_ogles() {
  if (m_texture && cocos2d::GL::hasContext()) cocos2d::GL::deleteTexture(m_texture);
}

// Turns one frame into the handler's texture and leaves it bound; the matrix, bounds and colour
// are not used, and nothing is drawn here. The data holds four bytes per pixel, blue first, with
// no padding between rows.
void video_handler_ogles::display(const uint8_t* data, int width, int height, const matrix*, const rect*,
                                  const rgba&) {
  if (!m_texture) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    m_texture = tex;
    cocos2d::GL::bindTexture2D(m_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  cocos2d::GL::bindTexture2D(m_texture);
  // A missing or oversized frame leaves the previous picture in the bound texture.
  if (!data || width <= 0 || height <= 0 || width > image::kMaxSide || height > image::kMaxSide) return;
  // A copy, because keying writes alpha into it and the caller's frame is const.
  std::vector<uint8_t> pixels(data, data + static_cast<size_t>(width) * height * 4);
  if (m_keyed) {
    // The first pixel of the first keyed frame becomes the key colour for all later frames; 255
    // marks it as taken.
    if (m_key_taken != 255) {
      m_key[0] = pixels[0], m_key[1] = pixels[1], m_key[2] = pixels[2];  // blue, green, red
      m_key_taken = 255;
    }
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
      int db = pixels[i] - m_key[0], dg = pixels[i + 1] - m_key[1], dr = pixels[i + 2] - m_key[2];
      // Squared colour distance from the key sets the alpha, replacing the one in the frame. A
      // difference of 32 in all three channels gives 3072 and alpha 63; 64 in all three gives
      // 12288, which is fully opaque.
      int d = dg * dg + db * db + dr * dr;
      pixels[i + 3] = d < 12288 ? static_cast<uint8_t>(d * 255 / 12288) : 255;
    }
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Storage is made anew for each frame, so the size may change from one frame to the next.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
}

// ---- handler ---------------------------------------------------------------

render_handler_ogles::render_handler_ogles() { ready(); }

render_handler* create_render_handler_ogles() { return new render_handler_ogles(); }

// Tells whether drawing is possible, building the programs when needed. The constructor may run
// before there is a GL context, so the draw calls ask again.
bool render_handler_ogles::ready() {
  if (!cocos2d::GL::hasContext()) return false;
  uint32_t generation = cocos2d::GL::contextGeneration();
  // The second test covers the first build, when the generation may equal the initial 0.
  if (generation != g_programs.generation || (!g_programs.solid && !g_programs.failed)) {
    // The old names are forgotten without being deleted, as they belong to the previous context.
    // This also clears failed, giving a new context a fresh try.
    g_programs = programs();
    g_programs.generation = generation;
    g_programs.solid = link(kSolidVertex, kSolidFragment, false);
    g_programs.textured = link(kTexturedVertex, kTexturedFragment, true);
    // A driver that cannot build them gets the log line once and no drawing.
    g_programs.failed = !g_programs.solid || !g_programs.textured;
    // The program it stood for is gone, so the next draw has to select one.
    m_current = program::none;
  }
  return !g_programs.failed;
}

bitmap_info* render_handler_ogles::create_bitmap_empty() { return new bitmap_info_ogl(); }

// One byte per pixel with rows packed, so the pitch is the width. Null data or a bad size yields
// an empty bitmap, not null.
bitmap_info* render_handler_ogles::create_bitmap_alpha(int w, int h, const uint8_t* data) {
  auto* bi = new bitmap_info_ogl();
  if (!data || !image::size_ok(w, h)) return bi;
  image::image_base im;
  im.m_type = image::id_image::ALPHA;
  im.m_width = w;
  im.m_height = h;
  im.m_pitch = w;
  im.m_data.assign(data, data + static_cast<size_t>(w) * h);
  delete bi;
  return new bitmap_info_ogl(im);
}

// A null image gives an empty bitmap, so the caller gets an object either way.
bitmap_info* render_handler_ogles::create_bitmap_rgb(const image::rgb* im) {
  return im ? new bitmap_info_ogl(*im) : new bitmap_info_ogl();
}

bitmap_info* render_handler_ogles::create_bitmap_rgba(const image::rgba* im) {
  return im ? new bitmap_info_ogl(*im) : new bitmap_info_ogl();
}

// Stores the record alone; decoding waits until the bitmap is first uploaded or activated.
bitmap_info* render_handler_ogles::create_bitmap_deferred(const image_bitmap_info::deferred& record) {
  auto* bi = new bitmap_info_ogl();
  bi->set_deferred(record);
  return bi;
}

video_handler* render_handler_ogles::create_video_handler() { return new video_handler_ogles(); }

// Must run before the frame's draw calls. The projection is kept as a pointer, not copied, so the
// caller's 16 floats have to stay alive and in place while the frame is drawn.
void render_handler_ogles::begin_display(const float* projection, int, int, int, int, float, float x0, float x1,
                                         float y0, float y1) {
  m_projection = projection;
  // Other code may have switched programs since the last frame.
  m_current = program::none;
  {
    std::lock_guard<std::mutex> lock(g_forgotten_lock);
    // Entries from an earlier context are dropped without a GL call.
    for (auto [texture, generation] : g_forgotten)
      if (generation == cocos2d::GL::contextGeneration() && cocos2d::GL::hasContext())
        cocos2d::GL::deleteTexture(texture);
    g_forgotten.clear();
  }
  // Level 1 and mode 2 make end_mask count down to 0, which turns the stencil test off and colour
  // writes back on, whatever depth was left.
  if (m_mask_level != 0 || m_mask_mode != 0) {
    // A drawing that ended inside a mask leaves nothing behind.
    m_mask_level = 1;
    m_mask_mode = 2;
    end_mask();
  }
  // Other code may have changed GL's line width, so the first line of one pixel or more sets it
  // again.
  m_last_line_width = 0;
  // The limits may come in descending order, as with a flipped y axis; is_visible needs positive
  // sizes.
  m_frame_width = std::fabs(x1 - x0);
  m_frame_height = std::fabs(y1 - y0);
}

// Adding a layer counts up the pixels that stand at the current count (so
// overlapping triangles count once); taking it away counts them down again.
void render_handler_ogles::begin_mask() {
  // Only the outermost mask clears the stencil; a nested one builds on the counts already there.
  if (m_mask_level == 0) {
    glEnable(GL_STENCIL_TEST);
    glStencilMask(0xFF);
    glClearStencil(0);
    glClear(GL_STENCIL_BUFFER_BIT);
  }
  m_mask_mode = 1;
  // Until end_mask, drawn shapes change the stencil and not the picture.
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  // At level 0 a covered pixel goes from 0 to 1, and a second triangle over it no longer matches
  // 0. At level 1 only pixels already at 1 rise to 2, so nested masks intersect.
  glStencilFunc(GL_EQUAL, m_mask_level, 0xFF);
  glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
}

// Starts removal of the innermost layer: the caller draws the same mask shape again and then calls
// end_mask. Without a mask there is nothing to count down.
void render_handler_ogles::clear_mask() {
  if (m_mask_level == 0) return;
  m_mask_mode = 2;
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glStencilFunc(GL_EQUAL, m_mask_level, 0xFF);
  glStencilOp(GL_KEEP, GL_KEEP, GL_DECR);
}

// Closes either phase. The full order is begin_mask, mask shape, end_mask, masked content,
// clear_mask, mask shape, end_mask.
void render_handler_ogles::end_mask() {
  if (m_mask_mode == 1) m_mask_level++;
  else if (m_mask_mode == 2 && m_mask_level > 0) m_mask_level--;
  m_mask_mode = 0;
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // Content drawn under the mask must leave the counts alone, or the removal pass would miss
  // pixels.
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  if (m_mask_level == 0) {
    glDisable(GL_STENCIL_TEST);
  } else {
    // Content passes only where all the open layers overlap, which is where the count equals the
    // level.
    glStencilFunc(GL_EQUAL, m_mask_level, 0xFF);
  }
}

// Scales colour by alpha to suit the blend of GL_ONE with GL_ONE_MINUS_SRC_ALPHA: red 255 with
// alpha 51 becomes (0.2, 0, 0, 0.2).
void render_handler_ogles::premultiplied(const rgba& c, float out[4]) {
  float a = c.m_a / 255.0f;
  out[0] = c.m_r / 255.0f * a;
  out[1] = c.m_g / 255.0f * a;
  out[2] = c.m_b / 255.0f * a;
  out[3] = a;
}

// GL takes matrices column by column, so the 2x3 matrix is transposed on the way and its
// translation lands in elements 12 and 13.
void render_handler_ogles::mvp_of(const matrix& m, float out[16]) {
  const float a = m.m_[0][0], b = m.m_[0][1], tx = m.m_[0][2];
  const float c = m.m_[1][0], d = m.m_[1][1], ty = m.m_[1][2];
  const float cols[16] = {a, c, 0, 0, b, d, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1};
  for (int i = 0; i < 16; ++i) out[i] = cols[i];
}

// Averages the scale of both axes and converts twips to pixels at 20 to one. A 40 twip line at
// scale 2 gives (2 + 2) * 40 * 0.5 / 20 = 4. Fractions are cut, so thin lines come out as 0.
int render_handler_ogles::line_pixels(const matrix& m, float width_twips) {
  float sx = std::sqrt(m.m_[0][0] * m.m_[0][0] + m.m_[1][0] * m.m_[1][0]);
  float sy = std::sqrt(m.m_[0][1] * m.m_[0][1] + m.m_[1][1] * m.m_[1][1]);
  double px = (std::fabs(sx) + std::fabs(sy)) * width_twips * 0.5 / 20.0;
  if (!(px < 1e6)) return 1000000;  // NaN or absurd widths from a broken matrix
  return static_cast<int>(px);
}

int render_handler_ogles::unpack_alignment(int pitch) {
  if (pitch % 8 == 0) return 8;
  if (pitch % 4 == 0) return 4;
  if (pitch % 2 == 0) return 2;
  return 1;
}

// Limits multipliers to 0 to 1 and offsets to -255 to 255; set_fill_bitmap needs the first range
// to turn multipliers into bytes.
cxform render_handler_ogles::clamped(const cxform& cx) {
  cxform out = cx;
  for (auto& channel : out.m_) {
    channel[0] = std::fmin(1.0f, std::fmax(0.0f, channel[0]));
    channel[1] = std::fmin(255.0f, std::fmax(-255.0f, channel[1]));
    if (std::isnan(channel[0])) channel[0] = 0;
    if (std::isnan(channel[1])) channel[1] = 0;
  }
  return out;
}

void render_handler_ogles::set_fill_none(int side) {
  if (side == 0 || side == 1) m_fill[side].mode = 0;
}

// The colour transform is applied now, so it has to be set before the fill; changing it later
// leaves this fill as it is.
void render_handler_ogles::set_fill_color(int side, rgba color) {
  if (side != 0 && side != 1) return;
  m_fill[side].mode = 1;
  m_fill[side].color = m_cxform.transform(color);
}

// Mode 3 clamps the bitmap at its edges and mode 2 repeats it. The bitmap is held as a plain
// pointer and must outlive the draws that use this fill, while the matrix is copied.
void render_handler_ogles::set_fill_bitmap(int side, bitmap_info* bi, const matrix& m, int wrap, int) {
  if (side != 0 && side != 1) return;
  fill_record& r = m_fill[side];
  r.mode = wrap ? 3 : 2;
  r.bitmap = bi;
  r.bitmap_matrix = m;
  r.bitmap_cxform = clamped(m_cxform);
  auto byte = [](float multiplier) { return static_cast<uint8_t>(multiplier * 255.0f); };
  // The multipliers become the tint that the shader applies to the texels: 0.5 turns into 127.
  r.color = rgba{byte(r.bitmap_cxform.m_[0][0]), byte(r.bitmap_cxform.m_[1][0]), byte(r.bitmap_cxform.m_[2][0]),
                 byte(r.bitmap_cxform.m_[3][0])};
  // The shader has no input for offsets; an offset above 1 in any channel selects additive
  // blending in draw_mesh instead.
  r.additive = false;
  for (const auto& channel : r.bitmap_cxform.m_)
    if (channel[1] > 1) r.additive = true;
}

void render_handler_ogles::set_line_color(rgba color) {
  m_line.mode = 1;
  m_line.color = m_cxform.transform(color);
}

// Compares the bounds as given, without applying m_matrix, against a frame that starts at 0, 0. A
// rectangle that just touches an edge counts as visible.
bool render_handler_ogles::is_visible(const rect& b) {
  return !(b.m_x_min > m_frame_width || b.m_x_max < 0 || b.m_y_max < 0 || b.m_y_min > m_frame_height);
}

// Has to come before the upload calls below: they look up locations by m_current, and glUniform
// writes to the program in use.
void render_handler_ogles::use(program p) {
  m_current = p;
  cocos2d::GL::useProgram(program_id(p == program::textured));
}

void render_handler_ogles::upload_projection() {
  static const float kDefault[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  GLint at = glGetUniformLocation(program_id(m_current == program::textured), "Projection");
  glUniformMatrix4fv(at, 1, GL_FALSE, m_projection ? m_projection : kDefault);
}

void render_handler_ogles::upload_color(const float color[4]) {
  GLint at = glGetUniformLocation(program_id(m_current == program::textured), "u_color");
  glUniform4fv(at, 1, color);
}

void render_handler_ogles::upload_mvp(const matrix& m) {
  float mvp[16];
  mvp_of(m, mvp);
  GLint at = glGetUniformLocation(program_id(m_current == program::textured), "u_MVPMatrix");
  glUniformMatrix4fv(at, 1, GL_FALSE, mvp);
}

// Sets up program, colour and texture for a style. Mode 0 changes nothing, so callers check
// m_current afterwards. A bitmap fill without a bitmap falls back to its tint as a plain colour.
void render_handler_ogles::apply(const fill_record& r) {
  float color[4];
  premultiplied(r.color, color);
  if ((r.mode == 2 || r.mode == 3) && r.bitmap) {
    use(program::textured);
    upload_projection();
    upload_color(color);
    r.bitmap->upload();
    // Set at each use, since fills of both modes may share one texture.
    GLint wrap = r.mode == 3 ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    // Read after upload, which may decode the bitmap and sets its size.
    float w = static_cast<float>(r.bitmap->get_width()), h = static_cast<float>(r.bitmap->get_height());
    if (w <= 0) w = 1;
    if (h <= 0) h = 1;
    const matrix& m = r.bitmap_matrix;
    // The bitmap matrix takes shape coordinates to bitmap pixels, and dividing by the size gives
    // texture coordinates. With a scale of 0.05 and a width of 100, x = 2000 maps to 2000 * 0.05 /
    // 100 = 1, the right edge.
    m_gen_s[0] = m.m_[0][0] / w, m_gen_s[1] = m.m_[0][1] / w, m_gen_s[2] = 0, m_gen_s[3] = m.m_[0][2] / w;
    m_gen_t[0] = m.m_[1][0] / h, m_gen_t[1] = m.m_[1][1] / h, m_gen_t[2] = 0, m_gen_t[3] = m.m_[1][2] / h;
  } else if (r.mode != 0) {
    use(program::solid);
    upload_projection();
    upload_color(color);
  }
}

// Fills triangles with the style of side 0; coords holds an x, y pair for each vertex.
void render_handler_ogles::draw_mesh(unsigned primitive, const float* coords, int vertex_count) {
  if (!coords || vertex_count <= 0 || !ready()) return;
  const fill_record& r = m_fill[0];
  apply(r);
  if (m_current == program::none) return;  // a disabled fill before any other: nothing to draw with
  bool bitmap = (r.mode == 2 || r.mode == 3) && r.bitmap;
  if (m_current == program::textured && !bitmap) return;  // no coordinates of its own to sample with
  // With a buffer bound, GL would read the pointers below as offsets into it and not as client
  // memory.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  upload_mvp(m_matrix);
  glVertexAttribPointer(kPosition, 2, GL_FLOAT, GL_FALSE, 0, coords);
  if (m_current == program::solid) {
    cocos2d::GL::enableVertexAttribs(cocos2d::VERTEX_ATTRIB_FLAG_POSITION);
    glDrawArrays(primitive, 0, vertex_count);
    return;
  }
  // GL reads this array during glDrawArrays, so it has to stay alive until the draw is done.
  std::vector<float> uv(static_cast<size_t>(vertex_count) * 2);
  for (int i = 0; i < vertex_count; ++i) {
    float x = coords[2 * i], y = coords[2 * i + 1];
    uv[2 * i] = m_gen_s[0] * x + m_gen_s[1] * y + m_gen_s[3];
    uv[2 * i + 1] = m_gen_t[0] * x + m_gen_t[1] * y + m_gen_t[3];
  }
  cocos2d::GL::enableVertexAttribs(cocos2d::VERTEX_ATTRIB_FLAG_POSITION | cocos2d::VERTEX_ATTRIB_FLAG_TEX_COORD);
  glVertexAttribPointer(kTexCoord, 2, GL_FLOAT, GL_FALSE, 0, uv.data());
  if (r.additive) {
    // The bitmap adds to what is below; afterwards the node's premultiplied
    // blend is back, in GL and in the engine's cache alike.
    cocos2d::GL::blendFunc(GL_ONE, GL_ONE);
    glDrawArrays(primitive, 0, vertex_count);
    cocos2d::GL::blendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  } else {
    glDrawArrays(primitive, 0, vertex_count);
  }
}

void render_handler_ogles::draw_triangle_strip(const float* coords, int vertex_count) {
  draw_mesh(GL_TRIANGLE_STRIP, coords, vertex_count);
}

void render_handler_ogles::draw_triangles(const float* coords, int vertex_count) {
  draw_mesh(GL_TRIANGLES, coords, vertex_count);
}

// Uses the line style, which is a plain colour, and gives up if another program is still selected.
void render_handler_ogles::draw_line_strip(const float* coords, int vertex_count) {
  if (!coords || vertex_count <= 0 || !ready()) return;
  apply(m_line);
  if (m_current != program::solid) return;
  int width = line_pixels(m_matrix, m_line_width);
  // The width is sent to GL only when it changes, and never below one pixel, so hairlines stay
  // visible.
  if (width != m_last_line_width) {
    m_last_line_width = width;
    glLineWidth(width <= 1 ? 1.0f : static_cast<float>(width));
  }
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  upload_mvp(m_matrix);
  cocos2d::GL::enableVertexAttribs(cocos2d::VERTEX_ATTRIB_FLAG_POSITION);
  glVertexAttribPointer(kPosition, 2, GL_FLOAT, GL_FALSE, 0, coords);
  glDrawArrays(GL_LINE_STRIP, 0, vertex_count);
}

// Draws one bitmap as a quad, independent of the recorded fills; the colour is used as passed,
// without m_cxform.
void render_handler_ogles::draw_bitmap(const matrix& m, bitmap_info* bi, const rect& coords, const rect& uv,
                                       rgba color) {
  if (!bi || !ready()) return;
  use(program::textured);
  upload_projection();
  bi->upload();
  float c[4];
  premultiplied(color, c);
  upload_color(c);
  point p0 = m.transform(point{coords.m_x_min, coords.m_y_min});
  point p1 = m.transform(point{coords.m_x_max, coords.m_y_min});
  point p2 = m.transform(point{coords.m_x_min, coords.m_y_max});
  // The fourth corner completes the parallelogram: p0 (0, 0), p1 (10, 0) and p2 (0, 5) give (10,
  // 5). The order suits a triangle strip, and tex below must follow it.
  const float corners[8] = {p0.m_x, p0.m_y, p1.m_x, p1.m_y, p2.m_x, p2.m_y, p1.m_x + p2.m_x - p0.m_x,
                            p1.m_y + p2.m_y - p0.m_y};
  const float tex[8] = {uv.m_x_min, uv.m_y_min, uv.m_x_max, uv.m_y_min, uv.m_x_min, uv.m_y_max, uv.m_x_max, uv.m_y_max};
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // The corners are already transformed, so m must not be applied a second time.
  upload_mvp(matrix());
  cocos2d::GL::enableVertexAttribs(cocos2d::VERTEX_ATTRIB_FLAG_POSITION | cocos2d::VERTEX_ATTRIB_FLAG_TEX_COORD);
  glVertexAttribPointer(kPosition, 2, GL_FLOAT, GL_FALSE, 0, corners);
  glVertexAttribPointer(kTexCoord, 2, GL_FLOAT, GL_FALSE, 0, tex);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace gameswf
