// Static text drawn with the glyph outlines a movie embeds: fonts (DefineFont,
// DefineFont2 and DefineFont3, whose glyphs have 20 units a twip) keep their
// glyphs as filled shapes; a text places glyph runs in its own colour, height
// and position, each glyph moved on by its advance. A font without outlines
// names characters only (its code table): those draw with the system's fonts.
// Edit texts lay out their initial text in lines inside their bounds.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

constexpr int kMaxGlyphs = 65535;         // a font's
constexpr size_t kMaxTextGlyphs = 65536;  // a text's, all runs together

class font_def : public character_def {
 public:
  std::vector<std::shared_ptr<shape_def>> m_glyphs;
  // Runs parallel to m_glyphs by index, but can be shorter or empty when the movie gives no
  // complete code table.
  std::vector<uint32_t> m_codes;     // a glyph's character
  std::vector<float> m_advances;     // glyph units, when the font has its layout
  float m_ascent = 0, m_descent = 0;  // glyph units, when the font has its layout
  // DefineFont3 raises this to 20480, so dividing a text height by it gives the right scale for
  // either unit.
  float m_em = 1024;  // glyph units in the em square
  device_font m_device;  // what draws the font's characters when it has no outlines

  // One glyph with a mesh is enough. Blank glyphs such as a space have none, so a single empty
  // glyph says nothing about the font.
  bool has_outlines() const {
    for (const auto& g : m_glyphs)
      if (g && !g->meshes().empty()) return true;
    return false;
  }
  // Linear search in which the first match wins; -1 means that the font has no such character.
  // Both sizes bound the loop, so the index found can be used on m_glyphs directly.
  int glyph_of(uint32_t code) const {
    for (size_t i = 0; i < m_codes.size() && i < m_glyphs.size(); i++)
      if (m_codes[i] == code) return static_cast<int>(i);
    return -1;
  }
};

void draw_triangles(render_handler* r, const matrix& world, const matrix& local, float x, float y, float scale,
                    const std::vector<float>& triangles) {
  if (triangles.empty()) return;
  // The glyph is scaled and moved to x, y first, then goes through the text's own matrix and last
  // through the world matrix. The order of the concatenations matters.
  matrix m = world;
  m.concatenate(local);
  matrix place;
  place.m_[0][0] = place.m_[1][1] = scale;
  place.m_[0][2] = x;
  place.m_[1][2] = y;
  m.concatenate(place);
  r->set_matrix(m);
  // The list holds x, y pairs, so half its size is the number of vertices.
  r->draw_triangles(triangles.data(), static_cast<int>(triangles.size() / 2));
}

class text_def : public character_def {
 public:
  explicit text_def(movie_def_impl* m) : m_movie(m) {}
  rect get_bound() const override { return m_bound; }
  bool point_test(float x, float y) const override { return m_bound.point_test(x, y); }
  void display(const matrix& m, const cxform& cx) override;

  struct run {
    int font_id = 0;
    rgba color;
    float x = 0, y = 0, height = 0;
    std::vector<std::pair<int, float>> glyphs;  // index, advance
  };
  // A plain pointer, used at draw time to look up fonts by id, so the movie definition has to
  // outlive this text.
  movie_def_impl* m_movie;
  rect m_bound;
  matrix m_matrix;
  std::vector<run> m_runs;
};

void text_def::display(const matrix& world, const cxform& cx) {
  render_handler* r = get_render_handler();
  if (!r) return;
  r->set_color_transform(cx);
  for (const run& run : m_runs) {
    // Fonts are looked up at drawing time and not at loading, so font information that arrives
    // after the text still takes effect. A run whose id is no font is skipped.
    auto* font = dynamic_cast<font_def*>(m_movie->get_character_def(run.font_id));
    if (!font) continue;
    r->set_fill_color(0, run.color);
    bool device = !font->has_outlines();
    // Outline glyphs are in em units: a height of 240 with an em of 1024 gives a scale of about
    // 0.23. Device glyphs are scaled by the height itself, so run.height is passed for them below.
    float x = run.x, scale = run.height / font->m_em;
    for (const auto& [index, advance] : run.glyphs) {
      if (device) {
        if (index >= 0 && index < static_cast<int>(font->m_codes.size()))
          if (const device_glyph* g = get_device_glyph(font->m_device, font->m_codes[index]))
            draw_triangles(r, world, m_matrix, x, run.y, run.height, g->triangles);
      } else if (index >= 0 && index < static_cast<int>(font->m_glyphs.size()) && font->m_glyphs[index]) {
        for (const auto& mesh : font->m_glyphs[index]->meshes())
          draw_triangles(r, world, m_matrix, x, run.y, scale, mesh.triangles);
      }
      // The pen moves on even when a glyph could not be drawn, so one missing glyph leaves a gap
      // and does not shift the rest of the run.
      x += advance;
    }
  }
}

