/*
 * Paints the player's draw calls into an in-memory pixel array and records its sounds, log lines
 * and traces, so tests can compare results with expected values. Matrix, colour transform, fill
 * and mask mode are state: they must be set before the triangles or lines that use them, and
 * coordinates reach pixels through the matrix and a division by 20. Triangles and lines end in one
 * blend step, which applies the mask layers before it mixes colours. Movies are loaded through a
 * temporary file, and a geometric check judges a finished picture against a path.
 */
#include "gameswf/swf_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "gameswf/tu_file.h"

namespace swftest {

raster_handler::raster_handler(int w, int h, color background)
    : m_w(w), m_h(h), m_background(background), m_pixels(static_cast<size_t>(w) * h, background) {}

// Dropping the stencil also drops open mask layers; blend allocates a zeroed one at the next
// pixel. The matrix, the fill and the call counters survive a clear.
void raster_handler::clear() {
  std::fill(m_pixels.begin(), m_pixels.end(), m_background);
  m_stencil.clear();
  m_mask_level = 0;
}

// Outside the picture the alpha is 0, whereas a pixel that blend has painted has alpha 255.
color raster_handler::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= m_w || y >= m_h) return {0, 0, 0, 0};
  return m_pixels[static_cast<size_t>(y) * m_w + x];
}

gameswf::bitmap_info* raster_handler::create_bitmap_deferred(const gameswf::image_bitmap_info::deferred& d) {
  auto* b = new gameswf::image_bitmap_info();
  b->set_deferred(d);
  return b;
}

// The colour transform is applied here, so a transform set afterwards does not change this fill.
void raster_handler::set_fill_color(int, gameswf::rgba c) {
  m_fill_kind = 1;
  gameswf::rgba t = m_cxform.transform(c);
  m_fill = {t.m_r, t.m_g, t.m_b, t.m_a};
}

// Only the pointer is kept, so the bitmap must outlive the triangles filled with it. The matrix
// takes shape coordinates in twips to texels, and a nonzero wrap means clamping to the edge.
void raster_handler::set_fill_bitmap(int, gameswf::bitmap_info* bi, const gameswf::matrix& m, int wrap, int) {
  m_fill_kind = 2;
  m_bitmap = bi;
  m_bitmap_matrix = m;
  m_clamp = wrap != 0;
  bitmap_fills++;
  wraps.push_back(wrap);
}

// Closes both begin_mask and clear_mask. The level moves only here because blend compares with the
// old level while the mask shape is drawn: at level 0 covered pixels go from 0 to 1 layers, then
// the level becomes 1.
void raster_handler::end_mask() {
  if (m_mask_mode == 1) m_mask_level++;
  else if (m_mask_mode == 2 && m_mask_level > 0) m_mask_level--;
  m_mask_mode = 0;
}

void raster_handler::blend(int x, int y, color c) {
  if (x < 0 || y < 0 || x >= m_w || y >= m_h) return;
  if (m_stencil.empty()) m_stencil.assign(m_pixels.size(), 0);
  uint8_t& layers = m_stencil[static_cast<size_t>(y) * m_w + x];
  if (m_mask_mode != 0) {
    // Each pixel counts once per layer, however many triangles cover it.
    if (m_mask_mode == 1 && layers == m_mask_level) layers++;
    else if (m_mask_mode == 2 && layers == m_mask_level) layers--;
    return;
  }
  // With two masks open only pixels holding 2 layers are painted, which is the intersection of the
  // masks.
  if (layers != m_mask_level) return;
  color& d = m_pixels[static_cast<size_t>(y) * m_w + x];
  // Source-over with integer truncation: white at alpha 128 over black gives 255 * 128 / 255 =
  // 128.
  auto mix = [&](uint8_t s, uint8_t o) { return static_cast<uint8_t>((s * c.a + o * (255 - c.a)) / 255); };
  d = {mix(c.r, d.r), mix(c.g, d.g), mix(c.b, d.b), 255};
}

