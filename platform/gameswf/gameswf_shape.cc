// Shapes: style tables and edge records read into an outline that keeps its
// curves; each drawn scale flattens them to within a fraction of a pixel and
// fills them by horizontal bands (even-odd, so holes stay open), lines kept as strips.
#include <algorithm>
#include <cmath>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

constexpr size_t kMaxSegments = 50000;        // edge records per shape
constexpr size_t kMaxFlatSegments = 200000;   // per shape and scale, after flattening
constexpr float kMaxCurveErrorPx = 0.2f;      // how far a flattened curve may stray
// Level n is made for drawing at 2^n times the movie's own size, so the range runs from 1/64 to
// 256 times; larger zooms reuse level 8.
constexpr int kMinLevel = -6, kMaxLevel = 8;  // scale levels: powers of two of the movie's own pixel size
constexpr size_t kMaxLevelsKept = 4;
constexpr int kMaxStyles = 4096;

// The ratio is the stop's place from 0 to 255, the same scale gradient_colour gives t.
struct gradient_stop {
  int ratio;
  rgba color;
};

// The sRGB curve from a stored byte to linear light, with its straight part near black.
float to_linear(uint8_t v) {
  float c = v / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

uint8_t from_linear(float c) {
  // Clamping first keeps the rounded result within a byte.
  c = std::clamp(c, 0.0f, 1.0f);
  float v = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::lround(v * 255));
}

// The colour at t (0..1) between the stops; in linear light when asked.
rgba gradient_colour(const std::vector<gradient_stop>& stops, float t, bool linear) {
  // Needs at least one stop, with ratios in rising order. Halfway from black to white gives 128
  // when mixed plainly and 188 in linear light.
  float r = t * 255;
  if (r <= stops.front().ratio) return stops.front().color;
  // Beyond the outer stops the colour is flat. A lone stop is dealt with by these two tests, so
  // the search below has at least two stops.
  if (r >= stops.back().ratio) return stops.back().color;
  size_t i = 1;
  while (i < stops.size() - 1 && r > stops[i].ratio) i++;
  const gradient_stop& a = stops[i - 1];
  const gradient_stop& b = stops[i];
  float span = static_cast<float>(b.ratio - a.ratio);
  float f = span > 0 ? (r - a.ratio) / span : 1;
  auto mix = [&](uint8_t x, uint8_t y, bool light) {
    if (light) return from_linear(to_linear(x) + (to_linear(y) - to_linear(x)) * f);
    return static_cast<uint8_t>(std::lround(x + (y - x) * f));
  };
  rgba c;
  c.m_r = mix(a.color.m_r, b.color.m_r, linear);
  c.m_g = mix(a.color.m_g, b.color.m_g, linear);
  c.m_b = mix(a.color.m_b, b.color.m_b, linear);
  // Alpha is coverage, not light, so it is mixed plainly in both modes.
  c.m_a = mix(a.color.m_a, b.color.m_a, false);
  return c;
}

// Spread modes: 0 pad, 1 reflect, 2 repeat.
float spread(float t, int mode) {
  // Reflecting turns 1.25 into 0.75 and -0.25 into 0.25; repeating turns -0.25 into 0.75.
  if (mode == 1) {
    t = std::fmod(std::fabs(t), 2.0f);
    return t > 1 ? 2 - t : t;
  }
  if (mode == 2) return t - std::floor(t);
  return std::clamp(t, 0.0f, 1.0f);
}

// A gradient becomes a bitmap over its square (-16384..16384 twips in gradient
// space): linear ones a row that repeats (reflect as a row twice as long),
// radial and focal ones a square, four times the gradient's size when it
// reflects or repeats. Colours are premultiplied, as bitmaps with alpha are.
void make_gradient(int type, const matrix& gradient_matrix, const std::vector<gradient_stop>& stops, int spread_mode,
                   bool linear_light, float focal, fill_style* f) {
  bool radial = type != 0x10;
  int scale = radial && spread_mode != 0 ? 4 : 1;
  int w = radial ? (scale == 1 ? 128 : 384) : (spread_mode == 1 ? 512 : 256);
  int h = radial ? w : 1;
  auto im = image::create_rgba(w, h);
  // Without an image the style stays as the caller left it; read_fill_style has by then made it a
  // solid fill in the first stop's colour.
  if (!im) return;
  for (int y = 0; y < h; y++) {
    uint8_t* row = im->scanline(y);
    for (int x = 0; x < w; x++) {
      float t;
      if (!radial) {
        // Always 256 pixels to one run of the gradient, so the 512-pixel row of a reflected one
        // covers t from 0 to 2, there and back.
        t = spread((x + 0.5f) / 256.0f, spread_mode);
      } else {
        // Takes the pixel's centre to a space where the gradient's circle has radius 1; with scale
        // 4 the square reaches from -4 to 4.
        float gx = ((x + 0.5f) / w * 2 - 1) * scale, gy = ((y + 0.5f) / h * 2 - 1) * scale;
        if (focal == 0) {
          t = std::sqrt(gx * gx + gy * gy);
        } else {
          // Along the ray from the focal point through the pixel to the circle.
          float dx = gx - focal, dy = gy, dd = dx * dx + dy * dy;
          // At the focal point itself the ray has no direction and the division below would be by
          // zero.
          if (dd == 0) {
            t = 0;
          } else {
            // Solves for the s at which focal + s * d meets the unit circle; 1/s is then how far
            // along that ray the pixel lies. With the focal point at 0.5 and a pixel at (0.75, 0),
            // s is 2 and t is 0.5. The root is real because the focal point is kept inside the
            // circle.
            float fd = focal * dx;
            float s = (-fd + std::sqrt(std::max(0.0f, fd * fd - dd * (focal * focal - 1)))) / dd;
            t = s > 0 ? 1 / s : 1;
          }
        }
        t = spread(t, spread_mode);
      }
      rgba c = gradient_colour(stops, t, linear_light);
      row[x * 4] = static_cast<uint8_t>(c.m_r * c.m_a / 255);
      row[x * 4 + 1] = static_cast<uint8_t>(c.m_g * c.m_a / 255);
      row[x * 4 + 2] = static_cast<uint8_t>(c.m_b * c.m_a / 255);
      row[x * 4 + 3] = c.m_a;
    }
  }
  // The bitmap is made while loading, by the render handler set at that moment. With none set, a
  // plain image copy is kept in its place.
  if (render_handler* r = get_render_handler()) f->m_gradient.reset(r->create_bitmap_rgba(im.get()));
  else f->m_gradient = std::make_shared<image_bitmap_info>(*im);
  // Shape space to gradient space, then gradient space to bitmap pixels.
  matrix inverse;
  inverse.set_inverse(gradient_matrix);
  matrix to_pixels;
  if (radial) {
    // Puts the centre of gradient space in the middle of the square. At scale 1, -16384 lands on
    // pixel 0; at scale 4 the gradient's own square takes the middle 96 of 384 pixels.
    to_pixels.m_[0][0] = to_pixels.m_[1][1] = w / (32768.0f * scale);
    to_pixels.m_[0][2] = to_pixels.m_[1][2] = w / 2.0f;
  } else {
    // 32768 twips of gradient space cover 256 pixels, also for the longer reflected row, whose
    // second half is the way back. The y coordinate is pinned to the centre of the single row.
    to_pixels.m_[0][0] = 256 / 32768.0f;
    to_pixels.m_[0][2] = 128;
    to_pixels.m_[1][1] = 0;
    to_pixels.m_[1][2] = 0.5f;
  }
  // The result takes a shape point through the inverse first and then to pixels, the same
  // direction as the matrix of a bitmap fill.
  to_pixels.concatenate(inverse);
  f->m_bitmap_matrix = to_pixels;
  // Pad (and the wide radial squares) stretch the edge colours; a linear row repeats.
  f->m_kind = !radial && spread_mode != 0 ? fill_style::BITMAP_REPEAT : fill_style::BITMAP_CLIP;
}

