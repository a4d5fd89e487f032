// Gradient fills drawn with every stop, their spread mode and their matrix:
// each movie from the tests' writer is drawn by the player into the software
// rasteriser and compared with Cairo's rendering of the same gradient.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

constexpr int kSize = 200;  // pixels a side

struct gradient_case {
  const char* name;
  int kind;  // 0x10 linear, 0x12 radial, 0x13 focal
  int spread;
  double focal;
  double scale, angle;  // the gradient square's side in pixels over 32768, its rotation
  std::vector<std::pair<int, color>> stops;
};

shape_builder::fill fill_of(const gradient_case& g) {
  shape_builder::fill f;
  f.kind = g.kind;
  double s = g.scale * 20 / 32768.0;
  f.gradient_sx = s * std::cos(g.angle);
  f.gradient_sy = s * std::cos(g.angle);
  f.gradient_r0 = s * std::sin(g.angle);
  f.gradient_r1 = -s * std::sin(g.angle);
  f.bitmap_tx = kSize * 20 / 2;
  f.bitmap_ty = kSize * 20 / 2;
  f.stops = g.stops;
  f.spread = g.spread;
  f.focal = g.focal;
  return f;
}

// The same gradient painted by Cairo over the whole picture (RGB per pixel).
std::vector<color> cairo_paint(const gradient_case& g) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  // In units of half the gradient square (Cairo's fixed point has no room for twips squared).
  cairo_pattern_t* p = g.kind == 0x10 ? cairo_pattern_create_linear(-1, 0, 1, 0)
                                      : cairo_pattern_create_radial(g.focal, 0, 0, 0, 0, 1);
  for (const auto& [ratio, c] : g.stops)
    cairo_pattern_add_color_stop_rgba(p, ratio / 255.0, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_pattern_set_extend(p, g.spread == 1 ? CAIRO_EXTEND_REFLECT : g.spread == 2 ? CAIRO_EXTEND_REPEAT
                                                                                   : CAIRO_EXTEND_PAD);
  // Gradient space to pixels as the movie's matrix says, then the other way for Cairo.
  double s = g.scale / 2;
  cairo_matrix_t m;
  cairo_matrix_init(&m, s * std::cos(g.angle), s * std::sin(g.angle), -s * std::sin(g.angle), s * std::cos(g.angle),
                    kSize / 2.0, kSize / 2.0);
  cairo_matrix_invert(&m);
  cairo_pattern_set_matrix(p, &m);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_surface_flush(surface);
  std::vector<color> out;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kSize; y++)
    for (int x = 0; x < kSize; x++) {
      uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      out.push_back({static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255});
    }
  cairo_pattern_destroy(p);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return out;
}

class SwfGradient : public ::testing::Test {
 protected:
  void SetUp() override {
    raster = new raster_handler(kSize, kSize);
    gameswf::set_render_handler(raster);
  }
  void TearDown() override { gameswf::set_render_handler(nullptr); }
  // The movie's one frame: a square over the whole picture with this fill.
  void draw(const shape_builder::fill& f, int tag_type = 32) {
    shape_builder s;
    s.rect(s.add_fill(f), 0, 0, kSize * 20, kSize * 20);
    auto root = load_movie(movie({s.define(tag_type, 1), place_object2(place(1)), show_frame(), end_tag()}, kSize,
                                 kSize));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
  }
  raster_handler* raster;
  player_log log;
};

TEST_F(SwfGradient, EveryKindAndSpreadDrawsAsCairoDoes) {
  const color red{255, 0, 0}, green{0, 200, 0}, blue{0, 0, 255}, white{255, 255, 255}, black{0, 0, 0};
  const gradient_case cases[] = {
      {"linear pad, three stops, turned", 0x10, 0, 0, 120, 0.5, {{0, red}, {128, green}, {255, blue}}},
      {"linear reflect", 0x10, 1, 0, 60, 0, {{0, black}, {255, white}}},
      {"linear repeat", 0x10, 2, 0, 70, -0.3, {{0, red}, {120, white}, {255, blue}}},
      {"linear pad, stops inside", 0x10, 0, 0, 70, 0.2, {{40, red}, {120, white}, {200, blue}}},
      {"radial pad, four stops", 0x12, 0, 0, 150, 0, {{0, white}, {80, red}, {160, green}, {255, blue}}},
      {"radial reflect", 0x12, 1, 0, 80, 0, {{0, blue}, {255, white}}},
      {"radial repeat", 0x12, 2, 0, 90, 0, {{0, green}, {128, black}, {255, red}}},
      {"focal pad", 0x13, 0, 0.6, 160, 0, {{0, white}, {255, blue}}},
      {"focal turned, left of centre", 0x13, 0, -0.5, 160, 1.0, {{0, red}, {128, white}, {255, black}}},
  };
  for (const gradient_case& g : cases) {
    SCOPED_TRACE(g.name);
    for (int tag_type : {2, 32}) {
      SCOPED_TRACE(tag_type);
      draw(fill_of(g), tag_type);
      std::vector<color> want = cairo_paint(g);
      // Nearly every pixel within a few steps of Cairo's; a repeat's hard edges may fall a
      // pixel apart.
      int off = 0;
      for (int y = 0; y < kSize; y++)
        for (int x = 0; x < kSize; x++) {
          color a = raster->pixel(x, y), b = want[static_cast<size_t>(y) * kSize + x];
          int worst = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
          off += worst > 12;
        }
      EXPECT_LT(off, kSize * kSize / 50) << off << " pixels differ";
    }
  }
  EXPECT_FALSE(log.has("error")) << log.all();
}

// Linear-light interpolation: halfway between black and white is 188 (the
// light's middle), where ordinary interpolation gives 128.
TEST_F(SwfGradient, LinearLightInterpolationMixesLight) {
  for (auto [interpolation, want] : {std::pair{0, 128}, std::pair{1, 188}}) {
    SCOPED_TRACE(interpolation);
    gradient_case g{"", 0x10, 0, 0, 200, 0, {{0, {0, 0, 0}}, {255, {255, 255, 255}}}};
    shape_builder::fill f = fill_of(g);
    f.interpolation = interpolation;
    draw(f);
    color mid = raster->pixel(kSize / 2, 10);
    EXPECT_NEAR(mid.r, want, 4);
    EXPECT_EQ(mid.r, mid.g);
    EXPECT_LT(raster->pixel(kSize / 4, 10).r, mid.r);
    EXPECT_GT(raster->pixel(kSize * 3 / 4, 10).r, mid.r);
  }
}

}  // namespace
}  // namespace swftest