void raster_handler::fill_triangle(const float* a, const float* b, const float* c) {
  gameswf::point p[3] = {m_matrix.transform({a[0], a[1]}), m_matrix.transform({b[0], b[1]}),
                         m_matrix.transform({c[0], c[1]})};
  // From here the corners are in pixels, at 20 twips each.
  for (auto& q : p) {
    q.m_x /= 20;
    q.m_y /= 20;
  }
  float minx = std::min({p[0].m_x, p[1].m_x, p[2].m_x}), maxx = std::max({p[0].m_x, p[1].m_x, p[2].m_x});
  float miny = std::min({p[0].m_y, p[1].m_y, p[2].m_y}), maxy = std::max({p[0].m_y, p[1].m_y, p[2].m_y});
  // The bounding box is cut to the picture; a triangle wholly outside leaves an empty range and
  // the loops do not run.
  int x0 = std::max(0, static_cast<int>(std::floor(minx))), x1 = std::min(m_w - 1, static_cast<int>(std::ceil(maxx)));
  int y0 = std::max(0, static_cast<int>(std::floor(miny))), y1 = std::min(m_h - 1, static_cast<int>(std::ceil(maxy)));
  gameswf::matrix inv;
  inv.set_inverse(m_matrix);
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) {
      // Coverage is decided at the pixel's centre.
      float px = x + 0.5f, py = y + 0.5f;
      auto edge = [](gameswf::point u, gameswf::point v, float X, float Y) {
        return (v.m_x - u.m_x) * (Y - u.m_y) - (v.m_y - u.m_y) * (X - u.m_x);
      };
      float e0 = edge(p[0], p[1], px, py), e1 = edge(p[1], p[2], px, py), e2 = edge(p[2], p[0], px, py);
      // Accepting either sign makes the winding irrelevant, which mirrored matrices and the
      // alternating triangles of a strip depend on.
      bool inside = (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
      if (!inside) continue;
      if (m_fill_kind == 1) {
        blend(x, y, m_fill);
      } else if (m_fill_kind == 2 && m_bitmap) {
        // Undoes the pixel scale and the drawing matrix to get back to shape twips, where the
        // bitmap matrix applies.
        gameswf::point s = inv.transform({px * 20, py * 20});
        gameswf::point uv = m_bitmap_matrix.transform(s);
        int bw = m_bitmap->get_width(), bh = m_bitmap->get_height();
        const uint8_t* data = m_bitmap->get_data();
        int bpp = m_bitmap->get_bytes_per_pixel();
        if (!data || bw <= 0 || bh <= 0) continue;
        int u = static_cast<int>(std::floor(uv.m_x)), v = static_cast<int>(std::floor(uv.m_y));
        if (m_clamp) {
          u = std::clamp(u, 0, bw - 1);
          v = std::clamp(v, 0, bh - 1);
        } else {
          // The remainder of a negative number is negative in C++, so one width is added: u = -1
          // with bw = 4 gives -1, then 3.
          u = ((u % bw) + bw) % bw;
          v = ((v % bh) + bh) % bh;
        }
        // The cast relies on bitmaps coming from this handler's create functions, which build
        // image_bitmap_info objects.
        auto* img = static_cast<gameswf::image_bitmap_info*>(m_bitmap)->image();
        const uint8_t* px8 = data + static_cast<size_t>(v) * img->m_pitch + static_cast<size_t>(u) * bpp;
        blend(x, y, {px8[0], px8[1], px8[2], bpp == 4 ? px8[3] : uint8_t{255}});
      }
    }
}

// The count is in vertices of two floats each, hence the doubled index; leftover vertices that do
// not fill a triangle are ignored.
void raster_handler::draw_triangles(const float* coords, int count) {
  triangle_calls++;
  for (int i = 0; i + 2 < count; i += 3) fill_triangle(coords + i * 2, coords + i * 2 + 2, coords + i * 2 + 4);
}