// Consumes one fill record and fills in f. Colours carry alpha from tag type 32 on. A bitmap is
// kept by id and looked up when the shape is drawn.
void read_fill_style(stream* in, int tag_type, fill_style* f) {
  int type = in->read_u8();
  if (type == 0x00) {
    f->m_kind = fill_style::SOLID;
    if (tag_type >= 32) in->read_rgba(&f->m_color);
    else in->read_rgb(&f->m_color);
  } else if (type == 0x10 || type == 0x12 || type == 0x13) {
    matrix m;
    in->read_matrix(&m);
    in->align();
    int spread_mode = static_cast<int>(in->read_uint(2));
    int interpolation = static_cast<int>(in->read_uint(2));
    int count = static_cast<int>(in->read_uint(4));
    std::vector<gradient_stop> stops;
    for (int i = 0; i < count; i++) {
      gradient_stop g;
      g.ratio = in->read_u8();
      if (tag_type >= 32) in->read_rgba(&g.color);
      else in->read_rgb(&g.color);
      // A stop cut off by the end of the data is dropped, so stops holds complete entries only.
      if (!in->failed()) stops.push_back(g);
    }
    // An 8.8 fixed-point number that follows the stops. Clamping to 0.99 keeps the focal point
    // inside the circle, which the ray calculation in make_gradient relies on.
    float focal = type == 0x13 ? std::clamp(in->read_s16() / 256.0f, -0.99f, 0.99f) : 0.0f;
    f->m_kind = fill_style::SOLID;
    if (stops.empty() || in->failed()) {
      log_error("error: gradient without stops\n");
      f->m_kind = fill_style::NONE;
      return;
    }
    f->m_color = stops.front().color;  // what lines of this style draw
    if (spread_mode == 3) spread_mode = 0;  // reserved: padded
    make_gradient(type, m, stops, spread_mode, interpolation == 1, focal, f);
  } else if (type >= 0x40 && type <= 0x43) {
    f->m_kind = (type == 0x41 || type == 0x43) ? fill_style::BITMAP_CLIP : fill_style::BITMAP_REPEAT;
    f->m_bitmap_id = in->read_u16();
    matrix m;
    in->read_matrix(&m);
    // The tag maps bitmap pixels to shape space (twips); drawing needs the way back.
    f->m_bitmap_matrix.set_inverse(m);
  } else {
    log_error("error: unknown fill style type 0x%x\n", type);
    f->m_kind = fill_style::NONE;
    // The length of an unknown record cannot be told, so nothing after it could be read in step;
    // the rest of the data is used up instead.
    in->read_span(in->remaining());
  }
}

// Appends to both tables without clearing them, since shape_def::read calls it again for tables
// that appear among the edge records.
void read_styles(stream* in, int tag_type, std::vector<fill_style>* fills, std::vector<line_style>* lines) {
  int count = in->read_u8();
  // From tag type 22 on, a count byte of 255 means that the real count follows in 16 bits.
  if (count == 0xFF && tag_type >= 22) count = in->read_u16();
  for (int i = 0; i < count && !in->failed(); i++) {
    fill_style f;
    read_fill_style(in, tag_type, &f);
    // Styles over the limit are still read, just not stored, so the stream stays in step with the
    // records that follow.
    if (static_cast<int>(fills->size()) < kMaxStyles) fills->push_back(f);
  }
  count = in->read_u8();
  if (count == 0xFF && tag_type >= 22) count = in->read_u16();
  for (int i = 0; i < count && !in->failed(); i++) {
    line_style l;
    l.m_width = in->read_u16();
    if (tag_type == 83) {
      int flags = in->read_u16();
      // Bits 12 and 13 give the join; the value 2 is a miter join and has one more field to skip.
      if (((flags >> 12) & 3) == 2) in->read_u16();  // miter limit
      if (flags & 0x0800) {
        fill_style f;
        read_fill_style(in, tag_type, &f);
        // A line that has a fill style is drawn in one plain colour: the solid colour, or the
        // first stop of a gradient.
        l.m_color = f.m_color;
      } else {
        in->read_rgba(&l.m_color);
      }
    } else if (tag_type >= 32) {
      in->read_rgba(&l.m_color);
    } else {
      in->read_rgb(&l.m_color);
    }
    if (static_cast<int>(lines->size()) < kMaxStyles) lines->push_back(l);
  }
}

