/*
 * Builds SWF files in memory from plain descriptions of shapes, fonts, pictures, placements,
 * sounds and scripts. The bit writer lies underneath: it packs fields of odd widths, measures the
 * width they need and pads to whole bytes. Builders assemble a body with it and wrap it in a tag
 * header, and the resulting byte strings are joined behind the file header by movie, or nested
 * inside a sprite. Shapes collect paths before encoding them, and scripts collect opcodes whose
 * branch offsets are filled in when the code is taken out. Counts, ids and end tags come from the
 * caller.
 */
#include "gameswf/swf_writer.h"

#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace swftest {

// Writes the highest bit first. A byte is emitted once eight bits have gathered; until then they
// wait in m_cur. ub(5, 3) followed by align gives 10100000, or 0xA0.
void bit_writer::ub(uint32_t v, int bits) {
  for (int i = bits - 1; i >= 0; i--) {
    m_cur = static_cast<uint8_t>((m_cur << 1) | ((v >> i) & 1));
    if (++m_bits == 8) {
      m_out.push_back(m_cur);
      m_bits = 0;
      m_cur = 0;
    }
  }
}

// Keeps the low bits of the two's complement form: -3 in 4 bits is 1101. The width of 32 is
// handled apart because shifting a 32-bit value by 32 is undefined.
void bit_writer::sb(int32_t v, int bits) { ub(static_cast<uint32_t>(v) & (bits >= 32 ? ~0u : ((1u << bits) - 1)), bits); }

// Pads with zero bits, and does nothing on a byte boundary.
void bit_writer::align() {
  if (m_bits) ub(0, 8 - m_bits);
}

// Smallest two's complement width, sign bit included: 0 and -1 need 1 bit, 5 needs 4, and -8 also
// fits in 4. The check for 32 comes first so that the shift stays in range.
int bits_for_signed(int32_t v) {
  int n = 1;
  while (n < 32 && (v < -(1 << (n - 1)) || v >= (1 << (n - 1)))) n++;
  return n;
}

// No sign bit here: 0 needs no bits at all, 3 needs 2 and 4 needs 3. A shape without line styles
// thus gets line indices of zero width.
int bits_for_unsigned(uint32_t v) {
  int n = 0;
  while (n < 32 && v >= (1u << n)) n++;
  return n;
}

// Fields that share one width take the widest need among them.
static int max_bits(std::initializer_list<int32_t> vs) {
  int n = 1;
  for (int32_t v : vs) n = std::max(n, bits_for_signed(v));
  return n;
}

// Both x values come before both y values. For 0, 11000, 0, 8000 the width is 15 bits, so 5 + 4 *
// 15 = 65 bits are padded to 9 bytes.
void bit_writer::rect(int x0, int x1, int y0, int y1) {
  align();
  int n = max_bits({x0, x1, y0, y1});
  ub(n, 5);
  sb(x0, n);
  sb(x1, n);
  sb(y0, n);
  sb(y1, n);
  align();
}

void bit_writer::matrix(double sx, double sy, int tx, int ty, double r0, double r1) {
  align();
  bool scale = sx != 1 || sy != 1;
  ub(scale, 1);
  if (scale) {
    // Scales are 16.16 fixed point: 2.5 becomes 163840, which takes 19 bits.
    int32_t a = static_cast<int32_t>(std::lround(sx * 65536)), d = static_cast<int32_t>(std::lround(sy * 65536));
    int n = max_bits({a, d});
    ub(n, 5);
    sb(a, n);
    sb(d, n);
  }
  bool rot = r0 != 0 || r1 != 0;
  ub(rot, 1);
  if (rot) {
    int32_t b = static_cast<int32_t>(std::lround(r0 * 65536)), c = static_cast<int32_t>(std::lround(r1 * 65536));
    int n = max_bits({b, c});
    ub(n, 5);
    sb(b, n);
    sb(c, n);
  }
  // The translation has no presence flag, so its absence is expressed by a width of zero.
  int n = (tx == 0 && ty == 0) ? 0 : max_bits({tx, ty});
  ub(n, 5);
  if (n) {
    sb(tx, n);
    sb(ty, n);
  }
  align();
}

void bit_writer::cxform_rgba(const int mult[4], const int add[4]) {
  align();
  // Both presence flags are set, so the add and multiply terms are always written, even for an
  // identity.
  ub(1, 1);
  ub(1, 1);
  int n = max_bits({mult[0], mult[1], mult[2], mult[3], add[0], add[1], add[2], add[3]});
  // The width has only 4 bits, which limits terms to 15 bits, -16384 to 16383. A factor of 1.0 is
  // 256 and takes 10.
  ub(n, 4);
  for (int i = 0; i < 4; i++) sb(mult[i], n);
  for (int i = 0; i < 4; i++) sb(add[i], n);
  align();
}