// Characters of a movie's string: UTF-8, a byte that starts no valid sequence
// taken as Latin-1.
std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte asks for; 0 marks a byte that can't
    // start a sequence. C3 A9 gives n = 1, then (3 << 6) | 0x29 = 0xE9.
    int n = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
    uint32_t c = n == 3 ? b & 0x07 : n == 2 ? b & 0x0F : b & 0x1F;
    bool ok = n > 0;
    for (int k = 1; ok && k <= n; k++) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Surrogates and values above 0x10FFFF are refused even when the bytes are well formed, so the
    // result holds no surrogates for encode_utf8() to deal with.
    if (ok && c <= 0x10FFFF && !(c >= 0xD800 && c < 0xE000)) {
      out.push_back(c);
      i += n + 1;
    } else {
      // One byte is consumed here, so the bytes after a broken lead byte get their own chance to
      // decode. A lone E9 becomes character 0xE9, the same as the pair C3 A9.
      out.push_back(b);
      i++;
    }
  }
  return out;
}

// Writes the shortest form, with six bits in each continuation byte: 0x20AC becomes E2 82 AC.
std::string encode_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string strip_html(const std::string& html);

// The part of a triangle inside a box, as triangles.
void clip_triangle(const float* t, const rect& box, std::vector<float>* out) {
  // Cuts the polygon by the box's four sides in turn, keeping the part inside after each cut. A
  // triangle wholly outside ends as an empty polygon and adds nothing.
  std::vector<point> poly = {{t[0], t[1]}, {t[2], t[3]}, {t[4], t[5]}}, next;
  auto cut = [&](auto inside, auto cross) {
    next.clear();
    for (size_t i = 0; i < poly.size(); i++) {
      const point& a = poly[i];
      const point& b = poly[(i + 1) % poly.size()];
      bool ain = inside(a), bin = inside(b);
      if (ain) next.push_back(a);
      // An edge that changes sides adds its crossing point. Its two ends then differ in the tested
      // coordinate, so the divisions in at_x and at_y can't be by zero.
      if (ain != bin) next.push_back(cross(a, b));
    }
    poly.swap(next);
  };
  // Finds the y where an edge meets a vertical side: from (0,0) to (10,20) with x = 4 gives 0 + 20
  // * 4 / 10 = 8. at_y does the same with the axes swapped.
  auto at_x = [](float x) {
    return [x](const point& a, const point& b) { return point{x, a.m_y + (b.m_y - a.m_y) * (x - a.m_x) / (b.m_x - a.m_x)}; };
  };
  auto at_y = [](float y) {
    return [y](const point& a, const point& b) { return point{a.m_x + (b.m_x - a.m_x) * (y - a.m_y) / (b.m_y - a.m_y), y}; };
  };
  cut([&](const point& p) { return p.m_x >= box.m_x_min; }, at_x(box.m_x_min));
  cut([&](const point& p) { return p.m_x <= box.m_x_max; }, at_x(box.m_x_max));
  cut([&](const point& p) { return p.m_y >= box.m_y_min; }, at_y(box.m_y_min));
  cut([&](const point& p) { return p.m_y <= box.m_y_max; }, at_y(box.m_y_max));
  // The clipped polygon is convex, so a fan from its first corner covers it; five corners give
  // three triangles.
  for (size_t i = 2; i < poly.size(); i++)
    out->insert(out->end(), {poly[0].m_x, poly[0].m_y, poly[i - 1].m_x, poly[i - 1].m_y, poly[i].m_x, poly[i].m_y});
}