// Gathers loose segments per fill style, style n in slot n - 1. Neither order nor direction
// matters, because the fill is worked out even-odd.
struct path_builder {
  std::vector<std::vector<float>> fill_segments;  // per fill style: x0,y0,x1,y1 ...

  void add_segment(int fill0, int fill1, float x0, float y0, float x1, float y1) {
    if (fill0 == fill1) return;  // same style on both sides: an inner edge
    // An edge between two fills bounds both, so it goes into both lists; style 0 means no fill on
    // that side.
    for (int f : {fill0, fill1}) {
      if (f <= 0 || f > static_cast<int>(fill_segments.size())) continue;
      auto& v = fill_segments[f - 1];
      v.insert(v.end(), {x0, y0, x1, y1});
    }
  }
};

}  // namespace

// Glyph records come without bounds or style tables, so one default fill is supplied as style 1.
// Tag type 2 also keeps read() from accepting new style tables midway.
bool shape_def::read_glyph(stream* in) {
  m_glyph = true;
  m_fills.assign(1, fill_style{});
  return read(in, 2, nullptr);
}

// Turns the records into m_path, curves kept as curves; flattening waits for at_level. Glyphs and
// morph shapes have their styles set by the caller, so their data starts at the records. If the
// data ends early, the edges read so far stay and the result is still true.
bool shape_def::read(stream* in, int tag_type, movie_def_impl* m) {
  m_movie = m;
  if (!m_glyph && !m_morph_end) {
    in->read_rect(&m_bound);
    // This tag carries a second rectangle and a flags byte; they are read just to get past them.
    if (tag_type == 83) {
      rect edges;
      in->read_rect(&edges);
      in->read_u8();
    }
    read_styles(in, tag_type, &m_fills, &m_line_styles);
  }
  in->align();
  int fill_bits = static_cast<int>(in->read_uint(4));
  int line_bits = static_cast<int>(in->read_uint(4));

  m_path.clear();
  // Flattened levels belong to the old path and have to go with it.
  m_levels.clear();
  bool overflow = false;
  bool new_strip = true;
  int fill_base = 0, line_base = 0;  // style offsets after new style tables
  int fill0 = 0, fill1 = 0, line = 0;
  float x = 0, y = 0;    // where the pen stands, as drawn
  float rx = 0, ry = 0;  // where the records put it (a morph draws between these and its end shape's)
  size_t end_index = 0;
  point end_pen;
  // The end shape's record that matches a record of the start shape.
  auto end_record = [&](bool move) -> const morph_edge* {
    if (!m_morph_end) return nullptr;
    // Edges pair up by their order. When an edge is wanted, moves in the end shape are stepped
    // over and kept in end_pen; when a move is wanted and an edge is next, nothing is used up.
    while (end_index < m_morph_end->size()) {
      const morph_edge& e = (*m_morph_end)[end_index];
      if (e.move == move) {
        end_index++;
        return &e;
      }
      if (move) return nullptr;  // the end shape does not move here: it stays where it is
      end_pen = e.a;             // a move only the end shape makes
      end_index++;
    }
    return nullptr;
  };
  auto between = [&](float sx, float sy, point e) {
    float t = m_morph_ratio;
    return point{sx + (e.m_x - sx) * t, sy + (e.m_y - sy) * t};
  };
  auto flush_line = [&]() { new_strip = true; };
  // Straight when the control point is null.
  auto add_edge = [&](const point* control, float x1, float y1) {
    if (m_path.size() >= kMaxSegments) {
      overflow = true;
      return;
    }
    // The edge records the styles in force now and starts from the pen as drawn, so edges of a
    // morph join up. Only the first edge after a flush is marked as starting a strip.
    path_edge e{fill0, fill1, line, control != nullptr, new_strip, x, y, 0, 0, x1, y1};
    if (control) {
      e.cx = control->m_x;
      e.cy = control->m_y;
    }
    m_path.push_back(e);
    new_strip = false;
    x = x1;
    y = y1;
  };

  for (;;) {
    if (in->failed() || overflow) break;
    bool edge = in->read_bool();
    if (!edge) {
      unsigned flags = in->read_uint(5);
      if (flags == 0) break;
      // A move gives an absolute position in the shape, not an offset from the pen.
      if (flags & 0x01) {
        int bits = static_cast<int>(in->read_uint(5));
        rx = static_cast<float>(in->read_sint(bits));
        ry = static_cast<float>(in->read_sint(bits));
        x = rx;
        y = ry;
        if (m_morph_end) {
          if (const morph_edge* e = end_record(true)) end_pen = e->a;
          // Both positions are needed from here on: rx and ry stay on the start shape, since later
          // offsets count from there, while x and y hold the point between the two shapes.
          point p = between(rx, ry, end_pen);
          x = p.m_x;
          y = p.m_y;
        }
        flush_line();
      }
      auto style_index = [](unsigned v, int base) { return v == 0 ? 0 : static_cast<int>(v) + base; };
      if (flags & 0x02) fill0 = style_index(in->read_uint(fill_bits), fill_base);
      if (flags & 0x04) fill1 = style_index(in->read_uint(fill_bits), fill_base);
      if (flags & 0x08) {
        line = style_index(in->read_uint(line_bits), line_base);
        flush_line();
      }
      // New tables are added behind the old ones and later indices are shifted: after three fills,
      // index 1 means style 4. The bit widths are read again because they belong to the new
      // tables.
      if ((flags & 0x10) && tag_type >= 22) {
        flush_line();
        fill_base = static_cast<int>(m_fills.size());
        line_base = static_cast<int>(m_line_styles.size());
        read_styles(in, tag_type, &m_fills, &m_line_styles);
        fill_bits = static_cast<int>(in->read_uint(4));
        line_bits = static_cast<int>(in->read_uint(4));
        fill0 = fill1 = line = 0;
      }
      // An index past its table becomes 0, no style. This is what lets display() index the tables
      // with style - 1 unchecked.
      if (fill0 > static_cast<int>(m_fills.size())) fill0 = 0;
      if (fill1 > static_cast<int>(m_fills.size())) fill1 = 0;
      if (line > static_cast<int>(m_line_styles.size())) line = 0;
      continue;
    }
    bool straight = in->read_bool();
    int bits = static_cast<int>(in->read_uint(4)) + 2;
    if (straight) {
      float dx = 0, dy = 0;
      // One bit chooses a general line with both offsets; otherwise the next bit tells a vertical
      // line from a horizontal one.
      if (in->read_bool()) {
        dx = static_cast<float>(in->read_sint(bits));
        dy = static_cast<float>(in->read_sint(bits));
      } else if (in->read_bool()) {
        dy = static_cast<float>(in->read_sint(bits));
      } else {
        dx = static_cast<float>(in->read_sint(bits));
      }
      // Offsets count from the start shape's own pen, not from the blended one.
      float ax = rx + dx, ay = ry + dy;
      const morph_edge* e = end_record(false);
      if (!m_morph_end || (e && !e->curve)) {
        point a = e ? between(ax, ay, e->a) : point{ax, ay};
        if (e) end_pen = e->a;
        rx = ax;
        ry = ay;
        add_edge(nullptr, a.m_x, a.m_y);
        continue;
      }
      // Straight here, curved in the end shape: a curve whose control sits halfway.
      float cx = (rx + ax) / 2, cy = (ry + ay) / 2;
      // If the end shape has run out of edges, the target is its last pen position, so the surplus
      // edges shrink towards that point as the ratio grows.
      point end_a = e ? e->a : end_pen, end_c = e ? e->c : end_pen;
      if (e) end_pen = e->a;
      rx = ax;
      ry = ay;
      point c = between(cx, cy, end_c), a = between(ax, ay, end_a);
      add_edge(&c, a.m_x, a.m_y);
    } else {
      // The control point is relative to the pen, and the end point to the control point.
      float cx = rx + static_cast<float>(in->read_sint(bits));
      float cy = ry + static_cast<float>(in->read_sint(bits));
      float ax = cx + static_cast<float>(in->read_sint(bits));
      float ay = cy + static_cast<float>(in->read_sint(bits));
      rx = ax;
      ry = ay;
      if (m_morph_end) {
        const morph_edge* e = end_record(false);
        point end_a = e ? e->a : end_pen, end_c = e ? e->c : end_pen;
        if (e) end_pen = e->a;
        point c = between(cx, cy, end_c), a = between(ax, ay, end_a);
        cx = c.m_x;
        cy = c.m_y;
        ax = a.m_x;
        ay = a.m_y;
      }
      point c{cx, cy};
      add_edge(&c, ax, ay);
    }
  }
  if (overflow) log_error("error: shape has more than %zu edges; the rest is left out\n", kMaxSegments);
  if (in->failed()) log_error("error: shape records run past their tag\n");
  return true;
}

