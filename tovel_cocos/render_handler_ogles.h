// The SWF player's drawing on the engine's GL context: two small programs
// (solid colour, textured), premultiplied colours, bitmap fills by texture
// coordinates computed per draw, textures made on a bitmap's first use.
// Program and texture binding and the blend function go through the engine's
// GL state cache. Main thread only, inside the engine's draw pass.
#pragma once

#include <cstdint>

#include "gameswf/gameswf.h"

namespace gameswf {

// A bitmap that keeps its image (or its deferred record) until the first
// upload, then only its texture.
class bitmap_info_ogl : public image_bitmap_info {
 public:
  bitmap_info_ogl() = default;
  explicit bitmap_info_ogl(const image::image_base& im) : image_bitmap_info(im) {}
  ~bitmap_info_ogl() override;
  void upload() override;
  void activate() override;
  // Any thread: the texture is deleted at the start of the next drawing.
  void forget() override;
  uint32_t texture() const { return m_texture; }

 private:
  uint32_t m_texture = 0;
  uint32_t m_generation = 0;  // GL context the texture belongs to
};

class video_handler_ogles : public video_handler {
 public:
  ~video_handler_ogles() override;
  void display(const uint8_t* data, int width, int height, const matrix* m, const rect* bounds,
               const rgba& color) override;
  bool m_keyed = false;  // set by the player

 private:
  uint32_t m_texture = 0;
  uint8_t m_key[3] = {0, 0, 0};
  uint8_t m_key_taken = 0;
};

class render_handler_ogles : public render_handler {
 public:
  render_handler_ogles();
  ~render_handler_ogles() override = default;

  bitmap_info* create_bitmap_empty() override;
  bitmap_info* create_bitmap_alpha(int w, int h, const uint8_t* data) override;
  bitmap_info* create_bitmap_rgb(const image::rgb* im) override;
  bitmap_info* create_bitmap_rgba(const image::rgba* im) override;
  bitmap_info* create_bitmap_deferred(const image_bitmap_info::deferred& record) override;
  video_handler* create_video_handler() override;
  void begin_display(const float* projection, int vx, int vy, int vw, int vh, float vscale, float x0, float x1,
                     float y0, float y1) override;
  void end_display() override {}
  void set_matrix(const matrix& m) override { m_matrix = m; }
  void set_color_transform(const cxform& cx) override { m_cxform = cx; }
  void draw_triangle_strip(const float* coords, int vertex_count) override;
  void draw_triangles(const float* coords, int vertex_count) override;
  void draw_line_strip(const float* coords, int vertex_count) override;
  void set_fill_none(int side) override;
  void set_fill_color(int side, rgba color) override;
  void set_fill_bitmap(int side, bitmap_info* bi, const matrix& m, int wrap, int blend_mode) override;
  void set_line_none() override { m_line.mode = 0; }
  void set_line_color(rgba color) override;
  void set_line_width(float width) override { m_line_width = width; }
  void draw_bitmap(const matrix& m, bitmap_info* bi, const rect& coords, const rect& uv, rgba color) override;
  void set_antialias(bool on) override { m_antialias = on; }
  // Mask layers live in the stencil buffer as a count per pixel.
  void begin_mask() override;
  void end_mask() override;
  void clear_mask() override;
  void set_cursor(int) override {}
  bool is_visible(const rect& bound) override;
  void open() override {}

  // Pixel width handed to glLineWidth last (0 after begin_display).
  int last_line_width() const { return m_last_line_width; }

  // What a style record holds; mode 0 none, 1 colour, 2 repeated bitmap, 3 clipped bitmap.
  struct fill_record {
    int mode = 0;
    rgba color;
    bitmap_info* bitmap = nullptr;
    matrix bitmap_matrix;
    cxform bitmap_cxform;
    bool additive = false;
  };

  // The uniform values the handler uploads.
  static void premultiplied(const rgba& c, float out[4]);
  static void mvp_of(const matrix& m, float out[16]);
  // Line width in pixels for a width in twips under a matrix.
  static int line_pixels(const matrix& m, float width_twips);
  // Unpack alignment for rows of this many bytes.
  static int unpack_alignment(int pitch);
  // A colour transform whose multipliers sit in [0, 1] and adds in [-255, 255].
  static cxform clamped(const cxform& cx);

 private:
  enum class program { none, solid, textured };
  bool ready();
  void use(program p);
  void upload_projection();
  void upload_color(const float color[4]);
  void upload_mvp(const matrix& m);
  // Selects the program of the record and sets its uniforms and texture.
  void apply(const fill_record& r);
  void draw_mesh(unsigned primitive, const float* coords, int vertex_count);

  matrix m_matrix;
  cxform m_cxform;
  fill_record m_fill[2];
  fill_record m_line;
  float m_line_width = 0;
  int m_last_line_width = 0;
  bool m_antialias = false;
  int m_mask_level = 0;  // layers open
  int m_mask_mode = 0;   // 0 drawing, 1 adding a layer, 2 taking one away
  const float* m_projection = nullptr;
  float m_frame_width = 0, m_frame_height = 0;
  program m_current = program::none;
  float m_gen_s[4] = {0, 0, 0, 0}, m_gen_t[4] = {0, 0, 0, 0};
};

render_handler* create_render_handler_ogles();

}  // namespace gameswf