// Each vertex from the third on forms a triangle with the two before it, so 4 vertices give 2
// triangles.
void raster_handler::draw_triangle_strip(const float* coords, int count) {
  for (int i = 0; i + 2 < count; i++) fill_triangle(coords + i * 2, coords + i * 2 + 2, coords + i * 2 + 4);
}

void raster_handler::draw_line_strip(const float* coords, int count) {
  line_calls++;
  for (int i = 0; i + 1 < count; i++) {
    gameswf::point a = m_matrix.transform({coords[i * 2], coords[i * 2 + 1]});
    gameswf::point b = m_matrix.transform({coords[i * 2 + 2], coords[i * 2 + 3]});
    // About one step per pixel along the longer axis. The added 1 keeps the divisor above zero for
    // a zero-length segment; 200 twips give 11 steps.
    int steps = static_cast<int>(std::max(std::fabs(b.m_x - a.m_x), std::fabs(b.m_y - a.m_y)) / 20) + 1;
    for (int s = 0; s <= steps; s++) {
      float t = static_cast<float>(s) / steps;
      blend(static_cast<int>((a.m_x + (b.m_x - a.m_x) * t) / 20), static_cast<int>((a.m_y + (b.m_y - a.m_y) * t) / 20),
            m_line);
    }
  }
}

int recording_sound_handler::create_sound(const void* data, int bytes_count, int, format_type format, int rate,
                                          bool stereo) {
  // Handles count up from 0 and are not reused after a deletion.
  int h = next++;
  sound_record& r = sounds[h];
  if (data && bytes_count > 0) r.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes_count);
  r.format = format;
  r.rate = rate;
  r.stereo = stereo;
  return h;
}

void recording_sound_handler::append_sound(int h, const void* data, int bytes_count, int frame) {
  // Looked up first because indexing the map would create a record for an unknown handle.
  if (!sounds.count(h)) return;
  auto& r = sounds[h];
  r.data.insert(r.data.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes_count);
  r.blocks.emplace_back(frame, bytes_count);
}

void recording_sound_handler::play_sound(gameswf::as_object*, int h, int loops) {
  if (!sounds.count(h)) return;
  sounds[h].plays++;
  sounds[h].last_loops = loops;
}

void recording_sound_handler::advance_stream(int h, int frame) {
  if (sounds.count(h)) sounds[h].advanced_frames.push_back(frame);
}

namespace {
// The callbacks carry no user pointer, so they find the log through this global. It holds one log,
// so two must not be alive together.
player_log* g_log = nullptr;
void on_log(bool, const char* msg) {
  if (g_log) g_log->lines.push_back(msg);
}
void on_trace(const char* text) {
  if (g_log) g_log->traces.push_back(text);
}
void on_fscommand(gameswf::character*, const char* cmd, const char* arg) {
  if (g_log) g_log->fscommands.emplace_back(cmd, arg);
}
gameswf::tu_file* open_file(const char* name) { return new gameswf::tu_file(name, "rb"); }
}  // namespace

player_log::player_log() {
  g_log = this;
  gameswf::register_log_callback(on_log);
  gameswf::register_trace_callback(on_trace);
  gameswf::register_fscommand_callback(on_fscommand);
}

player_log::~player_log() {
  gameswf::register_log_callback(nullptr);
  gameswf::register_trace_callback(nullptr);
  gameswf::register_fscommand_callback(nullptr);
  g_log = nullptr;
}