class edit_text_def : public character_def {
 public:
  explicit edit_text_def(movie_def_impl* m) : m_movie(m) {}
  character* create_instance(player* p, character* parent, int id) override;
  rect get_bound() const override { return m_bound; }
  bool point_test(float x, float y) const override { return m_bound.point_test(x, y); }
  // Lays the text out in the field and draws it with the field's frame; the
  // field's box (grown or shrunk to the text when it sizes itself) comes back.
  rect draw(const std::u32string& text, rgba color, const matrix& world, const cxform& cx) const;
  // The characters a value of the field's text stands for.
  std::u32string text_of(const std::string& value) const {
    // Tags are dropped before the length is cut, so the limit counts the characters shown and not
    // the markup around them.
    std::u32string text = decode_utf8(m_html ? strip_html(value) : value);
    if (text.size() > kMaxTextGlyphs) text.resize(kMaxTextGlyphs);
    return text;
  }

  movie_def_impl* m_movie;
  rect m_bound;
  int m_font_id = 0;
  // In twips, 20 to a pixel, so the default is 12 pixels.
  float m_height = 240;
  rgba m_color{0, 0, 0, 255};
  int m_align = 0;  // left, right, centre, justified
  float m_left = 0, m_right = 0, m_indent = 0, m_leading = 0;
  bool m_use_outlines = false, m_password = false, m_word_wrap = false;
  bool m_auto_size = false, m_border = false, m_html = false;
  // Empty when the field is bound to no variable; reads and writes of the variable then do
  // nothing.
  std::string m_variable;
  std::string m_initial;  // as the movie holds it
};

// A placed edit text: its own text, which a variable named by the field
// replaces whenever the variable holds a value.
class edit_text_instance : public generic_character {
 public:
  // Text and colour are copied from the definition, so a script that changes them affects this
  // placement and not others of the same field.
  edit_text_instance(player* p, character* parent, int id, edit_text_def* def)
      : generic_character(p, parent, id), m_field(def), m_text(def->text_of(def->m_initial)), m_color(def->m_color) {
    m_def = def;
  }
  const char* type_name() const override { return "object"; }

  void display() override {
    if (!m_visible) return;
    as_value bound;
    {
      // A getter could change the display list that is being drawn.
      accessors_off no_scripts;
      // An undefined variable leaves the text as it is. A bound value goes through text_of(), so
      // markup and the length limit are treated as for the initial text.
      if (read_variable(&bound) && !bound.is_undefined()) m_text = m_field->text_of(bound.to_string());
    }
    // The box drawn is kept for get_bound() and point_test(), so an auto-sized field is hit where
    // it was last drawn.
    m_box = m_field->draw(m_text, m_color, get_world_matrix(), get_world_cxform());
  }
  // The box is empty until the first draw; the definition's bounds stand in for it until then.
  rect get_bound() override { return m_box.m_x_max > m_box.m_x_min ? m_box : m_field->m_bound; }
  bool point_test(float x, float y) override {
    if (!m_visible) return false;
    matrix inv;
    // The point comes in the parent's coordinates while the box is in the field's own, so it goes
    // back through the field's matrix first.
    inv.set_inverse(m_matrix);
    point p = inv.transform({x, y});
    return get_bound().point_test(p.m_x, p.m_y);
  }

  bool get_member(const std::string& name, as_value* val) override {
    if (names_equal(name, "text") || names_equal(name, "htmlText")) {
      as_value bound;
      // The variable is read again here, so a script sees a change made since the last draw.
      if (read_variable(&bound) && !bound.is_undefined()) m_text = m_field->text_of(bound.to_string());
      *val = as_value(encode_utf8(m_text));
      return true;
    }
    if (names_equal(name, "variable")) {
      *val = as_value(m_field->m_variable);
      return true;
    }
    if (names_equal(name, "textColor")) {
      *val = as_value(static_cast<double>((m_color.m_r << 16) | (m_color.m_g << 8) | m_color.m_b));
      return true;
    }
    return generic_character::get_member(name, val);
  }
  bool set_member(const std::string& name, const as_value& val) override {
    if (names_equal(name, "text") || names_equal(name, "htmlText")) {
      std::string value = val.to_string();
      m_text = m_field->text_of(value);
      // The variable gets the full string with its markup, while m_text holds the stripped one.
      // Without this write the next display would read the old value back over the new text.
      write_variable(as_value(value));
      return true;
    }
    if (names_equal(name, "textColor")) {
      double d = val.to_number();
      if (std::isfinite(d)) {
        auto c = static_cast<uint32_t>(static_cast<int64_t>(d));
        // Takes 0xRRGGBB and leaves the alpha alone: 0xFF8000 gives red 255, green 128, blue 0. A
        // value that is not finite keeps the old colour.
        m_color = rgba{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), m_color.m_a};
      }
      return true;
    }
    return generic_character::set_member(name, val);
  }

  // A field that names a variable the movie has not set yet sets it to its text.
  void bind() {
    accessors_off no_scripts;  // placing runs no script
    as_value bound;
    // Writes the initial text with its markup, as a later read strips it through text_of(). A
    // variable that already has a value is kept, and the first display shows it.
    if (read_variable(&bound) && bound.is_undefined()) write_variable(as_value(m_field->m_initial));
  }

 private:
  // The variable's path is read from the clip the field stands in.
  as_environment environment() {
    as_environment env;
    env.target = env.original_target = m_parent;
    env.p = m_player;
    return env;
  }
  bool read_variable(as_value* val) {
    // False means that there is nothing to read from, which differs from a variable that exists in
    // name but is undefined; val is untouched then.
    if (m_field->m_variable.empty() || !m_parent) return false;
    *val = environment().find_variable(m_field->m_variable);
    return true;
  }
  void write_variable(const as_value& val) {
    if (!m_field->m_variable.empty() && m_parent) environment().set_variable(m_field->m_variable, val);
  }

  edit_text_def* m_field;
  std::u32string m_text;
  rgba m_color;
  rect m_box;
};