bytes tag(int type, const bytes& body, bool force_long) {
  bit_writer w;
  // The low six bits hold a length up to 62; 63 announces a 32-bit length after the header. A
  // 3-byte body in tag 9 gives 9 * 64 + 3 = 579.
  if (body.size() < 63 && !force_long) {
    w.u16(static_cast<uint16_t>((type << 6) | body.size()));
  } else {
    w.u16(static_cast<uint16_t>((type << 6) | 0x3F));
    w.u32(static_cast<uint32_t>(body.size()));
  }
  w.raw(body);
  return w.data();
}

bytes zlib_compress(const bytes& in) {
  // Room for the worst case; compress2 then replaces n with the real size, to which the buffer is
  // cut.
  uLongf n = compressBound(in.size());
  bytes out(n);
  if (compress2(out.data(), &n, in.data(), in.size(), 9) != Z_OK) throw std::runtime_error("compress");
  out.resize(n);
  return out;
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes movie(const std::vector<bytes>& tags, int width_px, int height_px, int frame_count, double frame_rate,
            bool compressed, int version) {
  bit_writer body;
  body.rect(0, width_px * 20, 0, height_px * 20);
  // The rate is 8.8 fixed point, so 12.5 frames a second become 3200.
  body.u16(static_cast<uint16_t>(std::lround(frame_rate * 256)));
  // Written as given and not counted from the tags, so the caller must keep it equal to the number
  // of show_frame tags on the main timeline.
  body.u16(static_cast<uint16_t>(frame_count));
  bytes b = body.data();
  for (const auto& t : tags) b.insert(b.end(), t.begin(), t.end());
  bit_writer out;
  out.u8(compressed ? 'C' : 'F');
  out.u8('W');
  out.u8('S');
  out.u8(static_cast<uint8_t>(version));
  // The length is that of the uncompressed file, including these eight header bytes, whether or
  // not the body is compressed. Compression starts right after this field.
  out.u32(static_cast<uint32_t>(b.size() + 8));
  out.raw(compressed ? zlib_compress(b) : b);
  return out.data();
}

// ---- shapes ----------------------------------------------------------------------------------------------

void shape_builder::rect(int style, int x0, int y0, int x1, int y1, int line) {
  // With x0 < x1 and y0 < y1 the outline runs clockwise on screen, y pointing down. The inside is
  // then on the right of each edge, the side that fill1 paints, and the last edge returns to the
  // start.
  path p;
  p.fill1 = style;
  p.line = line;
  p.edges = {{true, false, x0, y0}, {false, false, x1, y0}, {false, false, x1, y1}, {false, false, x0, y1},
             {false, false, x0, y0}};
  paths.push_back(p);
}

void shape_builder::circle(int style, int cx, int cy, int r) {
  path p;
  p.fill1 = style;
  p.edges.push_back({true, false, cx + r, cy});
  const int n = 8;
  for (int i = 1; i <= n; i++) {
    double a0 = 2 * M_PI * (i - 1) / n, a1 = 2 * M_PI * i / n, am = (a0 + a1) / 2;
    // The control point of a 45 degree arc lies where the tangents at its ends meet, at r /
    // cos(22.5 degrees): about 1082 for a radius of 1000.
    double rc = r / std::cos(M_PI / n);
    edge e;
    e.curve = true;
    e.cx = cx + static_cast<int>(std::lround(rc * std::cos(am)));
    e.cy = cy + static_cast<int>(std::lround(rc * std::sin(am)));
    e.x = cx + static_cast<int>(std::lround(r * std::cos(a1)));
    e.y = cy + static_cast<int>(std::lround(r * std::sin(a1)));
    // The last arc ends exactly on the starting point, so rounding cannot leave the outline open.
    if (i == n) {
      e.x = cx + r;
      e.y = cy;
    }
    p.edges.push_back(e);
  }
  paths.push_back(p);
}

bytes shape_builder::define(int tag_type, int id) const {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool first = true;
  auto extend = [&](int x, int y) {
    // The first point seeds the box; otherwise a shape lying between 500 and 700 would get bounds
    // reaching to the origin.
    if (first) { x0 = x1 = x; y0 = y1 = y; first = false; }
    x0 = std::min(x0, x); x1 = std::max(x1, x);
    y0 = std::min(y0, y); y1 = std::max(y1, y);
  };
  for (const auto& p : paths)
    for (const auto& e : p.edges) {
      extend(e.x, e.y);
      // A quadratic curve stays inside the triangle of its three points, so including the control
      // point may enlarge the box but cannot cut the curve off.
      if (e.curve) extend(e.cx, e.cy);
    }
  w.rect(x0, x1, y0, y1);
  // This type carries a second rectangle, for the edges without their strokes, and a flags byte.
  // The same bounds are used for both.
  if (tag_type == 83) {
    w.rect(x0, x1, y0, y1);
    w.u8(0);
  }
  // Types 32 and 83 store colours with alpha, types 2 and 22 without; a mismatch would shift the
  // bytes that follow.
  bool alpha = tag_type >= 32;
  w.u8(static_cast<uint8_t>(fills.size()));
  for (const auto& f : fills) {
    w.u8(static_cast<uint8_t>(f.kind));
    if (f.kind == 0) {
      w.u8(f.c.r); w.u8(f.c.g); w.u8(f.c.b);
      if (alpha) w.u8(f.c.a);
    } else if (f.kind == 0x10 || f.kind == 0x12 || f.kind == 0x13) {
      // Gradients share the translation fields with bitmap fills but have scales and rotation of
      // their own.
      w.matrix(f.gradient_sx, f.gradient_sy, f.bitmap_tx, f.bitmap_ty, f.gradient_r0, f.gradient_r1);
      w.align();
      w.ub(static_cast<uint32_t>(f.spread), 2);
      w.ub(static_cast<uint32_t>(f.interpolation), 2);
      w.ub(static_cast<uint32_t>(f.stops.size()), 4);
      for (const auto& [ratio, c] : f.stops) {
        w.u8(static_cast<uint8_t>(ratio));
        w.u8(c.r); w.u8(c.g); w.u8(c.b);
        if (alpha) w.u8(c.a);
      }
      // The focal point is signed 8.8 fixed point: 0.5 is 128, and the step through int16_t keeps
      // negative values in two's complement.
      if (f.kind == 0x13) w.u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(f.focal * 256))));
    } else {
      // Any other kind is taken as a bitmap fill, with one scale for both axes.
      w.u16(static_cast<uint16_t>(f.bitmap_id));
      w.matrix(f.bitmap_scale, f.bitmap_scale, f.bitmap_tx, f.bitmap_ty);
    }
  }
  w.u8(static_cast<uint8_t>(lines.size()));
  for (const auto& l : lines) {
    w.u16(static_cast<uint16_t>(l.first));
    // Line styles of this type have two more flag bytes between width and colour; zero selects the
    // defaults.
    if (tag_type == 83) w.u16(0);
    w.u8(l.second.r); w.u8(l.second.g); w.u8(l.second.b);
    if (alpha) w.u8(l.second.a);
  }
  write_records(w);
  return tag(tag_type, w.data(), true);
}

