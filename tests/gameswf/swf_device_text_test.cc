// Edit texts and texts whose font has no outlines, drawn with the system's
// fonts (fontconfig choosing one per character, so Chinese draws from a CJK
// face; the font's name choosing the family, as the fc-match program resolves
// it), compared with Cairo painting the same faces' glyphs through its own
// FreeType rasteriser; edit texts with embedded outlines keep their layout
// (alignment, leading, colour, HTML line breaks, word wrap, margins and indent,
// the cut at their bounds, sizing to their text, border and background, text
// from script variables) against the same outlines painted by Cairo.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
  // The face in a file, as the fc-match program names it.
  const system_face& file(const std::string& path, int index) {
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

// The file and face index the fc-match program gives a pattern.
std::pair<std::string, int> fc_match(const std::string& pattern) {
  std::string command = "fc-match -f '%{file}\\n%{index}\\n' '" + pattern + "'";
  FILE* out = popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr) << command;
  if (!out) return {};
  char line[4096];
  std::string file, index;
  if (fgets(line, sizeof line, out)) file = line;
  if (fgets(line, sizeof line, out)) index = line;
  pclose(out);
  if (!file.empty() && file.back() == '\n') file.pop_back();
  EXPECT_FALSE(file.empty()) << command;
  return {file, index.empty() ? 0 : std::atoi(index.c_str())};
}