int shape_def::level_for(const matrix& m) {
  // Pixels per twip of the shape along its longer axis, against the movie's own 1/20.
  float sx = std::hypot(m.m_[0][0], m.m_[1][0]), sy = std::hypot(m.m_[0][1], m.m_[1][1]);
  // A zoom of 3 gives a log2 of about 1.58 and so level 2, made for 4 times: curves are flattened
  // for at least the drawn size, within the level limits. The small subtraction keeps an exact
  // power of two on its own level in spite of rounding.
  float zoom = std::max(sx, sy) * get_display_pixel_scale() * 20;
  // A collapsed or broken matrix has no usable logarithm, so it takes level 0.
  if (!std::isfinite(zoom) || zoom <= 0) return 0;
  return std::clamp(static_cast<int>(std::ceil(std::log2(zoom) - 1e-4f)), kMinLevel, kMaxLevel);
}

// Returns the outline flattened for level n, building it on first use. The reference points into
// m_levels and holds until that level is dropped, which a later call for another level may do.
const shape_def::level& shape_def::at_level(int n) const {
  auto it = m_levels.find(n);
  if (it != m_levels.end()) return it->second;
  if (m_levels.size() >= kMaxLevelsKept) {
    // Keep the levels nearest the one asked for.
    auto far = m_levels.begin();
    // The map is sorted by level, so the farthest one is either the first or the last. With -1, 0,
    // 1 and 2 kept and 4 asked for, -1 goes.
    if (std::abs(std::prev(m_levels.end())->first - n) > std::abs(far->first - n))
      far = std::prev(m_levels.end());
    m_levels.erase(far);
  }
  level& out = m_levels[n];
  // Twips a flattened curve may stray at this scale.
  const float tolerance = kMaxCurveErrorPx * 20 / std::ldexp(1.0f, n);
  path_builder pb;
  pb.fill_segments.resize(m_fills.size());
  line_strip current;
  auto flush_line = [&]() {
    if (current.coords.size() >= 4 && current.style > 0) out.lines.push_back(current);
    current.coords.clear();
  };
  size_t segments = 0;
  bool overflow = false;
  auto add_segment = [&](const path_edge& e, float x0, float y0, float x1, float y1) {
    pb.add_segment(e.fill0, e.fill1, x0, y0, x1, y1);
    if (e.line > 0) {
      // A strip opens with both points of its first segment; after that just the end points are
      // added, since each segment starts where the last one stopped.
      if (current.coords.empty() || current.style != e.line) {
        flush_line();
        current.style = e.line;
        current.coords = {x0, y0};
      }
      current.coords.insert(current.coords.end(), {x1, y1});
    }
  };
  for (const path_edge& e : m_path) {
    if (e.new_strip) flush_line();
    if (!e.curve) {
      segments++;
      add_segment(e, e.x0, e.y0, e.x1, e.y1);
      continue;
    }
    // A quadratic's chords of 1/n of its parameter stray at most |p0 - 2c + p1| / (4 n^2).
    float ddx = e.x0 - 2 * e.cx + e.x1, ddy = e.y0 - 2 * e.cy + e.y1;
    // A curve from (0,0) to (400,0) with its control at (200,200) has a length of 400 here, so it
    // takes 5 chords at level 0 and 10 at level 2.
    float need = std::ceil(std::sqrt(std::hypot(ddx, ddy) / (4 * tolerance)));
    // The clamp comes before the cast, so a huge value cannot overflow the int, and a curve that
    // is really straight still gets one step.
    int steps = std::isfinite(need) ? static_cast<int>(std::clamp(need, 1.0f, 1024.0f)) : 1;
    // Past the budget a curve becomes a single chord: coarser, but the outline still closes.
    if (segments + steps > kMaxFlatSegments) {
      overflow = true;
      steps = 1;
    }
    segments += steps;
    float px = e.x0, py = e.y0;
    for (int i = 1; i <= steps; i++) {
      float t = static_cast<float>(i) / steps, u = 1 - t;
      // The last point is taken from the edge itself, not computed, so that it meets the next edge
      // exactly.
      float qx = i == steps ? e.x1 : u * u * e.x0 + 2 * u * t * e.cx + t * t * e.x1;
      float qy = i == steps ? e.y1 : u * u * e.y0 + 2 * u * t * e.cy + t * t * e.y1;
      add_segment(e, px, py, qx, qy);
      px = qx;
      py = qy;
    }
  }
  flush_line();
  if (overflow) log_error("error: shape's curves are too many to draw smoothly at this scale\n");
  // Meshes come out in the order of their styles, which is also the order display() paints them
  // in. An unfilled or empty style gets none.
  for (size_t i = 0; i < pb.fill_segments.size(); i++) {
    if (pb.fill_segments[i].empty()) continue;
    mesh me;
    me.style = static_cast<int>(i) + 1;
    tessellate_even_odd(pb.fill_segments[i], &me.triangles);
    if (!me.triangles.empty()) out.meshes.push_back(std::move(me));
  }
  return out;
}