// A glyph has records but no style tables. Its fills list still matters, since its size sets the
// width of the fill indices.
bytes shape_builder::glyph() const {
  bit_writer w;
  write_records(w);
  return w.data();
}

void shape_builder::write_records(bit_writer& w) const {
  int fill_bits = bits_for_unsigned(static_cast<uint32_t>(fills.size()));
  int line_bits = bits_for_unsigned(static_cast<uint32_t>(lines.size()));
  w.ub(fill_bits, 4);
  w.ub(line_bits, 4);
  // The pen position carries over from path to path, because edges are stored as differences from
  // it.
  int px = 0, py = 0;
  for (const auto& p : paths) {
    for (size_t i = 0; i < p.edges.size(); i++) {
      const edge& e = p.edges[i];
      if (e.move) {
        w.ub(0, 1);
        // The flags say that a position, both fill indices and, if there are line styles, a line
        // index follow. They must match the fields written below.
        w.ub(0x01 | 0x02 | 0x04 | (lines.empty() ? 0 : 0x08), 5);
        // A move is absolute, measured from the shape's origin and not from the pen.
        int n = max_bits({e.x, e.y});
        w.ub(n, 5);
        w.sb(e.x, n);
        w.sb(e.y, n);
        w.ub(p.fill0, fill_bits);
        w.ub(p.fill1, fill_bits);
        if (!lines.empty()) w.ub(p.line, line_bits);
      } else if (!e.curve) {
        int dx = e.x - px, dy = e.y - py;
        // The width is stored less 2 in 4 bits, so it runs from 2 to 17 and an edge can span
        // -65536 to 65535. A dx of 1000 needs 11 bits, stored as 9.
        int n = std::max(2, max_bits({dx, dy}));
        w.ub(1, 1);
        w.ub(1, 1);
        w.ub(n - 2, 4);
        w.ub(1, 1);  // general line
        w.sb(dx, n);
        w.sb(dy, n);
      } else {
        // The control point is relative to the pen, but the end point is relative to the control
        // point.
        int cdx = e.cx - px, cdy = e.cy - py, adx = e.x - e.cx, ady = e.y - e.cy;
        int n = std::max(2, max_bits({cdx, cdy, adx, ady}));
        w.ub(1, 1);
        w.ub(0, 1);
        w.ub(n - 2, 4);
        w.sb(cdx, n);
        w.sb(cdy, n);
        w.sb(adx, n);
        w.sb(ady, n);
      }
      px = e.x;
      py = e.y;
    }
  }
  // A non-edge record with five zero flags ends the shape.
  w.ub(0, 1);
  w.ub(0, 5);
  w.align();
}