// A device font's name picks its family: the generic names the generic
// families, other names what fontconfig makes of them (an unknown one sans),
// its bold and italic flags the style; a character the family lacks comes
// from a face that has it.
TEST(SwfDeviceText, DeviceFontNamesDrawWithTheFamilyTheyName) {
  faces f;
  struct name_case {
    const char* name;
    bool bold, italic;
    const char* latin;  // fc-match's pattern for the expected face
  };
  const name_case cases[] = {
      {"_sans", false, false, "sans-serif"},
      {"_serif", false, false, "serif"},
      {"_typewriter", false, false, "monospace"},
      {"_sans", true, false, "sans-serif:bold"},
      {"_serif", false, true, "serif:italic"},
      {"DejaVu Sans Mono", false, false, "DejaVu Sans Mono"},
      {"Times New Roman", false, false, "Times New Roman"},
      {"No Such Face", false, false, "sans-serif"},
      {"\xE5\xAE\x8B\xE4\xBD\x93", false, false, "sans-serif"},  // SimSun's Chinese name, not installed here
  };
  const std::vector<uint32_t> text = {'R', 'a', 'g', 'i', 0x6C49};
  const int height = 1600, x0 = 400, y0 = 400;
  auto [sans_file, sans_index] = fc_match("sans-serif");
  for (const name_case& nc : cases) {
    SCOPED_TRACE(nc.name);
    std::string style = std::string(nc.bold ? ":bold" : "") + (nc.italic ? ":italic" : "");
    auto [latin_file, latin_index] = fc_match(nc.latin);
    auto [cjk_file, cjk_index] = fc_match(std::string(nc.latin) + ":charset=6c49");
    // Cairo's painting of the text with the faces of one family.
    auto painting = [&](const std::string& latin, int li, const std::string& cjk, int ci) {
      const system_face& base = f.file(latin, li);
      const system_face& chinese = f.file(cjk, ci);
      double ascent = static_cast<double>(base.face->ascender) / base.face->units_per_EM * height;
      return [&, ascent](cairo_t* cr) {
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
        cairo_set_source_rgb(cr, 0, 0, 0);
        double x = x0 + 40;
        for (uint32_t c : text) {
          const system_face& face = c > 0x2E80 ? chinese : base;
          cairo_set_font_face(cr, face.cairo);
          cairo_set_font_size(cr, height / 20.0);
          FT_UInt glyph = FT_Get_Char_Index(face.face, c);
          cairo_glyph_t g{glyph, x / 20, (y0 + 40 + ascent) / 20};
          cairo_show_glyphs(cr, &g, 1);
          FT_Load_Glyph(face.face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
          x += static_cast<double>(face.face->glyph->advance.x) / face.face->units_per_EM * height;
        }
      };
    };
    edit_text e;
    e.id = 2;
    e.x0 = x0;
    e.y0 = y0;
    e.x1 = kW * 20 - 200;
    e.y1 = kH * 20 - 200;
    e.height = height;
    e.text = "Ragi\xE6\xB1\x89";
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({define_device_font(1, nc.name, nc.bold, nc.italic), define_edit_text(e),
                                  place_object2(place(2)), show_frame(), end_tag()},
                                 kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();

    comparison same = compare(*raster, painting(latin_file, latin_index, cjk_file, cjk_index));
    EXPECT_GT(same.inked, 1500);
    EXPECT_LT(same.off, same.inked / 10) << same.off << " of " << same.inked << " inked pixels differ";
    if (latin_file != sans_file || latin_index != sans_index) {
      auto [sans_cjk, sans_cjk_index] = fc_match("sans-serif:charset=6c49");
      comparison sans = compare(*raster, painting(sans_file, sans_index, sans_cjk, sans_cjk_index));
      EXPECT_GT(sans.off, same.off * 2 + 300) << "drawn with the sans face";
    }
    gameswf::set_render_handler(nullptr);
  }
}

// A font of squares ('A', '7') and an empty space, 1024 units an em, for edit
// texts whose layout the test knows to the twip: at a height of 800 twips a
// glyph is 703 twips wide and 800 high, moves the pen 800 and a line is 1000 high.
bytes square_font() {
  shape_builder s;
  int fill = s.add_fill({0, {0, 0, 0}});
  shape_builder::path p;
  p.fill1 = fill;
  p.edges = {{true, false, 0, -1024}, {false, false, 900, -1024}, {false, false, 900, 0}, {false, false, 0, 0},
             {false, false, 0, -1024}};
  s.paths.push_back(p);
  bytes square = s.glyph();
  return define_font2_coded(1, "squares", {square, square, empty_glyph()}, {'A', '7', ' '}, {1024, 1024, 1024}, 1024,
                            256);
}
constexpr double kSquareWidth = 900 * 800 / 1024.0;

bytes stage_shape(int id, color c) {
  shape_builder s;
  s.rect(s.add_fill({0, c}), 0, 0, kW * 20, kH * 20);
  return s.define(32, id);
}

// Cairo's picture of a field over a red stage: its box (white in a black
// hairline when it has a border) and squares at pen positions on baselines
// (twips), cut at the box.
void paint_field(cairo_t* cr, double x0, double y0, double x1, double y1, bool border,
                 const std::vector<std::pair<double, double>>& squares, color c) {
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  if (border) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x0 / 20, y0 / 20, (x1 - x0) / 20, (y1 - y0) / 20);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x0 / 20 + 0.5, y0 / 20 + 0.5, (x1 - x0) / 20, (y1 - y0) / 20);
    cairo_stroke(cr);
  }
  cairo_rectangle(cr, x0 / 20, y0 / 20, (x1 - x0) / 20, (y1 - y0) / 20);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
  for (auto [x, baseline] : squares) cairo_rectangle(cr, x / 20, (baseline - 800) / 20, kSquareWidth / 20, 800.0 / 20);
  cairo_fill(cr);
  cairo_reset_clip(cr);
}