character* edit_text_def::create_instance(player* p, character* parent, int id) {
  auto* field = p->alloc<edit_text_instance>(parent, id, this);
  // Binding comes after construction because it needs the player and parent that the instance
  // keeps.
  field->bind();
  return field;
}

// Works in four steps: choose the font and its metrics, break the text into lines, size the box,
// then draw the frame and the glyphs. The box comes back even with no renderer or no text, since
// the instance uses it for hit tests.
rect edit_text_def::draw(const std::u32string& text, rgba color, const matrix& world, const cxform& cx) const {
  auto* font = dynamic_cast<font_def*>(m_movie->get_character_def(m_font_id));
  device_font system = font ? font->m_device : device_font{};
  // Outlines are used when the field asks for them and the font has some; otherwise the device
  // font draws the text, with a default one if the id names no font.
  bool embedded = m_use_outlines && font && font->has_outlines();
  float scale = embedded ? m_height / font->m_em : m_height;
  float ascent = 0, descent = 0;
  if (embedded && font->m_ascent > 0) {
    ascent = font->m_ascent * scale;
    descent = font->m_descent * scale;
  } else if (embedded) {
    // Without a layout table the line height is split 80 to 20 around the baseline, so lines of a
    // 240 twip font are 240 twips apart before leading.
    ascent = 0.8f * m_height;
    descent = 0.2f * m_height;
  } else {
    get_device_font_metrics(system, &ascent, &descent);
    ascent *= m_height;
    descent *= m_height;
  }
  // Holds pointers into the font's glyph data and not copies, so that data must stay in place
  // until the ink is built.
  struct placed {
    const std::vector<float>* triangles = nullptr;
    const shape_def* shape = nullptr;
    float advance = 0;
    bool space = false;
  };
  auto shape_of = [&](char32_t c) {
    placed p;
    p.space = c == ' ';
    if (embedded) {
      int index = font->glyph_of(c);
      // A character that the font lacks takes no room and draws nothing, but stays in the line.
      if (index < 0) return p;
      p.shape = font->m_glyphs[index].get();
      if (index < static_cast<int>(font->m_advances.size())) p.advance = font->m_advances[index] * scale;
      else if (p.shape)  // no layout table: the glyph's right edge
        for (const auto& mesh : p.shape->meshes())
          for (size_t k = 0; k < mesh.triangles.size(); k += 2) p.advance = std::max(p.advance, mesh.triangles[k] * scale);
    } else if (const device_glyph* g = get_device_glyph(system, c)) {
      p.triangles = &g->triangles;
      p.advance = g->advance * m_height;
    }
    return p;
  };
  // Lines at the text's breaks, and with word wrap also where the next
  // character would pass the right margin (after the last space if the line
  // has one). A paragraph's first line starts at the indent.
  struct line {
    std::vector<placed> glyphs;
    bool first = true;  // of its paragraph
    float width() const {
      float w = 0;
      for (const placed& q : glyphs) w += q.advance;
      return w;
    }
  };
  const float gutter = 40;  // twips between the bounds and the text
  const float room = m_bound.m_x_max - m_bound.m_x_min - 2 * gutter - m_left - m_right;
  // The indent narrows a paragraph's first line alone, so the wrap test depends on which line it
  // is.
  auto room_of = [&](const line& l) { return room - (l.first ? m_indent : 0); };
  std::vector<line> lines(1);
  float width = 0;  // of the last line
  for (size_t i = 0; i < text.size(); i++) {
    char32_t c = text[i];
    if (c == '\r' || c == '\n') {
      // A carriage return and line feed together count as one break, not two.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      lines.emplace_back();
      width = 0;
      continue;
    }
    placed p = shape_of(m_password ? U'*' : c);
    line& last = lines.back();
    // A space does not start a new line: it may hang past the margin, and the next visible
    // character wraps. An empty line takes its character whatever the width, so a narrow field
    // still gets one on every line.
    if (m_word_wrap && !last.glyphs.empty() && !p.space && width + p.advance > room_of(last)) {
      // With glyphs 10 wide and room for 50, the e of "ab cde" does not fit: the cut falls after
      // the space, "cd" moves down and the width restarts at 20. With no space in the line the cut
      // stays at its end and nothing moves but the new character.
      size_t cut = last.glyphs.size();
      for (size_t k = last.glyphs.size(); k > 0; k--)
        if (last.glyphs[k - 1].space) {
          cut = k;
          break;
        }
      line rest;
      rest.first = false;
      rest.glyphs.assign(last.glyphs.begin() + static_cast<long>(cut), last.glyphs.end());
      last.glyphs.resize(cut);
      width = rest.width();
      lines.push_back(std::move(rest));
    }
    // Asks for the last line again, because the push above may have moved the lines and left the
    // reference dangling.
    lines.back().glyphs.push_back(p);
    width += p.advance;
  }

  // A field that sizes itself fits its lines: it keeps its top edge and, by
  // the alignment, its left edge, right edge or centre; with word wrap it keeps its width.
  rect box = m_bound;
  float line_room = room;
  if (m_auto_size) {
    float widest = 0;
    for (const line& l : lines) widest = std::max(widest, l.width() + (l.first ? m_indent : 0));
    // Leading goes between lines, so there is one less of it than there are lines. A strongly
    // negative leading could make the height negative, which the next line stops at zero.
    float h = 2 * gutter + static_cast<float>(lines.size()) * (ascent + descent) +
              static_cast<float>(lines.size() - 1) * m_leading;
    box.m_y_max = box.m_y_min + std::max(h, 0.0f);
    if (!m_word_wrap) {
      float w = widest + 2 * gutter + m_left + m_right;
      if (m_align == 1) box.m_x_min = box.m_x_max - w;
      else if (m_align == 2) box.m_x_min = (m_bound.m_x_min + m_bound.m_x_max - w) / 2;
      box.m_x_max = box.m_x_min + w;
      // Alignment now works against the widest line and not the original room, so that line
      // exactly fills the box between its margins.
      line_room = widest;
    }
  }

  render_handler* r = get_render_handler();
  if (!r) return box;
  r->set_color_transform(cx);
  // Vertices from here on are in the field's own coordinates, so one matrix serves the frame and
  // the glyphs.
  r->set_matrix(world);
  if (m_border) {  // white background in a black hairline
    const float fill[] = {box.m_x_min, box.m_y_min, box.m_x_max, box.m_y_min, box.m_x_max, box.m_y_max,
                          box.m_x_min, box.m_y_min, box.m_x_max, box.m_y_max, box.m_x_min, box.m_y_max};
    r->set_fill_color(0, rgba{255, 255, 255, 255});
    r->draw_triangles(fill, 6);
    const float frame[] = {box.m_x_min, box.m_y_min, box.m_x_max, box.m_y_min, box.m_x_max,
                           box.m_y_max, box.m_x_min, box.m_y_max, box.m_x_min, box.m_y_min};
    r->set_line_color(rgba{0, 0, 0, 255});
    r->set_line_width(20);
    r->draw_line_strip(frame, 5);
  }
  if (text.empty()) return box;

  // Glyphs in the field's coordinates, cut at its box.
  std::vector<float> ink;
  auto add = [&](const std::vector<float>& triangles, float x, float y, float s) {
    for (size_t k = 0; k + 5 < triangles.size(); k += 6) {
      float t[6];
      bool inside = true;
      for (int v = 0; v < 3; v++) {
        t[v * 2] = x + triangles[k + v * 2] * s;
        t[v * 2 + 1] = y + triangles[k + v * 2 + 1] * s;
        inside = inside && box.point_test(t[v * 2], t[v * 2 + 1]);
      }
      // Triangles wholly inside are copied as they are; clipping is kept for those that cross or
      // miss the box.
      if (inside) ink.insert(ink.end(), t, t + 6);
      else clip_triangle(t, box, &ink);
    }
  };
  // The y of a glyph is its baseline, so the first line sits one ascent below the gutter.
  float baseline = box.m_y_min + gutter + ascent;
  for (size_t n = 0; n < lines.size(); n++) {
    const line& l = lines[n];
    float indent = l.first ? m_indent : 0;
    float x = box.m_x_min + gutter + m_left + indent, slack = line_room - indent - l.width();
    if (m_align == 1) x += slack;
    else if (m_align == 2) x += slack / 2;
    // Justified: a wrapped line's last word ends at the right margin, the room
    // shared among the spaces between its words; a paragraph's last line stays left.
    size_t words_end = l.glyphs.size();
    while (words_end > 0 && l.glyphs[words_end - 1].space) words_end--;
    float gap = 0;
    // A next line that does not start a paragraph shows that this one was wrapped. Lines ended by
    // a break, and the last line, keep their natural spacing.
    if (m_align == 3 && n + 1 < lines.size() && !lines[n + 1].first) {
      int spaces = 0;
      float trailing = 0;
      for (size_t k = 0; k < l.glyphs.size(); k++) {
        if (k < words_end) spaces += l.glyphs[k].space;
        else trailing += l.glyphs[k].advance;
      }
      // Trailing spaces are added to the slack, as they may hang past the margin. With room 100
      // and glyphs 10 wide, "ab cd " has slack 40 and trailing 10, so its one inner space grows by
      // 50 and the d ends at 100.
      if (spaces > 0 && slack + trailing > 0) gap = (slack + trailing) / static_cast<float>(spaces);
    }
    for (size_t k = 0; k < l.glyphs.size(); k++) {
      const placed& q = l.glyphs[k];
      if (q.triangles) add(*q.triangles, x, baseline, m_height);
      if (q.shape)
        for (const auto& mesh : q.shape->meshes()) add(mesh.triangles, x, baseline, scale);
      x += q.advance + (q.space && k < words_end ? gap : 0);
    }
    baseline += ascent + descent + m_leading;
  }
  if (ink.empty()) return box;
  r->set_fill_color(0, color);
  // The glyphs of the whole field go out in one call, which works because they share one colour.
  r->draw_triangles(ink.data(), static_cast<int>(ink.size() / 2));
  return box;
}