bytes define_font2(int id, const std::vector<bytes>& glyphs, bool font3) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u8(0x08);  // wide offsets
  w.u8(0);
  w.u8(4);
  w.raw({'t', 'e', 's', 't'});
  w.u16(static_cast<uint16_t>(glyphs.size()));
  // Offsets count from the start of the offset table, which has one extra entry for the code
  // table. Glyphs of 10 and 12 bytes give 12, 22 and 34.
  uint32_t offset = static_cast<uint32_t>(glyphs.size() + 1) * 4;
  for (const bytes& g : glyphs) {
    w.u32(offset);
    offset += static_cast<uint32_t>(g.size());
  }
  w.u32(offset);  // the code table
  for (const bytes& g : glyphs) w.raw(g);
  // Characters are assigned in glyph order from A, one byte each, since the wide code flag is not
  // set above.
  for (size_t i = 0; i < glyphs.size(); i++) w.u8(static_cast<uint8_t>('A' + i));
  // Type 75 only changes how a reader scales the outlines, so the caller supplies its glyphs in
  // units 20 times finer.
  return tag(font3 ? 75 : 48, w.data(), true);
}

// The same bytes write_records gives for one fill and no paths: a fill width of 1, a line width of
// 0, then the end record and padding.
bytes empty_glyph() { return {0x10, 0x00}; }

bytes define_font2_coded(int id, const std::string& name, const std::vector<bytes>& glyphs,
                         const std::vector<uint16_t>& codes, const std::vector<int>& advances, int ascent,
                         int descent) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  // The layout flag must agree with the block below, which is written only when advances are
  // given. Codes take two bytes here.
  w.u8(static_cast<uint8_t>((advances.empty() ? 0 : 0x80) | 0x08 | 0x04));  // layout, wide offsets and codes
  w.u8(0);
  w.u8(static_cast<uint8_t>(name.size()));
  w.raw(bytes(name.begin(), name.end()));
  w.u16(static_cast<uint16_t>(glyphs.size()));
  uint32_t offset = static_cast<uint32_t>(glyphs.size() + 1) * 4;
  for (const bytes& g : glyphs) {
    w.u32(offset);
    offset += static_cast<uint32_t>(g.size());
  }
  w.u32(offset);
  for (const bytes& g : glyphs) w.raw(g);
  // Codes and advances belong to glyphs by position, so each list given needs one entry per glyph,
  // and a reader expects the codes in ascending order.
  for (uint16_t code : codes) w.u16(code);
  if (!advances.empty()) {
    w.u16(static_cast<uint16_t>(ascent));
    w.u16(static_cast<uint16_t>(descent));
    w.u16(0);  // leading
    for (int a : advances) w.u16(static_cast<uint16_t>(a));
    // The layout needs a bounds rectangle per glyph; an empty one fills the place with 2 bytes.
    for (size_t i = 0; i < glyphs.size(); i++) w.rect(0, 0, 0, 0);
    w.u16(0);  // no kerning pairs
  }
  return tag(48, w.data(), true);
}

bytes define_device_font(int id, const std::string& name, bool bold, bool italic) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u8(static_cast<uint8_t>((italic ? 0x02 : 0) | (bold ? 0x01 : 0)));
  w.u8(0);  // language
  w.u8(static_cast<uint8_t>(name.size() + 1));
  w.raw(bytes(name.begin(), name.end()));
  w.u8(0);  // the closing zero the name's length counts
  // With no outlines in the file, the player has to find a font by the name and style above.
  w.u16(0);  // no glyphs
  return tag(48, w.data(), true);
}

bytes define_edit_text(const edit_text& e) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(e.id));
  w.rect(e.x0, e.x1, e.y0, e.y1);
  // The flags in these two bytes decide which fields follow and in what order, so changing one
  // means adding or removing its field below.
  w.u8(static_cast<uint8_t>(0x80 | (e.word_wrap ? 0x40 : 0) | 0x20 | 0x08 | 0x04 | 0x01));  // text, wrap, multiline, read-only, colour, font
  w.u8(static_cast<uint8_t>((e.auto_size ? 0x40 : 0) | 0x20 | (e.border ? 0x08 : 0) | (e.html ? 0x02 : 0) |
                            (e.use_outlines ? 0x01 : 0)));  // layout
  w.u16(static_cast<uint16_t>(e.font_id));
  w.u16(static_cast<uint16_t>(e.height));
  w.u8(e.c.r); w.u8(e.c.g); w.u8(e.c.b); w.u8(e.c.a);
  w.u8(static_cast<uint8_t>(e.align));
  w.u16(static_cast<uint16_t>(e.left));
  w.u16(static_cast<uint16_t>(e.right));
  w.u16(static_cast<uint16_t>(e.indent));
  w.u16(static_cast<uint16_t>(e.leading));
  // The variable name has no flag and is written even when empty, as a lone terminator.
  w.str(e.variable);
  w.str(e.text);
  return tag(37, w.data(), true);
}

