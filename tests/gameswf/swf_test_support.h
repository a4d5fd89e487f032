// Sinks the player draws and plays into during tests: a software rasteriser
// behind the render handler interface (pixels at the movie's own size, one
// pixel per 20 twips) and a sound handler that keeps what it is given.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gameswf/gameswf.h"
#include "gameswf/swf_writer.h"

namespace swftest {

class raster_handler : public gameswf::render_handler {
 public:
  raster_handler(int w, int h, color background = {255, 255, 255});
  color pixel(int x, int y) const;
  void clear();
  int triangle_calls = 0, line_calls = 0, bitmap_fills = 0;
  std::vector<int> wraps;

  gameswf::bitmap_info* create_bitmap_empty() override { return new gameswf::image_bitmap_info(); }
  gameswf::bitmap_info* create_bitmap_alpha(int, int, const uint8_t*) override { return new gameswf::image_bitmap_info(); }
  gameswf::bitmap_info* create_bitmap_rgb(const gameswf::image::rgb* im) override { return new gameswf::image_bitmap_info(*im); }
  gameswf::bitmap_info* create_bitmap_rgba(const gameswf::image::rgba* im) override { return new gameswf::image_bitmap_info(*im); }
  gameswf::bitmap_info* create_bitmap_deferred(const gameswf::image_bitmap_info::deferred& d) override;
  gameswf::video_handler* create_video_handler() override { return nullptr; }
  void begin_display(const float*, int, int, int, int, float, float, float, float, float) override {}
  void end_display() override {}
  void set_matrix(const gameswf::matrix& m) override { m_matrix = m; }
  void set_color_transform(const gameswf::cxform& cx) override { m_cxform = cx; }
  void draw_triangle_strip(const float* coords, int count) override;
  void draw_triangles(const float* coords, int count) override;
  void draw_line_strip(const float* coords, int count) override;
  void set_fill_none(int) override { m_fill_kind = 0; }
  void set_fill_color(int, gameswf::rgba c) override;
  void set_fill_bitmap(int, gameswf::bitmap_info* bi, const gameswf::matrix& m, int wrap, int) override;
  void set_line_none() override {}
  void set_line_color(gameswf::rgba c) override {
    gameswf::rgba t = m_cxform.transform(c);
    m_line = {t.m_r, t.m_g, t.m_b, t.m_a};
  }
  void set_line_width(float) override {}
  void draw_bitmap(const gameswf::matrix&, gameswf::bitmap_info*, const gameswf::rect&, const gameswf::rect&,
                   gameswf::rgba) override {}
  void set_antialias(bool) override {}
  // Masks as a stencil of layer counts per pixel.
  void begin_mask() override { m_mask_mode = 1; }
  void end_mask() override;
  void clear_mask() override { m_mask_mode = 2; }
  void set_cursor(int) override {}
  bool is_visible(const gameswf::rect&) override { return true; }
  void open() override {}

 private:
  void fill_triangle(const float* a, const float* b, const float* c);
  void blend(int x, int y, color c);
  int m_w, m_h;
  color m_background;
  std::vector<color> m_pixels;
  gameswf::matrix m_matrix;
  gameswf::cxform m_cxform;
  int m_fill_kind = 0;  // 0 none, 1 colour, 2 bitmap
  color m_fill{};
  color m_line{};
  gameswf::bitmap_info* m_bitmap = nullptr;
  gameswf::matrix m_bitmap_matrix;
  bool m_clamp = false;
  std::vector<uint8_t> m_stencil;
  int m_mask_level = 0;
  int m_mask_mode = 0;  // 0 drawing, 1 adding a layer, 2 taking one away
};

struct sound_record {
  std::vector<uint8_t> data;
  int format = 0, rate = 0;
  bool stereo = false;
  std::vector<std::pair<int, int>> blocks;  // frame, size
  std::vector<int> advanced_frames;
  int plays = 0, stops = 0, last_loops = -1;
  bool paused = false;
  int volume = 100;
};

class recording_sound_handler : public gameswf::sound_handler {
 public:
  std::map<int, sound_record> sounds;
  int next = 0;
  int create_sound(const void* data, int bytes, int, format_type format, int rate, bool stereo) override;
  int load_sound(const char*) override { return -1; }
  void append_sound(int h, const void* data, int bytes, int frame) override;
  void play_sound(gameswf::as_object*, int h, int loops) override;
  void advance_stream(int h, int frame) override;
  void set_volume(int h, int v) override { if (sounds.count(h)) sounds[h].volume = v; }
  void set_max_volume(int) override {}
  void stop_sound(int h) override { if (sounds.count(h)) sounds[h].stops++; }
  void stop_all_sounds() override { for (auto& s : sounds) s.second.stops++; }
  void delete_sound(int h) override { sounds.erase(h); }
  void attach_aux_streamer(void*, gameswf::as_object*) override {}
  void detach_aux_streamer(gameswf::as_object*) override {}
  void convert_samples(int16_t** out, int* size, void*, int, int, int, bool) override { *out = nullptr; *size = 0; }
  bool is_open() override { return true; }
  void pause(int h, bool p) override { if (sounds.count(h)) sounds[h].paused = p; }
  int get_volume(int h) override { return sounds.count(h) ? sounds[h].volume : 0; }
};

// Collects the player's log lines, trace output and fscommands while it lives.
class player_log {
 public:
  player_log();
  ~player_log();
  bool has(const std::string& text) const;
  std::string all() const;
  std::vector<std::string> traces;
  std::vector<std::pair<std::string, std::string>> fscommands;
  std::vector<std::string> lines;
};

// Compares a drawing with the exact outline of a shape's path (its quadratic
// curves, not flattened) mapped to pixels as x * scale + ox, y * scale + oy from
// twips: every pixel of the w x h picture whose centre lies more than `margin`
// pixels across and along from the outline must be drawn inside or outside as
// the outline says.
struct outline_check {
  int judged = 0, wrong = 0;
  std::string first_wrong;
};
outline_check check_outline(const shape_builder::path& p, double scale, double ox, double oy, int w, int h,
                            double margin, const std::function<bool(int, int)>& drawn_inside,
                            const std::function<bool(int, int)>& drawn_outside);

// Loads a movie from bytes the way the node does (through the file opener) from a
// temporary file; the root, or null.
gameswf::gc_ptr<gameswf::root> load_movie(const bytes& swf, std::shared_ptr<gameswf::player>* player_out = nullptr);
std::string temp_dir();

}  // namespace swftest