// The text an HTML field shows: tags dropped, a line break at <br> and at
// each paragraph's end, the common entities read.
std::string strip_html(const std::string& html) {
  std::string out;
  for (size_t i = 0; i < html.size(); i++) {
    if (html[i] == '<') {
      size_t close = html.find('>', i);
      // A tag that is not closed ends the text; what follows the bracket is dropped.
      if (close == std::string::npos) break;
      std::string tag = html.substr(i + 1, close - i - 1);
      for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The prefix test also takes "br/" and "br /". Other tags vanish without a trace.
      if (tag.rfind("br", 0) == 0 || tag == "/p") out += '\n';
      i = close;
    } else if (html[i] == '&') {
      static const std::pair<const char*, const char*> kEntities[] = {
          {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
      bool matched = false;
      for (const auto& [name, value] : kEntities)
        if (html.compare(i, std::strlen(name), name) == 0) {
          out += value;
          // One less than the entity's length, as the loop adds the last step itself. Output is
          // not scanned again, so "&amp;lt;" gives "&lt;" and not a bracket.
          i += std::strlen(name) - 1;
          matched = true;
          break;
        }
      if (!matched) out += '&';
    } else {
      out += html[i];
    }
  }
  // One final break is dropped, so "<p>a</p><p>b</p>" gives two lines and not an empty third.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// A font's name as UTF-8 (bytes that are no UTF-8 read as Latin-1).
static std::string font_name(stream* in, int length) {
  std::string name;
  // The failure test stops a name whose stated length runs past the tag.
  for (int i = 0; i < length && !in->failed(); i++) name += static_cast<char>(in->read_u8());
  return encode_utf8(decode_utf8(name));
}

void define_edit_text_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto text = std::make_shared<edit_text_def>(m);
  in->read_rect(&text->m_bound);
  int flags = in->read_u16();
  // read_u16() is little-endian, so the byte that comes first in the file is the low one.
  int first = flags & 0xFF, second = flags >> 8;  // as the bytes come in the file
  if (first & 0x01) text->m_font_id = in->read_u16();
  // Read and thrown away, since the fields after it would otherwise be read from the wrong place.
  // The maximum length below is skipped for the same reason.
  if (second & 0x80) in->read_string();  // a font class: no outlines here
  if (first & 0x01) text->m_height = in->read_u16();
  if (first & 0x04) in->read_rgba(&text->m_color);
  if (first & 0x02) in->read_u16();  // maximum length: for typing
  if (second & 0x20) {
    text->m_align = in->read_u8();
    text->m_left = in->read_u16();
    text->m_right = in->read_u16();
    text->m_indent = in->read_s16();
    text->m_leading = in->read_s16();
  }
  text->m_variable = in->read_string();
  text->m_initial = (first & 0x80) ? in->read_string() : std::string();
  if (in->failed()) {
    log_error("error: edit text %d is cut short\n", id);
    // An empty character with the bounds takes the id, so placing it later still finds a
    // definition.
    m->add_character(id, std::make_shared<empty_def>(text->m_bound));
    return;
  }
  text->m_word_wrap = first & 0x40;
  text->m_password = first & 0x10;
  text->m_use_outlines = second & 0x01;
  text->m_html = second & 0x02;
  text->m_border = second & 0x08;
  text->m_auto_size = second & 0x40;
  if (decode_utf8(text->m_initial).size() > kMaxTextGlyphs)
    log_error("error: edit text %d has more than %zu characters; the rest is left out\n", id, kMaxTextGlyphs);
  m->add_character(id, text);
}

void define_font_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto font = std::make_shared<font_def>();
  size_t table = 0;
  std::vector<size_t> offsets;
  size_t end = in->get_tag_end_position(), tag_end = end;
  int flags = 0;
  if (tag_type == 10) {
    table = in->get_position();
    size_t first = in->read_u16();
    // DefineFont stores no glyph count. Its offsets start at the table itself, so the first one is
    // the table's size in bytes: 6 means three glyphs of two bytes each.
    size_t count = std::min<size_t>(first / 2, kMaxGlyphs);
    offsets.push_back(first);
    for (size_t i = 1; i < count && !in->failed(); i++) offsets.push_back(in->read_u16());
  } else {
    flags = in->read_u8();
    in->read_u8();  // language
    int name_length = in->read_u8();
    font->m_device = device_font_for(font_name(in, name_length), flags & 0x01, flags & 0x02);
    int count = in->read_u16();
    bool wide = flags & 0x08;
    table = in->get_position();
    for (int i = 0; i < count && !in->failed(); i++) offsets.push_back(wide ? in->read_u32() : in->read_u16());
    if (count > 0) {
      // The code table follows the glyphs: the last glyph ends there.
      size_t code_table = wide ? in->read_u32() : in->read_u16();
      // An offset past the tag is ignored and end stays at the tag's end; the code and layout
      // tables are then not read.
      if (!in->failed() && table + code_table <= end) end = table + code_table;
    }
    if (tag_type == 75) font->m_em = 1024 * 20;
  }
  if (in->failed()) {
    log_error("error: font %d is cut short\n", id);
    return;
  }
  for (size_t i = 0; i < offsets.size(); i++) {
    size_t start = table + offsets[i];
    size_t stop = i + 1 < offsets.size() ? table + offsets[i + 1] : end;
    auto glyph = std::make_shared<shape_def>();
    // A bad range still adds an empty shape below, so glyph indices keep matching the codes, the
    // advances and the texts that use them.
    if (start < stop && stop <= end && in->set_position(start)) {
      in->push_limit(stop);
      glyph->read_glyph(in);
      in->pop_limit();
      // The limit confines a damaged glyph to its own bytes, and clearing the failure lets the
      // next glyphs and the tables after them be read.
      in->clear_failed();
    }
    font->m_glyphs.push_back(glyph);
  }
  if (tag_type != 10 && end < tag_end && in->set_position(end)) {
    bool wide_codes = flags & 0x04;
    for (size_t i = 0; i < offsets.size() && !in->failed(); i++)
      font->m_codes.push_back(wide_codes ? in->read_u16() : in->read_u8());
    if (flags & 0x80) {
      font->m_ascent = in->read_u16();
      font->m_descent = in->read_u16();
      in->read_s16();  // leading
      for (size_t i = 0; i < offsets.size() && !in->failed(); i++) font->m_advances.push_back(in->read_s16());
    }
    if (in->failed()) {
      log_error("error: font %d's code or layout table is cut short\n", id);
      font->m_codes.resize(std::min(font->m_codes.size(), font->m_glyphs.size()));
      // Partial advances would give some characters a width and others none. With the table empty,
      // draw() takes the widths from the glyphs' right edges.
      font->m_advances.clear();
    }
  }
  m->add_character(id, font);
}

// The characters of a DefineFont's glyphs.
void define_font_info_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  // Changes the font already registered, so its DefineFont has to come earlier in the movie.
  auto* font = dynamic_cast<font_def*>(m->get_character_def(id));
  if (!font) {
    log_error("error: font information for %d, which is no font\n", id);
    return;
  }
  std::string name = font_name(in, in->read_u8());
  int flags = in->read_u8();
  // Bold and italic sit one bit higher here than in DefineFont2, because bit 0 says that the codes
  // have 16 bits.
  font->m_device = device_font_for(name, flags & 0x02, flags & 0x04);
  if (tag_type == 62) in->read_u8();  // language
  font->m_codes.clear();
  for (size_t i = 0; i < font->m_glyphs.size() && !in->failed(); i++)
    font->m_codes.push_back((flags & 0x01) ? in->read_u16() : in->read_u8());
  if (in->failed()) log_error("error: font information for %d is cut short\n", id);
}

