// Static text drawn with the glyph outlines a movie embeds: fonts (DefineFont,
// DefineFont2 and DefineFont3, whose glyphs have 20 units a twip) keep their
// glyphs as filled shapes; a text places glyph runs in its own colour, height
// and position, each glyph moved on by its advance.
#include <algorithm>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

constexpr int kMaxGlyphs = 65535;         // a font's
constexpr size_t kMaxTextGlyphs = 65536;  // a text's, all runs together

class font_def : public character_def {
 public:
  std::vector<std::shared_ptr<shape_def>> m_glyphs;
  float m_em = 1024;  // glyph units in the em square
};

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
    auto* font = dynamic_cast<font_def*>(m_movie->get_character_def(run.font_id));
    if (!font) continue;
    r->set_fill_color(0, run.color);
    float x = run.x, scale = run.height / font->m_em;
    for (const auto& [index, advance] : run.glyphs) {
      if (index >= 0 && index < static_cast<int>(font->m_glyphs.size()) && font->m_glyphs[index]) {
        matrix m = world;
        m.concatenate(m_matrix);
        matrix place;
        place.m_[0][0] = place.m_[1][1] = scale;
        place.m_[0][2] = x;
        place.m_[1][2] = run.y;
        m.concatenate(place);
        r->set_matrix(m);
        for (const auto& mesh : font->m_glyphs[index]->meshes())
          r->draw_triangles(mesh.triangles.data(), static_cast<int>(mesh.triangles.size() / 2));
      }
      x += advance;
    }
  }
}

}  // namespace

void define_font_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto font = std::make_shared<font_def>();
  size_t table = 0;
  std::vector<size_t> offsets;
  size_t end = in->get_tag_end_position();
  if (tag_type == 10) {
    table = in->get_position();
    size_t first = in->read_u16();
    size_t count = std::min<size_t>(first / 2, kMaxGlyphs);
    offsets.push_back(first);
    for (size_t i = 1; i < count && !in->failed(); i++) offsets.push_back(in->read_u16());
  } else {
    int flags = in->read_u8();
    in->read_u8();  // language
    int name_length = in->read_u8();
    in->read_span(static_cast<size_t>(name_length));
    int count = in->read_u16();
    bool wide = flags & 0x08;
    table = in->get_position();
    for (int i = 0; i < count && !in->failed(); i++) offsets.push_back(wide ? in->read_u32() : in->read_u16());
    if (count > 0) {
      // The code table follows the glyphs: the last glyph ends there.
      size_t code_table = wide ? in->read_u32() : in->read_u16();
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
    if (start < stop && stop <= end && in->set_position(start)) {
      in->push_limit(stop);
      glyph->read_glyph(in);
      in->pop_limit();
      in->clear_failed();
    }
    font->m_glyphs.push_back(glyph);
  }
  m->add_character(id, font);
}

void define_text_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto text = std::make_shared<text_def>(m);
  in->read_rect(&text->m_bound);
  in->read_matrix(&text->m_matrix);
  int glyph_bits = in->read_u8();
  int advance_bits = in->read_u8();
  if (glyph_bits > 32 || advance_bits > 32) {
    log_error("error: text %d has %d glyph bits and %d advance bits\n", id, glyph_bits, advance_bits);
    m->add_character(id, std::make_shared<empty_def>(text->m_bound));
    return;
  }
  text_def::run current;
  size_t glyphs = 0;
  while (!in->failed()) {
    in->align();
    int flags = in->read_u8();
    if (flags == 0 || in->failed()) break;
    if (flags & 0x08) current.font_id = in->read_u16();
    if (flags & 0x04) {
      if (tag_type == 33) in->read_rgba(&current.color);
      else in->read_rgb(&current.color);
    }
    if (flags & 0x01) current.x = in->read_s16();
    if (flags & 0x02) current.y = in->read_s16();
    if (flags & 0x08) current.height = in->read_u16();
    int count = in->read_u8();
    text_def::run r = current;
    r.glyphs.clear();
    for (int i = 0; i < count && !in->failed(); i++) {
      int index = static_cast<int>(in->read_uint(glyph_bits));
      float advance = static_cast<float>(in->read_sint(advance_bits));
      r.glyphs.emplace_back(index, advance);
      current.x += advance;
    }
    glyphs += r.glyphs.size();
    if (glyphs > kMaxTextGlyphs) {
      log_error("error: text %d has more than %zu glyphs; the rest is left out\n", id, kMaxTextGlyphs);
      break;
    }
    text->m_runs.push_back(std::move(r));
  }
  if (in->failed()) log_error("error: text %d runs past its tag\n", id);
  m->add_character(id, text);
}

}  // namespace gameswf
