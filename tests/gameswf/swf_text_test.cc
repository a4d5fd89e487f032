// Static texts with embedded glyph outlines (DefineFont2 and DefineFont3, the
// second at 20 units a twip) written by the tests' writer: each glyph drawn at its
// run's position, height and colour, moved on by its advance, compared with the
// same outlines painted by Cairo.
#include <cairo.h>
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

constexpr int kW = 300, kH = 160;

// A glyph as a polygon in em units (1024 a side, y up from the baseline negative).
using outline = std::vector<std::pair<int, int>>;

bytes glyph_of(const outline& points, int units) {
  shape_builder s;
  int f = s.add_fill({0, {0, 0, 0}});
  shape_builder::path p;
  p.fill1 = f;
  p.edges.push_back({true, false, points[0].first * units, points[0].second * units});
  for (size_t i = 1; i <= points.size(); i++) {
    auto [x, y] = points[i % points.size()];
    p.edges.push_back({false, false, x * units, y * units});
  }
  s.paths.push_back(p);
  return s.glyph();
}

TEST(SwfText, GlyphRunsDrawAtTheirPlaceHeightAndColour) {
  const outline square = {{0, -1024}, {1024, -1024}, {1024, 0}, {0, 0}};
  const outline triangle = {{0, 0}, {1024, 0}, {0, -1024}};
  text_run red_run{1, {255, 0, 0}, 400, 1400, 1000, {{0, 1200}, {1, 1200}, {0, 1200}}};
  text_run blue_run{2, {0, 0, 255}, 600, 2800, 600, {{1, 700}, {1, 700}}};
  for (int tag_type : {11, 33}) {
    SCOPED_TRACE(tag_type);
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({define_font2(1, {glyph_of(square, 1), glyph_of(triangle, 1)}),
                                  define_font2(2, {glyph_of(square, 20), glyph_of(triangle, 20)}, true),
                                  define_text(tag_type, 3, 0, 0, kW * 20, kH * 20, {red_run, blue_run}),
                                  place_object2(place(3)), show_frame(), end_tag()},
                                 kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const text_run* run : {&red_run, &blue_run}) {
      cairo_set_source_rgb(cr, run->c.r / 255.0, run->c.g / 255.0, run->c.b / 255.0);
      double x = run->x;
      for (auto [index, advance] : run->glyphs) {
        const outline& o = index == 0 ? square : triangle;
        double scale = run->height / 1024.0;
        for (size_t i = 0; i < o.size(); i++) {
          double px = (x + o[i].first * scale) / 20, py = (run->y + o[i].second * scale) / 20;
          if (i == 0) cairo_move_to(cr, px, py);
          else cairo_line_to(cr, px, py);
        }
        cairo_close_path(cr);
        cairo_fill(cr);
        x += advance;
      }
    }
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    int off = 0, inked = 0;
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) {
        uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        color want{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        color got = raster->pixel(x, y);
        inked += want.r != 255 || want.g != 255 || want.b != 255;
        off += std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b) > 30;
      }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    EXPECT_GT(inked, 4000);
    // Only pixels on the outlines' edges may fall the other way.
    EXPECT_LT(off, inked / 20) << off << " of " << inked << " inked pixels differ";
    EXPECT_EQ(raster->pixel(45, 45).r, 255);  // inside the first red square
    EXPECT_EQ(raster->pixel(45, 45).g, 0);
    gameswf::set_render_handler(nullptr);
  }
}

}  // namespace
}  // namespace swftest