bytes define_text(int tag_type, int id, int x0, int y0, int x1, int y1, const std::vector<text_run>& runs) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.rect(x0, x1, y0, y1);
  w.matrix(1, 1, 0, 0);
  // One width serves the whole tag: glyph indices reach 255 and advances are signed 16-bit values.
  // At 24 bits a glyph, each entry ends on a byte boundary.
  const int glyph_bits = 8, advance_bits = 16;
  w.u8(glyph_bits);
  w.u8(advance_bits);
  for (const text_run& r : runs) {
    // Each run states its font, colour, x and y, so it inherits nothing from the run before. The
    // fields are stored with x ahead of y.
    w.u8(0x80 | 0x08 | 0x04 | 0x02 | 0x01);
    w.u16(static_cast<uint16_t>(r.font_id));
    w.u8(r.c.r); w.u8(r.c.g); w.u8(r.c.b);
    if (tag_type == 33) w.u8(r.c.a);
    w.u16(static_cast<uint16_t>(r.x));
    w.u16(static_cast<uint16_t>(r.y));
    w.u16(static_cast<uint16_t>(r.height));
    // The count is one byte, so a run holds at most 255 glyphs.
    w.u8(static_cast<uint8_t>(r.glyphs.size()));
    for (auto [index, advance] : r.glyphs) {
      w.ub(static_cast<uint32_t>(index), glyph_bits);
      w.sb(advance, advance_bits);
    }
    w.align();
  }
  // A zero byte in place of the next run's flags ends the list.
  w.u8(0);
  return tag(tag_type, w.data(), true);
}

// ---- bitmaps ----------------------------------------------------------------------------------------------

bytes lossless(int tag_type, int id, int format, int w, int h, const std::vector<color>& px) {
  bit_writer out;
  out.u16(static_cast<uint16_t>(id));
  out.u8(static_cast<uint8_t>(format));
  out.u16(static_cast<uint16_t>(w));
  out.u16(static_cast<uint16_t>(h));
  bool alpha = tag_type == 36;
  bytes raw;
  if (format == 3) {
    std::vector<color> table;
    std::vector<uint8_t> idx;
    // Builds the palette in order of first appearance. Colours are compared with their alpha even
    // if the tag stores none, and an index is one byte, so a picture may use at most 256 of them.
    for (const color& c : px) {
      size_t i = 0;
      while (i < table.size() && std::memcmp(&table[i], &c, sizeof c) != 0) i++;
      if (i == table.size()) table.push_back(c);
      idx.push_back(static_cast<uint8_t>(i));
    }
    // Stored less one, so that 256 colours fit in a byte.
    out.u8(static_cast<uint8_t>(table.size() - 1));
    for (const color& c : table) {
      raw.insert(raw.end(), {c.r, c.g, c.b});
      if (alpha) raw.push_back(c.a);
    }
    // Rows are padded to a multiple of 4 bytes: a width of 5 takes 8.
    int pitch = (w + 3) & ~3;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < pitch; x++) raw.push_back(x < w ? idx[y * w + x] : 0);
  } else if (format == 4) {
    // The same padding at two bytes a pixel: a width of 3 takes 8 bytes, so the loop writes a
    // fourth, black pixel.
    int pitch = (w * 2 + 3) & ~3;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < pitch / 2; x++) {
        color c = x < w ? px[y * w + x] : color{0, 0, 0};
        // Five bits a channel with the top bit clear, high byte first: pure red is 31 << 10, or
        // 0x7C00.
        uint16_t v = static_cast<uint16_t>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
        raw.push_back(static_cast<uint8_t>(v >> 8));
        raw.push_back(static_cast<uint8_t>(v & 0xFF));
      }
  } else {
    // Alpha comes first in each pixel, and four-byte pixels need no row padding. Without an alpha
    // tag that byte is filled with 255.
    for (const color& c : px) raw.insert(raw.end(), {alpha ? c.a : uint8_t{255}, c.r, c.g, c.b});
  }
  out.raw(zlib_compress(raw));
  return tag(tag_type, out.data(), true);
}

bytes jpeg_encode(int w, int h, const std::vector<color>& px, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The library allocates the buffer with malloc and may replace it as it grows, so out and size
  // are final only after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  // The library advances next_scanline with each row written, which drives the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < w; x++) {
      row[x * 3] = px[y * w + x].r;
      row[x * 3 + 1] = px[y * w + x].g;
      row[x * 3 + 2] = px[y * w + x].b;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  bytes result(out, out + size);
  // The buffer belongs to the caller and came from malloc, hence free once the bytes are copied.
  free(out);
  return result;
}

