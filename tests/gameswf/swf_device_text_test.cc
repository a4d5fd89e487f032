// Edit texts and texts whose font has no outlines, drawn with the system's
// fonts (fontconfig choosing one per character, so Chinese draws from a CJK
// face), compared with Cairo painting the same faces' glyphs through its own
// FreeType rasteriser; edit texts with embedded outlines keep their layout
// (alignment, leading, colour, HTML line breaks, word wrap) against the same outlines
// painted by Cairo.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "fontstash.h"
#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

constexpr int kW = 400, kH = 200;

// Pixels that differ between the player's drawing and Cairo's, and Cairo's ink.
struct comparison {
  int off = 0, inked = 0;
};

comparison compare(const raster_handler& raster, const std::function<void(cairo_t*)>& paint) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  paint(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  comparison c;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      color want{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      color got = raster.pixel(x, y);
      c.inked += want.r != 255 || want.g != 255 || want.b != 255;
      c.off += std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b) > 30;
    }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return c;
}

// The installed face fontconfig gives a character, opened by the test itself.
struct system_face {
  FT_Face face = nullptr;
  cairo_font_face_t* cairo = nullptr;
};

class faces {
 public:
  faces() { FT_Init_FreeType(&m_library); }
  ~faces() {
    for (auto& [key, f] : m_faces) {
      cairo_font_face_destroy(f.cairo);
      FT_Done_Face(f.face);
    }
    FT_Done_FreeType(m_library);
  }
  const system_face& of(uint32_t codepoint) {
    std::string path;
    int index = 0;
    EXPECT_TRUE(nvgtext::SystemFontFor(codepoint, &path, &index)) << "no installed font has U+" << std::hex << codepoint;
    std::string key = path + "#" + std::to_string(index);
    auto known = m_faces.find(key);
    if (known != m_faces.end()) return known->second;
    system_face& f = m_faces[key];
    EXPECT_EQ(FT_New_Face(m_library, path.c_str(), index, &f.face), 0) << path;
    f.cairo = cairo_ft_font_face_create_for_ft_face(f.face, FT_LOAD_NO_HINTING);
    return f;
  }
  // A character's advance in ems, and its glyph in its face.
  float advance(uint32_t codepoint) {
    FT_Face face = of(codepoint).face;
    FT_Load_Char(face, codepoint, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
    return static_cast<float>(face->glyph->advance.x) / face->units_per_EM;
  }

 private:
  FT_Library m_library = nullptr;
  std::map<std::string, system_face> m_faces;
};

// Cairo paints each character with its own face at a pen position (pixels);
// `notdef` paints the base face's missing-glyph box instead of the Chinese ones.
void paint_glyphs(cairo_t* cr, faces& f, const std::vector<uint32_t>& text, const std::vector<double>& xs,
                  double baseline, double size, bool notdef = false) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (size_t i = 0; i < text.size(); i++) {
    bool box = notdef && text[i] > 0x2E80;
    const system_face& face = f.of(box ? 'A' : text[i]);
    cairo_set_font_face(cr, face.cairo);
    cairo_set_font_size(cr, size);
    cairo_glyph_t g{box ? 0 : FT_Get_Char_Index(face.face, text[i]), xs[i], baseline};
    cairo_show_glyphs(cr, &g, 1);
  }
}