// Searches line by line, so text split over two log entries is not found.
bool player_log::has(const std::string& text) const {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string player_log::all() const {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

std::string temp_dir() {
  static std::string dir = [] {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/swftest.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

gameswf::gc_ptr<gameswf::root> load_movie(const bytes& swf, std::shared_ptr<gameswf::player>* player_out) {
  static int counter = 0;
  // The counter gives each load its own file, so a later movie does not overwrite an earlier one.
  std::string path = temp_dir() + "/movie" + std::to_string(++counter) + ".swf";
  {
    // The inner scope closes the stream, which flushes the file before the player opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(swf.data()), static_cast<std::streamsize>(swf.size()));
  }
  gameswf::register_file_opener_callback(open_file);
  auto p = std::make_shared<gameswf::player>();
  if (player_out) *player_out = p;
  return p->load_file(path.c_str());
}

outline_check check_outline(const shape_builder::path& p, double scale, double ox, double oy, int w, int h,
                            double margin, const std::function<bool(int, int)>& drawn_inside,
                            const std::function<bool(int, int)>& drawn_outside) {
  // The outline, fine enough to stand for the curves.
  std::vector<std::pair<double, double>> poly;
  double x = 0, y = 0;
  auto to_px = [&](double ux, double uy) { poly.emplace_back(ux * scale + ox, uy * scale + oy); };
  for (const auto& e : p.edges) {
    if (e.move) {
      x = e.x, y = e.y;
      to_px(x, y);
      continue;
    }
    const int steps = e.curve ? 2000 : 1;
    for (int i = 1; i <= steps; i++) {
      // Quadratic Bezier weights for the start, the control point and the end.
      double t = static_cast<double>(i) / steps, u = 1 - t;
      if (e.curve)
        to_px(u * u * x + 2 * u * t * e.cx + t * t * e.x, u * u * y + 2 * u * t * e.cy + t * t * e.y);
      else
        to_px(e.x, e.y);
    }
    x = e.x, y = e.y;
  }
  // Where it crosses the line through pixel centres at `at` (axis 0: a row, 1: a column).
  auto crossings = [&](double at, int axis) {
    std::vector<double> out;
    for (size_t i = 0; i + 1 < poly.size(); i++) {
      double a0 = axis ? poly[i].first : poly[i].second, a1 = axis ? poly[i + 1].first : poly[i + 1].second;
      double b0 = axis ? poly[i].second : poly[i].first, b1 = axis ? poly[i + 1].second : poly[i + 1].first;
      // The half-open test counts a vertex lying on the line once and skips segments parallel to
      // it, which would divide by zero below.
      if ((a0 <= at) == (a1 <= at)) continue;
      out.push_back(b0 + (b1 - b0) * (at - a0) / (a1 - a0));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::vector<double>> rows(h), cols(w);
  for (int i = 0; i < h; i++) rows[i] = crossings(i + 0.5, 0);
  for (int i = 0; i < w; i++) cols[i] = crossings(i + 0.5, 1);
  auto nearest = [](const std::vector<double>& v, double at) {
    // Stays huge when the line has no crossing, so such a row or column does not exclude the
    // pixel.
    double d = 1e9;
    for (double q : v) d = std::min(d, std::fabs(q - at));
    return d;
  };
  outline_check c;
  for (int py = 0; py < h; py++)
    for (int px = 0; px < w; px++) {
      double cx = px + 0.5, cy = py + 0.5;
      // Across or along: the nearer of the two is at most 1.42 times the distance to the outline.
      if (std::min(nearest(rows[py], cx), nearest(cols[px], cy)) <= margin) continue;
      c.judged++;
      // Even-odd rule: with crossings at 10 and 30, a centre at 20.5 has one to its left and is
      // inside, while 40.5 has two and is outside.
      size_t left = std::count_if(rows[py].begin(), rows[py].end(), [&](double q) { return q < cx; });
      bool inside = left % 2 == 1;
      if (inside ? drawn_inside(px, py) : drawn_outside(px, py)) continue;
      // Only the first mismatch is described; the rest are just counted.
      if (c.wrong++ == 0)
        c.first_wrong = "pixel " + std::to_string(px) + "," + std::to_string(py) + " should be " +
                        (inside ? "inside" : "outside");
    }
  return c;
}

}  // namespace swftest