// Cuts the outline at every y where an edge starts or ends, so within a band edges run right
// through. Sorted by x, the crossings are taken in pairs, each pair a trapezoid. A square from 0
// to 10 with a hole from 3 to 7 has crossings 0, 3, 7 and 10 in its middle band, so 0 to 3 and 7
// to 10 are filled. Triangles are appended to tris.
void tessellate_even_odd(const std::vector<float>& segs, std::vector<float>* tris) {
  struct edge {
    float x0, y0, x1, y1;  // y0 < y1
  };
  std::vector<edge> edges;
  std::vector<float> ys;
  for (size_t i = 0; i + 3 < segs.size(); i += 4) {
    float x0 = segs[i], y0 = segs[i + 1], x1 = segs[i + 2], y1 = segs[i + 3];
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) continue;
    // A horizontal edge bounds no band from the side; its neighbours already supply its y.
    if (y0 == y1) continue;
    if (y0 > y1) {
      // Even-odd filling ignores direction, so edges can be turned to run towards larger y.
      std::swap(x0, x1);
      std::swap(y0, y1);
    }
    edges.push_back({x0, y0, x1, y1});
    ys.push_back(y0);
    ys.push_back(y1);
  }
  if (edges.empty()) return;
  std::sort(ys.begin(), ys.end());
  // Repeated values would make bands of no height.
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  // Sorted by starting y, so that next only ever moves forward. active holds pointers into this
  // vector, so it must not change after this.
  std::sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) { return a.y0 < b.y0; });
  std::vector<const edge*> active;
  size_t next = 0;
  std::vector<std::pair<float, const edge*>> crossing;
  // Bounded work: a crafted shape of many long edges must not stall a frame.
  size_t work = 0;
  constexpr size_t kMaxWork = 20000000;
  for (size_t b = 0; b + 1 < ys.size(); b++) {
    // Counts the edges looked at per band. When the limit is reached, the triangles made so far
    // are kept.
    work += active.size() + 1;
    if (work > kMaxWork) {
      log_error("error: shape is too complex to fill; the rest of it is left out\n");
      return;
    }
    float ya = ys[b], yb = ys[b + 1];
    while (next < edges.size() && edges[next].y0 <= ya) active.push_back(&edges[next++]);
    active.erase(std::remove_if(active.begin(), active.end(), [&](const edge* e) { return e->y1 <= ya; }),
                 active.end());
    crossing.clear();
    // Crossings are ordered halfway down the band, because at its borders edges that share a
    // corner would tie.
    float ym = (ya + yb) * 0.5f;
    for (const edge* e : active) {
      if (e->y0 > ya || e->y1 < yb) continue;
      float t = (ym - e->y0) / (e->y1 - e->y0);
      crossing.emplace_back(e->x0 + (e->x1 - e->x0) * t, e);
    }
    std::sort(crossing.begin(), crossing.end(),
              [](const auto& a, const auto& c) { return a.first < c.first; });
    auto x_at = [](const edge* e, float yy) { return e->x0 + (e->x1 - e->x0) * ((yy - e->y0) / (e->y1 - e->y0)); };
    // A crossing without a partner, as an open outline can leave, is ignored.
    for (size_t i = 0; i + 1 < crossing.size(); i += 2) {
      const edge* l = crossing[i].second;
      const edge* r = crossing[i + 1].second;
      float la = x_at(l, ya), lb = x_at(l, yb), ra = x_at(r, ya), rb = x_at(r, yb);
      // Two triangles per trapezoid; either may have no area where the two edges meet in a point.
      tris->insert(tris->end(), {la, ya, ra, ya, lb, yb, ra, ya, rb, yb, lb, yb});
    }
  }
}