TEST(SwfDeviceText, EditTextFieldsCutSizeAndFrameTheirText) {
  struct field_case {
    const char* name;
    edit_text e;
    // The box drawn (it differs from the bounds when the field sizes itself)
    // and the squares' pen positions on their baselines.
    double x0, y0, x1, y1;
    std::vector<std::pair<double, double>> squares;
  };
  auto field = [](int x0, int y0, int x1, int y1, const char* text) {
    edit_text e;
    e.id = 2;
    e.x0 = x0;
    e.y0 = y0;
    e.x1 = x1;
    e.y1 = y1;
    e.height = 800;
    e.c = {0, 0, 200};
    e.use_outlines = true;
    e.text = text;
    return e;
  };
  std::vector<field_case> cases;
  cases.push_back({"cut at the right edge", field(200, 300, 2000, 3800, "AAA"), 200, 300, 2000, 3800,
                   {{240, 1140}, {1040, 1140}, {1840, 1140}}});
  cases.push_back({"cut at the bottom edge", field(200, 300, 7600, 1800, "A\nA"), 200, 300, 7600, 1800,
                   {{240, 1140}, {240, 2140}}});
  {
    edit_text e = field(200, 300, 1000, 1000, "AAA");
    e.auto_size = e.border = true;
    cases.push_back({"sizes itself to the right", e, 200, 300, 2680, 1380, {{240, 1140}, {1040, 1140}, {1840, 1140}}});
  }
  {
    edit_text e = field(4000, 300, 6000, 1000, "AA");
    e.auto_size = e.border = true;
    e.align = 1;
    cases.push_back({"right-aligned, sizes itself to the left", e, 4320, 300, 6000, 1380, {{4360, 1140}, {5160, 1140}}});
  }
  {
    edit_text e = field(2000, 300, 6000, 1000, "AA\nA");
    e.auto_size = e.border = true;
    e.align = 2;
    cases.push_back({"centred, sizes itself about its centre", e, 3160, 300, 4840, 2380,
                     {{3200, 1140}, {4000, 1140}, {3600, 2140}}});
  }
  {
    edit_text e = field(200, 300, 3000, 2000, "A");
    e.border = true;
    cases.push_back({"border and background", e, 200, 300, 3000, 2000, {{240, 1140}}});
  }
  {
    // Room 2520, the first line of a paragraph 1720: "AA " fills it, "AA" wraps
    // unindented, the next paragraph starts indented again.
    edit_text e = field(200, 300, 2800, 3800, "AA AA\nA");
    e.word_wrap = true;
    e.indent = 800;
    cases.push_back({"indent on each paragraph's first line", e, 200, 300, 2800, 3800,
                     {{1040, 1140}, {1840, 1140}, {240, 2140}, {1040, 2140}, {1040, 3140}}});
  }
  {
    // Room 3800 - 80 - 1000 = 2720, right-aligned inside the margins; the second line is cut at the bottom.
    edit_text e = field(200, 300, 4000, 1800, "AA\nA");
    e.left = 400;
    e.right = 600;
    e.align = 1;
    cases.push_back({"margins, right-aligned", e, 200, 300, 4000, 1800, {{1760, 1140}, {2560, 1140}, {2560, 2140}}});
  }
  {
    // Room 3720: "A A " wraps before the third A; its two words spread to the right margin
    // (the space takes 800 + 1320), the paragraph's last line and the next paragraph stay left.
    edit_text e = field(200, 300, 4000, 3800, "A A A A\nA A");
    e.word_wrap = true;
    e.align = 3;
    cases.push_back({"justified", e, 200, 300, 4000, 3800,
                     {{240, 1140}, {3160, 1140}, {240, 2140}, {1840, 2140}, {240, 3140}, {1840, 3140}}});
  }
  for (const field_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({square_font(), stage_shape(3, {255, 0, 0}), define_edit_text(fc.e),
                                  place_object2(place(3).at_depth(1)), place_object2(place(2).at_depth(2)), show_frame(),
                                  end_tag()},
                                 kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();
    comparison c = compare(*raster, [&](cairo_t* cr) {
      paint_field(cr, fc.x0, fc.y0, fc.x1, fc.y1, fc.e.border, fc.squares, fc.e.c);
    });
    comparison blank = compare(*raster, [](cairo_t* cr) {
      cairo_set_source_rgb(cr, 1, 0, 0);
      cairo_paint(cr);
    });
    EXPECT_GT(blank.off, 1000) << "nothing of the field was drawn";
    EXPECT_LT(c.off, blank.off / 20) << c.off << " of " << blank.off << " drawn pixels differ";
    gameswf::set_render_handler(nullptr);
  }
}

// A field that names a variable shows the variable's value whenever it has
// one (a text or a number, in the field's clip or by a path), sets an unset
// variable to its own text, and its text member reads and sets both.
TEST(SwfDeviceText, EditTextShowsItsVariable) {
  struct variable_case {
    const char* name;
    const char* variable;
    as_assembler script;
    std::vector<std::string> traces;
    int squares;
    bool in_sprite = false;
  };
  std::vector<variable_case> cases;
  {
    as_assembler a;
    a.set_var("score", S("AAA")).trace_var("score");
    cases.push_back({"a script sets the variable", "score", a, {"AAA"}, 3});
  }
  {
    as_assembler a;
    a.trace_var("score");
    cases.push_back({"the field sets an unset variable", "score", a, {"A"}, 1});
  }
  {
    as_assembler a;
    a.set_var("score", 77);
    cases.push_back({"a number", "score", a, {}, 2});
  }
  {
    as_assembler a;
    a.push({S("field")}).op(A_GET_VARIABLE).push({S("text"), S("AA")}).op(A_SET_MEMBER).trace_var("score");
    cases.push_back({"the text member sets the variable", "score", a, {"AA"}, 2});
  }
  {
    as_assembler a;
    a.set_var("score", S("AAAA"));
    a.push({S("field")}).op(A_GET_VARIABLE).push({S("text")}).op(A_GET_MEMBER).op(A_TRACE);
    cases.push_back({"the text member reads the variable", "score", a, {"AAAA"}, 4});
  }
  {
    as_assembler a;
    a.set_var("total", S("AA"));
    cases.push_back({"a path to the main timeline from a clip", "/:total", a, {}, 2, true});
  }
  {
    // Drawing runs no script: a getter could change the display list being drawn.
    as_assembler getter;
    getter.trace_value(S("getter ran")).push({S("AA")}).op(A_RETURN);
    as_assembler a;
    a.push({null_t{}}).define_function("", {}, getter).push({S("score"), 3, S("_root")}).op(A_GET_VARIABLE);
    a.push({S("addProperty")}).op(A_CALL_METHOD).op(A_TRACE);
    cases.push_back({"a property's getter, not while drawn", "score", a, {"true"}, 1});
  }
  for (const variable_case& vc : cases) {
    SCOPED_TRACE(vc.name);
    edit_text e;
    e.id = 2;
    e.x0 = 200;
    e.y0 = 300;
    e.x1 = 7600;
    e.y1 = 1800;
    e.height = 800;
    e.use_outlines = true;
    e.variable = vc.variable;
    e.text = "A";
    auto* raster = new raster_handler(kW, kH);
    gameswf::set_render_handler(raster);
    player_log log;
    std::vector<bytes> tags = {square_font(), stage_shape(3, {255, 0, 0}), define_edit_text(e)};
    tags.push_back(place_object2(place(3).at_depth(1)));
    if (vc.in_sprite) {
      tags.push_back(define_sprite(4, 1, {place_object2(place(2).named("field")), show_frame(), end_tag()}));
      tags.push_back(place_object2(place(4).at_depth(2)));
    } else {
      tags.push_back(place_object2(place(2).at_depth(2).named("field")));
    }
    tags.insert(tags.end(), {do_action(vc.script.finish()), show_frame(), end_tag()});
    auto root = load_movie(movie(tags, kW, kH));
    ASSERT_TRUE(root);
    raster->clear();
    root->display();
    EXPECT_EQ(log.traces, vc.traces);
    EXPECT_FALSE(log.has("error")) << log.all();
    std::vector<std::pair<double, double>> squares;
    for (int i = 0; i < vc.squares; i++) squares.push_back({240 + 800 * i, 1140});
    comparison c = compare(*raster, [&](cairo_t* cr) { paint_field(cr, 200, 300, 7600, 1800, false, squares, e.c); });
    comparison blank = compare(*raster, [](cairo_t* cr) {
      cairo_set_source_rgb(cr, 1, 0, 0);
      cairo_paint(cr);
    });
    EXPECT_LT(c.off, blank.off / 20) << c.off << " of " << blank.off << " drawn pixels differ";
    gameswf::set_render_handler(nullptr);
  }
}

}  // namespace
}  // namespace swftest