bytes define_bits_jpeg2(int id, const bytes& jpeg) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.raw(jpeg);
  return tag(21, w.data(), true);
}

bytes define_bits_jpeg3(int id, const bytes& jpeg, const std::vector<uint8_t>& alpha) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  // The JPEG's length tells a reader where the compressed alpha plane begins.
  w.u32(static_cast<uint32_t>(jpeg.size()));
  w.raw(jpeg);
  w.raw(zlib_compress(alpha));
  return tag(35, w.data(), true);
}

void split_jpeg(const bytes& jpeg, bytes* tables, bytes* image) {
  // Markers before the scan: tables (DQT 0xDB, DHT 0xC4) go to the shared part.
  *tables = {0xFF, 0xD8};
  *image = {0xFF, 0xD8};
  // Skips the two-byte start marker, which both outputs have already received.
  size_t p = 2;
  while (p + 4 <= jpeg.size()) {
    uint8_t marker = jpeg[p + 1];
    // The length is big-endian and counts its own two bytes but not the marker, so a segment with
    // length 67 occupies 69 bytes.
    size_t len = (jpeg[p + 2] << 8) | jpeg[p + 3];
    bytes seg(jpeg.begin() + static_cast<long>(p), jpeg.begin() + static_cast<long>(p + 2 + len));
    // Entropy-coded data follows the scan header and has no segment lengths, so everything from
    // here, end marker included, is copied at once.
    if (marker == 0xDA) {
      image->insert(image->end(), jpeg.begin() + static_cast<long>(p), jpeg.end());
      break;
    }
    bytes* dst = (marker == 0xDB || marker == 0xC4) ? tables : image;
    dst->insert(dst->end(), seg.begin(), seg.end());
    p += 2 + len;
  }
  // The tables need their own end marker to form a complete stream; the image part got one with
  // the scan.
  tables->insert(tables->end(), {0xFF, 0xD9});
}

// ---- timeline -------------------------------------------------------------------------------------------------

bytes place_object2(const place& p, int version) {
  bit_writer w;
  uint8_t flags = 0;
  // A move without an id changes what is already at the depth; with an id it replaces the
  // character there.
  if (p.move) flags |= 0x01;
  if (p.id) flags |= 0x02;
  // The matrix is always present, so a move that gives no position or scale writes the defaults of
  // place.
  flags |= 0x04;
  if (p.has_ratio) flags |= 0x10;
  if (!p.name.empty()) flags |= 0x20;
  if (p.clip_depth) flags |= 0x40;
  if (!p.clip_actions.empty()) flags |= 0x80;
  w.u8(flags);
  w.u16(static_cast<uint16_t>(p.depth));
  if (p.id) w.u16(static_cast<uint16_t>(p.id));
  w.matrix(p.sx, p.sy, p.tx, p.ty);
  if (p.has_ratio) w.u16(static_cast<uint16_t>(p.ratio));
  if (!p.name.empty()) w.str(p.name);
  if (p.clip_depth) w.u16(static_cast<uint16_t>(p.clip_depth));
  if (!p.clip_actions.empty()) {
    w.u16(0);
    uint32_t all = 0;
    for (const auto& a : p.clip_actions) all |= a.first;
    // From version 6 on event flags are 32 bits wide, before that 16. The version passed here must
    // match the one given to movie, or the reader loses its place.
    if (version >= 6) w.u32(all);
    else w.u16(static_cast<uint16_t>(all));
    for (const auto& a : p.clip_actions) {
      if (version >= 6) w.u32(a.first);
      else w.u16(static_cast<uint16_t>(a.first));
      w.u32(static_cast<uint32_t>(a.second.size()));
      w.raw(a.second);
    }
    // An empty flags field of the same width ends the event list.
    if (version >= 6) w.u32(0);
    else w.u16(0);
  }
  return tag(26, w.data());
}

bytes place_object(int id, int depth, int tx, int ty) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u16(static_cast<uint16_t>(depth));
  w.matrix(1, 1, tx, ty);
  return tag(4, w.data());
}

bytes remove_object2(int depth) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(depth));
  return tag(28, w.data());
}

bytes show_frame() { return tag(1, {}); }
bytes end_tag() { return tag(0, {}); }

bytes define_sprite(int id, int frame_count, const std::vector<bytes>& tags) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u16(static_cast<uint16_t>(frame_count));
  // The inner tags are copied as they are, so the list must bring its own show_frame and end tags.
  for (const auto& t : tags) w.raw(t);
  return tag(39, w.data(), true);
}