static bool point_in_triangles(const std::vector<float>& t, float x, float y) {
  for (size_t i = 0; i + 5 < t.size(); i += 6) {
    float ax = t[i], ay = t[i + 1], bx = t[i + 2], by = t[i + 3], cx = t[i + 4], cy = t[i + 5];
    float d1 = (x - bx) * (ay - by) - (ax - bx) * (y - by);
    float d2 = (x - cx) * (by - cy) - (bx - cx) * (y - cy);
    float d3 = (x - ax) * (cy - ay) - (cx - ax) * (y - ay);
    bool neg = d1 < 0 || d2 < 0 || d3 < 0;
    bool pos = d1 > 0 || d2 > 0 || d3 > 0;
    // The point is inside when it does not lie on opposite sides of two edges. This works for
    // either winding, and a point on an edge counts as inside.
    if (!(neg && pos)) return true;
  }
  return false;
}

bool shape_def::point_test(float x, float y) const {
  // The bounds are a cheap first test before every triangle is tried. The point is in the shape's
  // own coordinates.
  if (!m_bound.point_test(x, y)) return false;
  for (const auto& me : meshes())
    if (point_in_triangles(me.triangles, x, y)) return true;
  return false;
}

void shape_def::display(const matrix& m, const cxform& cx) {
  render_handler* r = get_render_handler();
  if (!r) return;
  r->set_matrix(m);
  r->set_color_transform(cx);
  // Nothing below may ask for another level, since that could drop the one this reference points
  // to.
  const level& drawn = at_level(level_for(m));
  for (const auto& me : drawn.meshes) {
    const fill_style& f = m_fills[me.style - 1];
    if (f.m_kind == fill_style::NONE) continue;
    bitmap_info* bi = nullptr;
    // Tested before the kind, because a gradient also carries a bitmap kind but has no bitmap id
    // to look up.
    if (f.m_gradient) bi = f.m_gradient.get();
    else if (f.m_kind != fill_style::SOLID && m_movie) bi = m_movie->get_bitmap_info(f.m_bitmap_id);
    if (bi) r->set_fill_bitmap(0, bi, f.m_bitmap_matrix, f.m_kind == fill_style::BITMAP_CLIP ? 1 : 0, 0);
    else if (f.m_kind == fill_style::SOLID) r->set_fill_color(0, f.m_color);
    else continue;  // a bitmap fill whose bitmap is missing draws nothing
    r->draw_triangles(me.triangles.data(), static_cast<int>(me.triangles.size() / 2));
  }
  // Lines come after the fills, so they lie on top of them. Points are passed as pairs, hence half
  // the number of floats.
  for (const auto& l : drawn.lines) {
    const line_style& ls = m_line_styles[l.style - 1];
    r->set_line_color(ls.m_color);
    r->set_line_width(ls.m_width);
    r->draw_line_strip(l.coords.data(), static_cast<int>(l.coords.size() / 2));
  }
}



// ---- morph shapes ------------------------------------------------------------------------------

namespace {

// One fill at both ends of the morph: c0, m0 and s0 for the start, c1, m1 and s1 for the end.
// morph_def::at blends them into an ordinary fill_style.
struct morph_fill {
  int type = 0;
  rgba c0, c1;
  matrix m0, m1;
  std::vector<gradient_stop> s0, s1;
  int bitmap_id = 0;
};

struct morph_line {
  float w0 = 20, w1 = 20;
  rgba c0, c1;
};

uint8_t mix(uint8_t a, uint8_t b, float t) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); }

rgba mix(const rgba& a, const rgba& b, float t) {
  rgba c;
  c.m_r = mix(a.m_r, b.m_r, t);
  c.m_g = mix(a.m_g, b.m_g, t);
  c.m_b = mix(a.m_b, b.m_b, t);
  c.m_a = mix(a.m_a, b.m_a, t);
  return c;
}

matrix mix(const matrix& a, const matrix& b, float t) {
  matrix m;
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++) m.m_[r][c] = a.m_[r][c] + (b.m_[r][c] - a.m_[r][c]) * t;
  return m;
}