TEST(SwfDeviceText, SystemFontsDrawEachCharacterChineseFromACjkFace) {
  faces f;
  const std::vector<uint32_t> text = {'A', 'b', 0x6C49, 0x5B57};  // "Ab" and two Chinese characters
  ASSERT_NE(FT_Get_Char_Index(f.of(0x6C49).face, 0x6C49), 0u) << "no installed font has Chinese";
  const int height = 1200, x0 = 400, y0 = 600;  // twips: 60 pixels, at 20,30
  FT_Face base = f.of('A').face;
  double ascent = static_cast<double>(base->ascender) / base->units_per_EM * height;

  struct movie_case {
    const char* name;
    bool device_font, use_outlines, static_text;
  };
  const movie_case cases[] = {
      {"edit text, font without outlines", true, true, false},
      {"edit text, outlines off", false, false, false},
      {"static text, font without outlines", true, false, true},
  };
  for (const movie_case& mc : cases) {
    SCOPED_TRACE(mc.name);
    std::vector<bytes> glyphs;
    for (size_t i = 0; i < text.size(); i++) {
      if (mc.device_font) {
        glyphs.push_back(empty_glyph());
      } else {
        shape_builder s;
        int fill = s.add_fill({0, {0, 0, 0}});
        shape_builder::path p;
        p.fill1 = fill;
        p.edges = {{true, false, 0, -1024}, {false, false, 512, -1024}, {false, false, 512, 0}, {false, false, 0, -1024}};
        s.paths.push_back(p);
        glyphs.push_back(s.glyph());
      }
    }
    std::vector<uint16_t> codes(text.begin(), text.end());
    // Pen positions in twips: a static text carries its advances, an edit text takes the face's.
    std::vector<double> xs;
    text_run run{1, {0, 0, 0}, x0, y0 + height, height, {}};
    double x = mc.static_text ? x0 : x0 + 40;
    for (size_t i = 0; i < text.size(); i++) {
      xs.push_back(x / 20);
      int advance = static_cast<int>(std::lround(f.advance(text[i]) * height));
      run.glyphs.push_back({static_cast<int>(i), mc.static_text ? advance : 0});
      x += mc.static_text ? advance : f.advance(text[i]) * height;
    }
    double baseline = mc.static_text ? (y0 + height) / 20.0 : (y0 + 40 + ascent) / 20;
    edit_text e;
    e.id = 2;
    e.x0 = x0;
    e.y0 = y0;
    e.x1 = kW * 20 - 200;
    e.y1 = kH * 20 - 200;
    e.height = height;
    e.use_outlines = mc.use_outlines;
    e.text = "Ab\xE6\xB1\x89\xE5\xAD\x97";
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({define_font2_coded(1, "_sans", glyphs, codes),
                                  mc.static_text ? define_text(11, 2, 0, 0, kW * 20, kH * 20, {run}) : define_edit_text(e),
                                  place_object2(place(2)), show_frame(), end_tag()},
                                 kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();

    comparison same = compare(*raster, [&](cairo_t* cr) { paint_glyphs(cr, f, text, xs, baseline, height / 20.0); });
    EXPECT_GT(same.inked, 2000);
    // Only pixels on the outlines' edges may fall the other way.
    EXPECT_LT(same.off, same.inked / 10) << same.off << " of " << same.inked << " inked pixels differ";
    comparison boxes =
        compare(*raster, [&](cairo_t* cr) { paint_glyphs(cr, f, text, xs, baseline, height / 20.0, true); });
    EXPECT_GT(boxes.off, same.off * 2 + 500) << "the Chinese characters look like missing-glyph boxes";
    gameswf::set_render_handler(nullptr);
  }
}

// Edit texts with embedded outlines: lines at the text's breaks (plain, or
// paragraphs and <br> in HTML, or wrapped at a space), aligned in the bounds' room, the next baseline
// a line height plus the leading lower, in the text's colour.
TEST(SwfDeviceText, EditTextWithOutlinesKeepsAlignmentLeadingAndColour) {
  using outline = std::vector<std::pair<int, int>>;
  const outline square = {{0, -1024}, {900, -1024}, {900, 0}, {0, 0}};
  const outline triangle = {{0, 0}, {900, 0}, {0, -1024}};
  auto glyph = [](const outline& o) {
    shape_builder s;
    int fill = s.add_fill({0, {0, 0, 0}});
    shape_builder::path p;
    p.fill1 = fill;
    p.edges.push_back({true, false, o[0].first, o[0].second});
    for (size_t i = 1; i <= o.size(); i++) p.edges.push_back({false, false, o[i % o.size()].first, o[i % o.size()].second});
    s.paths.push_back(p);
    return s.glyph();
  };
  const int advance = 1024, ascent = 1024, descent = 256;  // glyph units
  const int height = 800, leading = 200;                   // twips
  struct layout_case {
    const char* name;
    int align;
    bool html;
    const char* text;
    bool wrap = false;
    int x1 = 7600;
  };
  const layout_case cases[] = {
      {"left", 0, false, "AB\nBA"},
      {"right", 1, false, "AB\rBA"},
      {"centre", 2, false, "AB\r\nBA"},
      {"HTML paragraphs", 0, true, "<p align=\"left\">AB</p><p>BA</p>"},
      {"HTML line break", 2, true, "AB<br/>BA"},
      // Room for two and a half glyphs: the second word goes to the next line whole.
      {"word wrap", 0, false, "AB BA", true, 200 + 80 + 2000},
  };
  const int x0 = 200, y0 = 300, y1 = 3800;
  for (const layout_case& lc : cases) {
    SCOPED_TRACE(lc.name);
    edit_text e;
    e.id = 2;
    e.x0 = x0;
    e.y0 = y0;
    e.x1 = lc.x1;
    e.y1 = y1;
    e.height = height;
    e.c = {200, 0, 0};
    e.word_wrap = lc.wrap;
    e.align = lc.align;
    e.leading = leading;
    e.use_outlines = true;
    e.html = lc.html;
    e.text = lc.text;
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({define_font2_coded(1, "shapes", {glyph(square), glyph(triangle)}, {'A', 'B'},
                                                     {advance, advance}, ascent, descent),
                                  define_edit_text(e), place_object2(place(2)), show_frame(), end_tag()},
                                 kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();

    double scale = height / 1024.0, width = 2 * advance * scale, room = lc.x1 - x0 - 80;
    double x = x0 + 40 + (lc.align == 1 ? room - width : lc.align == 2 ? (room - width) / 2 : 0);
    comparison c = compare(*raster, [&](cairo_t* cr) {
      cairo_set_source_rgb(cr, 200 / 255.0, 0, 0);
      double baseline = y0 + 40 + ascent * scale;
      for (const outline* line : {&square, &triangle}) {
        for (int k = 0; k < 2; k++) {
          const outline& o = k == 0 ? *line : (line == &square ? triangle : square);
          for (size_t i = 0; i < o.size(); i++) {
            double px = (x + k * advance * scale + o[i].first * scale) / 20, py = (baseline + o[i].second * scale) / 20;
            if (i == 0) cairo_move_to(cr, px, py);
            else cairo_line_to(cr, px, py);
          }
          cairo_close_path(cr);
          cairo_fill(cr);
        }
        baseline += (ascent + descent) * scale + leading;
      }
    });
    EXPECT_GT(c.inked, 1500);
    EXPECT_LT(c.off, c.inked / 20) << c.off << " of " << c.inked << " inked pixels differ";
    gameswf::set_render_handler(nullptr);
  }
}

}  // namespace
}  // namespace swftest