bytes define_button2(int id, const std::vector<button_rec>& records,
                     const std::vector<std::pair<uint16_t, bytes>>& cond_actions) {
  bit_writer recs;
  for (const auto& r : records) {
    recs.u8(r.states);
    recs.u16(static_cast<uint16_t>(r.id));
    recs.u16(static_cast<uint16_t>(r.depth));
    recs.matrix(1, 1, 0, 0);
    // 256 stands for 1.0, so the button's parts keep their colours.
    const int mult[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
    recs.cxform_rgba(mult, add);
  }
  recs.u8(0);
  bytes r = recs.data();
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u8(0);
  // Counted from this field itself, hence the 2 for its own size. One record takes 17 bytes and
  // the closing zero one more, giving 20. Zero means there are no actions.
  w.u16(cond_actions.empty() ? 0 : static_cast<uint16_t>(2 + r.size()));
  w.raw(r);
  for (size_t i = 0; i < cond_actions.size(); i++) {
    const bytes& code = cond_actions[i].second;
    bool last = i + 1 == cond_actions.size();
    // The size covers its own field, the condition and the code, which leads to the next entry;
    // zero marks the last one.
    w.u16(last ? 0 : static_cast<uint16_t>(4 + code.size()));
    w.u16(cond_actions[i].first);
    w.raw(code);
  }
  return tag(34, w.data(), true);
}

bytes export_assets(const std::vector<std::pair<int, std::string>>& names) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(names.size()));
  for (const auto& n : names) {
    w.u16(static_cast<uint16_t>(n.first));
    w.str(n.second);
  }
  return tag(56, w.data());
}

bytes frame_label(const std::string& label) {
  bit_writer w;
  w.str(label);
  return tag(43, w.data());
}

// The code must already end with the zero opcode, as finish delivers it.
bytes do_action(const bytes& code) { return tag(12, code, true); }

bytes set_background(color c) { return tag(9, {c.r, c.g, c.b}); }

// ---- sounds --------------------------------------------------------------------------------------------------------

static void sound_format(bit_writer* w, int format, int rate_index, bool bits16, bool stereo) {
  // The four fields add up to one byte, so the callers continue on a byte boundary.
  w->ub(format, 4);
  w->ub(rate_index, 2);
  w->ub(bits16, 1);
  w->ub(stereo, 1);
}

bytes define_sound(int id, int format, int rate_index, bool bits16, bool stereo, uint32_t samples, const bytes& data) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  sound_format(&w, format, rate_index, bits16, stereo);
  w.u32(samples);
  w.raw(data);
  return tag(14, w.data(), true);
}

bytes start_sound(int id, bool stop, int loops) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  w.u8(static_cast<uint8_t>((stop ? 0x20 : 0) | (loops ? 0x04 : 0)));
  if (loops) w.u16(static_cast<uint16_t>(loops));
  return tag(15, w.data());
}

bytes sound_stream_head(int format, int rate_index, bool bits16, bool stereo, int samples_per_block) {
  bit_writer w;
  // The first format byte is the playback suggestion, the second describes the stream's data; only
  // the second carries the codec.
  sound_format(&w, 0, rate_index, bits16, stereo);
  sound_format(&w, format, rate_index, bits16, stereo);
  w.u16(static_cast<uint16_t>(samples_per_block));
  // MP3 streams have an extra field for the samples to skip at the start.
  if (format == 2) w.u16(0);
  return tag(18, w.data());
}

bytes sound_stream_block(const bytes& data) { return tag(19, data, true); }

// ---- ActionScript ----------------------------------------------------------------------------------------------------

as_assembler& as_assembler::op(uint8_t code) {
  m_code.push_back(code);
  return *this;
}

// An opcode with operands is followed by their length, low byte first, so a payload must stay
// below 65536 bytes.
as_assembler& as_assembler::record(uint8_t code, const bytes& payload) {
  m_code.push_back(code);
  m_code.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  m_code.push_back(static_cast<uint8_t>(payload.size() >> 8));
  m_code.insert(m_code.end(), payload.begin(), payload.end());
  return *this;
}

// The values share one record and are pushed in order, so the last one ends on top of the stack.
as_assembler& as_assembler::push(std::initializer_list<push_value> values) {
  bit_writer w;
  for (const auto& v : values) {
    if (auto* s = std::get_if<std::string>(&v)) { w.u8(0); w.str(*s); }
    else if (auto* d = std::get_if<double>(&v)) {
      uint64_t bits;
      std::memcpy(&bits, d, 8);
      w.u8(6);
      // A double is stored with its high half first: 1.0 is 0x3FF00000, then 0.
      w.u32(static_cast<uint32_t>(bits >> 32));
      w.u32(static_cast<uint32_t>(bits));
    } else if (auto* i = std::get_if<int>(&v)) { w.u8(7); w.u32(static_cast<uint32_t>(*i)); }
    else if (auto* b = std::get_if<bool>(&v)) { w.u8(5); w.u8(*b); }
    else if (std::holds_alternative<null_t>(v)) w.u8(2);
    else if (std::holds_alternative<undefined_t>(v)) w.u8(3);
    else if (auto* r = std::get_if<reg>(&v)) { w.u8(4); w.u8(static_cast<uint8_t>(r->n)); }
    else if (auto* c = std::get_if<constant>(&v)) {
      // Pool indices below 256 use the one-byte form, larger ones the two-byte form.
      if (c->n < 256) { w.u8(8); w.u8(static_cast<uint8_t>(c->n)); }
      else { w.u8(9); w.u16(static_cast<uint16_t>(c->n)); }
    }
  }
  return record(0x96, w.data());
}