// Start and end values alternate in the data, and colours have alpha whatever the tag.
void read_morph_fill(stream* in, morph_fill* f) {
  f->type = in->read_u8();
  if (f->type == 0x00) {
    in->read_rgba(&f->c0);
    in->read_rgba(&f->c1);
  } else if (f->type == 0x10 || f->type == 0x12 || f->type == 0x13) {
    in->read_matrix(&f->m0);
    in->read_matrix(&f->m1);
    // Only the low four bits, the count, are used; morph gradients are drawn padded and mixed
    // plainly.
    int count = in->read_u8() & 0x0F;
    for (int i = 0; i < count && !in->failed(); i++) {
      gradient_stop a, b;
      a.ratio = in->read_u8();
      in->read_rgba(&a.color);
      b.ratio = in->read_u8();
      in->read_rgba(&b.color);
      // Both lists grow together, so morph_def::at can walk them with one index.
      f->s0.push_back(a);
      f->s1.push_back(b);
    }
    if (f->type == 0x13) f->type = 0x12;  // no focal point is kept for morphs
  } else if (f->type >= 0x40 && f->type <= 0x43) {
    f->bitmap_id = in->read_u16();
    in->read_matrix(&f->m0);
    in->read_matrix(&f->m1);
  } else {
    log_error("error: unknown morph fill style type 0x%x\n", f->type);
    // No case in morph_def::at matches -1, so the entry becomes a fill that draws nothing while
    // keeping its place in the table.
    f->type = -1;
    in->read_span(in->remaining());
  }
}

// The records of a shape as absolute points, for the end shape of a morph.
std::vector<shape_def::morph_edge> read_end_edges(stream* in) {
  std::vector<shape_def::morph_edge> out;
  in->align();
  int fill_bits = static_cast<int>(in->read_uint(4));
  int line_bits = static_cast<int>(in->read_uint(4));
  float x = 0, y = 0;
  while (!in->failed() && out.size() < kMaxSegments) {
    if (!in->read_bool()) {
      unsigned flags = in->read_uint(5);
      if (flags == 0) break;
      if (flags & 0x01) {
        int bits = static_cast<int>(in->read_uint(5));
        x = static_cast<float>(in->read_sint(bits));
        y = static_cast<float>(in->read_sint(bits));
        shape_def::morph_edge e;
        e.move = true;
        e.a = e.c = {x, y};
        out.push_back(e);
      }
      // Style numbers are read to stay in step and then dropped: a morph is styled by its start
      // shape's records.
      if (flags & 0x02) in->read_uint(fill_bits);
      if (flags & 0x04) in->read_uint(fill_bits);
      if (flags & 0x08) in->read_uint(line_bits);
      continue;
    }
    shape_def::morph_edge e;
    bool straight = in->read_bool();
    int bits = static_cast<int>(in->read_uint(4)) + 2;
    if (straight) {
      float dx = 0, dy = 0;
      if (in->read_bool()) {
        dx = static_cast<float>(in->read_sint(bits));
        dy = static_cast<float>(in->read_sint(bits));
      } else if (in->read_bool()) {
        dy = static_cast<float>(in->read_sint(bits));
      } else {
        dx = static_cast<float>(in->read_sint(bits));
      }
      // A straight edge also gets a control point, halfway along, so it can be paired with a curve
      // in the start shape.
      e.c = {x + dx / 2, y + dy / 2};
      x += dx;
      y += dy;
    } else {
      e.curve = true;
      float cx = x + static_cast<float>(in->read_sint(bits));
      float cy = y + static_cast<float>(in->read_sint(bits));
      e.c = {cx, cy};
      x = cx + static_cast<float>(in->read_sint(bits));
      y = cy + static_cast<float>(in->read_sint(bits));
    }
    e.a = {x, y};
    out.push_back(e);
  }
  return out;
}

}  // namespace

// Keeps a morph as raw data for the start shape and parsed edges for the end shape. at() replays
// the start records against those edges and yields an ordinary shape_def, which the instances then
// draw and test like any other.
class morph_def : public character_def {
 public:
  bool read(stream* in, int tag_type, movie_def_impl* m);
  character* create_instance(player* p, character* parent, int id) override;
  rect get_bound() const override { return m_bound; }
  // The shape at a place ratio (0..65535), made on first use.
  shape_def* at(int ratio);

 private:
  movie_def_impl* m_movie = nullptr;
  int m_tag_type = 46;
  rect m_bound;
  std::vector<morph_fill> m_fills;
  std::vector<morph_line> m_lines;
  std::shared_ptr<const std::vector<uint8_t>> m_data;
  size_t m_start = 0, m_end = 0;  // the start shape's records
  std::vector<shape_def::morph_edge> m_end_edges;
  // Owns the shapes handed out by at(); a pointer from there is good until its entry is dropped.
  std::map<int, std::shared_ptr<shape_def>> m_shapes;
};

namespace {

// Holds no outline of its own: it asks the definition for the shape at its current ratio each
// time. The casts rely on create_instance setting m_def to a morph_def.
class morph_instance : public generic_character {
 public:
  using generic_character::generic_character;
  void display() override {
    if (!m_visible) return;
    if (shape_def* s = static_cast<morph_def*>(m_def)->at(m_ratio)) s->display(get_world_matrix(), get_world_cxform());
  }
  bool point_test(float x, float y) override {
    if (!m_visible) return false;
    shape_def* s = static_cast<morph_def*>(m_def)->at(m_ratio);
    matrix inv;
    // The point arrives in the parent's coordinates and has to be taken into the shape's own.
    inv.set_inverse(m_matrix);
    point p = inv.transform({x, y});
    return s && s->point_test(p.m_x, p.m_y);
  }
};

}  // namespace

character* morph_def::create_instance(player* p, character* parent, int id) {
  auto* ch = p->alloc<morph_instance>(parent, id);
  ch->m_def = this;
  return ch;
}