void define_text_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto text = std::make_shared<text_def>(m);
  in->read_rect(&text->m_bound);
  in->read_matrix(&text->m_matrix);
  int glyph_bits = in->read_u8();
  int advance_bits = in->read_u8();
  // read_uint() refuses widths above 32, so such a text could not be read; an empty character with
  // its bounds takes its place.
  if (glyph_bits > 32 || advance_bits > 32) {
    log_error("error: text %d has %d glyph bits and %d advance bits\n", id, glyph_bits, advance_bits);
    m->add_character(id, std::make_shared<empty_def>(text->m_bound));
    return;
  }
  // Carries the style from record to record: a record names just what changes, and the rest stays
  // as the one before left it.
  text_def::run current;
  size_t glyphs = 0;
  while (!in->failed()) {
    in->align();
    int flags = in->read_u8();
    // A zero flag byte ends the records.
    if (flags == 0 || in->failed()) break;
    if (flags & 0x08) current.font_id = in->read_u16();
    if (flags & 0x04) {
      if (tag_type == 33) in->read_rgba(&current.color);
      else in->read_rgb(&current.color);
    }
    if (flags & 0x01) current.x = in->read_s16();
    if (flags & 0x02) current.y = in->read_s16();
    // The height shares its flag with the font id but comes after the colour and offsets, so the
    // two reads can't be joined.
    if (flags & 0x08) current.height = in->read_u16();
    int count = in->read_u8();
    text_def::run r = current;
    r.glyphs.clear();
    for (int i = 0; i < count && !in->failed(); i++) {
      int index = static_cast<int>(in->read_uint(glyph_bits));
      float advance = static_cast<float>(in->read_sint(advance_bits));
      r.glyphs.emplace_back(index, advance);
      // The next record goes on where this one ended unless it sets its own x: from 100, advances
      // of 50 and 60 leave x at 210.
      current.x += advance;
    }
    glyphs += r.glyphs.size();
    // Glyph and advance widths may be zero, so two bytes of data can name 255 glyphs. The total is
    // capped for that reason, and the run that passes it is left out whole.
    if (glyphs > kMaxTextGlyphs) {
      log_error("error: text %d has more than %zu glyphs; the rest is left out\n", id, kMaxTextGlyphs);
      break;
    }
    text->m_runs.push_back(std::move(r));
  }
  if (in->failed()) log_error("error: text %d runs past its tag\n", id);
  // A text cut short is still registered with the runs read so far.
  m->add_character(id, text);
}

}  // namespace gameswf