as_assembler& as_assembler::constant_pool(const std::vector<std::string>& pool) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(pool.size()));
  for (const auto& s : pool) w.str(s);
  return record(0x88, w.data());
}

as_assembler& as_assembler::label(const std::string& name) {
  // Remembers the offset of the next opcode. A label may be set after the branches that use it, as
  // they are resolved in body.
  m_labels[name] = m_code.size();
  return *this;
}

as_assembler& as_assembler::branch(uint8_t code, const std::string& label) {
  record(code, {0, 0});
  // The two zero bytes just written hold the place of the offset, and their position is kept for
  // body to fill in.
  m_fixups.emplace_back(m_code.size() - 2, label);
  return *this;
}

as_assembler& as_assembler::store_register(int n) { return record(0x87, {static_cast<uint8_t>(n)}); }

as_assembler& as_assembler::define_function(const std::string& name, const std::vector<std::string>& params,
                                            const as_assembler& body) {
  // The inner code is resolved by itself, so its labels are separate from those out here. It is
  // taken without an end byte, which would stop the script in the middle.
  bytes b = body.body();
  bit_writer w;
  w.str(name);
  w.u16(static_cast<uint16_t>(params.size()));
  for (const auto& p : params) w.str(p);
  // The code follows the record and is not part of its length; this field tells the reader how
  // much of it belongs to the function.
  w.u16(static_cast<uint16_t>(b.size()));
  record(0x9B, w.data());
  m_code.insert(m_code.end(), b.begin(), b.end());
  return *this;
}

as_assembler& as_assembler::define_function2(const std::string& name, const std::vector<std::string>& params,
                                             int registers, uint16_t flags, const as_assembler& body) {
  bytes b = body.body();
  bit_writer w;
  w.str(name);
  w.u16(static_cast<uint16_t>(params.size()));
  w.u8(static_cast<uint8_t>(registers));
  w.u16(flags);
  for (size_t i = 0; i < params.size(); i++) {
    // Parameters go into registers from 1 upwards, because 0 would mean a named variable. The
    // register count passed in must therefore exceed the number of parameters.
    w.u8(static_cast<uint8_t>(i + 1));
    w.str(params[i]);
  }
  w.u16(static_cast<uint16_t>(b.size()));
  record(0x8E, w.data());
  m_code.insert(m_code.end(), b.begin(), b.end());
  return *this;
}

as_assembler& as_assembler::goto_frame(int frame) {
  return record(0x81, {static_cast<uint8_t>(frame & 0xFF), static_cast<uint8_t>(frame >> 8)});
}

as_assembler& as_assembler::goto_label(const std::string& label) {
  bit_writer w;
  w.str(label);
  return record(0x8C, w.data());
}

as_assembler& as_assembler::get_url(const std::string& url, const std::string& target) {
  bit_writer w;
  w.str(url);
  w.str(target);
  return record(0x83, w.data());
}

as_assembler& as_assembler::set_target(const std::string& t) {
  bit_writer w;
  w.str(t);
  return record(0x8B, w.data());
}

as_assembler& as_assembler::with_block(const as_assembler& body) {
  bytes b = body.body();
  // The payload is only the size of the block; the block itself comes after the record.
  record(0x94, {static_cast<uint8_t>(b.size() & 0xFF), static_cast<uint8_t>(b.size() >> 8)});
  m_code.insert(m_code.end(), b.begin(), b.end());
  return *this;
}

bytes as_assembler::body() const {
  // Patches a copy, so code can still be appended and taken out again.
  bytes out = m_code;
  for (const auto& f : m_fixups) {
    auto it = m_labels.find(f.second);
    if (it == m_labels.end()) throw std::runtime_error("unknown label " + f.second);
    // Branches count from the end of their own record. One at offset 0 has its operand at 3 and
    // ends at 5, so a label at 10 gives 5 and a label at 0 gives -5, stored as 0xFB 0xFF.
    long offset = static_cast<long>(it->second) - static_cast<long>(f.first + 2);
    out[f.first] = static_cast<uint8_t>(offset & 0xFF);
    out[f.first + 1] = static_cast<uint8_t>((offset >> 8) & 0xFF);
  }
  return out;
}

bytes as_assembler::finish() const {
  bytes out = body();
  // The zero opcode ends an action list; nested blocks use body and go without it.
  out.push_back(0);
  return out;
}

}  // namespace swftest