bool morph_def::read(stream* in, int tag_type, movie_def_impl* m) {
  m_movie = m;
  m_tag_type = tag_type;
  m_data = m->m_data;
  in->read_rect(&m_bound);
  rect end_bound;
  in->read_rect(&end_bound);
  if (tag_type == 84) {
    rect edges;
    in->read_rect(&edges);
    in->read_rect(&edges);
    in->read_u8();
  }
  // One box around both ends serves every ratio, so the bounds test in point_test need not be
  // worked out per shape.
  m_bound.m_x_min = std::min(m_bound.m_x_min, end_bound.m_x_min);
  m_bound.m_y_min = std::min(m_bound.m_y_min, end_bound.m_y_min);
  m_bound.m_x_max = std::max(m_bound.m_x_max, end_bound.m_x_max);
  m_bound.m_y_max = std::max(m_bound.m_y_max, end_bound.m_y_max);
  uint32_t offset = in->read_u32();
  // The offset counts from the byte after its own field: read at position 40, an offset of 100
  // means the end shape is at 144.
  size_t offset_base = in->get_position();
  int count = in->read_u8();
  if (count == 0xFF) count = in->read_u16();
  for (int i = 0; i < count && !in->failed(); i++) {
    morph_fill f;
    read_morph_fill(in, &f);
    if (static_cast<int>(m_fills.size()) < kMaxStyles) m_fills.push_back(f);
  }
  count = in->read_u8();
  if (count == 0xFF) count = in->read_u16();
  for (int i = 0; i < count && !in->failed(); i++) {
    morph_line l;
    l.w0 = in->read_u16();
    l.w1 = in->read_u16();
    if (tag_type == 84) {
      int flags = in->read_u16();
      if (((flags >> 12) & 3) == 2) in->read_u16();
      if (flags & 0x0800) {
        morph_fill f;
        read_morph_fill(in, &f);
        // A gradient line takes its first stop at each end, as plain shapes do.
        l.c0 = f.s0.empty() ? f.c0 : f.s0.front().color;
        l.c1 = f.s1.empty() ? f.c1 : f.s1.front().color;
      } else {
        in->read_rgba(&l.c0);
        in->read_rgba(&l.c1);
      }
    } else {
      in->read_rgba(&l.c0);
      in->read_rgba(&l.c1);
    }
    if (static_cast<int>(m_lines.size()) < kMaxStyles) m_lines.push_back(l);
  }
  if (in->failed()) return false;
  // The start records are just located here; they are read in at(), once for every ratio that has
  // to be built.
  m_start = in->get_position();
  size_t end_pos = offset_base + offset;
  m_end = std::min(end_pos, in->get_tag_end_position());
  // The end shape must lie behind the start records and before the end of the tag, otherwise the
  // morph is refused.
  if (offset == 0 || end_pos >= in->get_tag_end_position() || end_pos < m_start) {
    log_error("error: morph shape's end shape lies outside its tag\n");
    return false;
  }
  in->set_position(end_pos);
  m_end_edges = read_end_edges(in);
  // An end shape that is cut short is accepted with the edges it has; start edges left without a
  // partner move to its last point.
  in->clear_failed();
  return true;
}

shape_def* morph_def::at(int ratio) {
  ratio = std::clamp(ratio, 0, 65535);
  auto it = m_shapes.find(ratio);
  if (it != m_shapes.end()) return it->second.get();
  // Drops the entry with the smallest ratio, since the map is sorted. Pointers to that shape are
  // no longer valid afterwards.
  if (m_shapes.size() >= 64) m_shapes.erase(m_shapes.begin());
  float t = ratio / 65535.0f;
  auto s = std::make_shared<shape_def>();
  for (const morph_fill& f : m_fills) {
    fill_style fs;
    if (f.type == 0x00) {
      fs.m_color = mix(f.c0, f.c1, t);
    } else if (f.type == 0x10 || f.type == 0x12) {
      std::vector<gradient_stop> stops;
      for (size_t i = 0; i < f.s0.size(); i++)
        stops.push_back({static_cast<int>(std::lround(f.s0[i].ratio + (f.s1[i].ratio - f.s0[i].ratio) * t)),
                         mix(f.s0[i].color, f.s1[i].color, t)});
      if (stops.empty()) fs.m_kind = fill_style::NONE;
      else make_gradient(f.type, mix(f.m0, f.m1, t), stops, 0, false, 0, &fs);
    } else if (f.type >= 0x40) {
      fs.m_kind = (f.type == 0x41 || f.type == 0x43) ? fill_style::BITMAP_CLIP : fill_style::BITMAP_REPEAT;
      fs.m_bitmap_id = f.bitmap_id;
      // The matrices are blended first and then inverted; blending two inverses would give a
      // different movement.
      fs.m_bitmap_matrix.set_inverse(mix(f.m0, f.m1, t));
    } else {
      fs.m_kind = fill_style::NONE;
    }
    // Each fill is pushed, even one that draws nothing, because the records refer to styles by
    // position.
    s->m_fills.push_back(fs);
  }
  for (const morph_line& l : m_lines) {
    line_style ls;
    ls.m_width = l.w0 + (l.w1 - l.w0) * t;
    ls.m_color = mix(l.c0, l.c1, t);
    s->m_line_styles.push_back(ls);
  }
  // Has to be set before read(), which then skips bounds and style tables and pairs its edges with
  // these. It is needed during the read alone and is cleared afterwards.
  s->m_morph_end = &m_end_edges;
  s->m_morph_ratio = t;
  s->m_bound = m_bound;
  stream in(m_data);
  in.set_position(m_start);
  // The limit stops damaged start records from running on into the end shape.
  in.push_limit(m_end);
  s->read(&in, m_tag_type == 84 ? 83 : 32, m_movie);
  s->m_morph_end = nullptr;
  m_shapes[ratio] = s;
  return s.get();
}

void define_morph_shape_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto morph = std::make_shared<morph_def>();
  // A morph that cannot be read still gets its id, as an empty character, so that later references
  // to the id find something.
  if (morph->read(in, tag_type, m)) m->add_character(id, morph);
  else m->add_character(id, std::make_shared<empty_def>());
}

}  // namespace gameswf
