// The tests' own SWF writer: bit-level records, tags, movies (plain or
// compressed), shapes, bitmaps, sounds, timelines and an ActionScript
// assembler. Written from the file format, apart from the player, so that a
// misreading of the format shows up as a failing test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace swftest {

using bytes = std::vector<uint8_t>;

class bit_writer {
 public:
  void ub(uint32_t v, int bits);
  void sb(int32_t v, int bits);
  void align();
  void u8(uint8_t v) { align(); m_out.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
  void str(const std::string& s) { for (char c : s) u8(static_cast<uint8_t>(c)); u8(0); }
  void raw(const bytes& b) { align(); m_out.insert(m_out.end(), b.begin(), b.end()); }
  void rect(int x0, int x1, int y0, int y1);
  // Scale and translation (scale 1 writes no scale field).
  void matrix(double sx, double sy, int tx, int ty, double r0 = 0, double r1 = 0);
  void cxform_rgba(const int mult[4], const int add[4]);
  const bytes& data() { align(); return m_out; }

 private:
  bytes m_out;
  int m_bits = 0;
  uint8_t m_cur = 0;
};

int bits_for_signed(int32_t v);
int bits_for_unsigned(uint32_t v);

bytes tag(int type, const bytes& body, bool force_long = false);
bytes movie(const std::vector<bytes>& tags, int width_px = 550, int height_px = 400, int frame_count = 1,
            double frame_rate = 24, bool compressed = false, int version = 10);
bytes concat(std::initializer_list<bytes> parts);

struct color {
  uint8_t r, g, b, a = 255;
};

// Shapes: one fill style per polygon group; edges straight or quadratic.
struct shape_builder {
  struct fill {
    int kind = 0;  // 0 solid, 0x40 repeated bitmap, 0x41 clipped bitmap, 0x10 linear, 0x12 radial, 0x13 focal
    color c{255, 0, 0};
    int bitmap_id = 0;
    double bitmap_scale = 20;  // twips per bitmap pixel
    int bitmap_tx = 0, bitmap_ty = 0;  // also the gradient's translation
    // Gradients: the matrix from the gradient square (-16384..16384) to the shape.
    double gradient_sx = 1, gradient_sy = 1, gradient_r0 = 0, gradient_r1 = 0;
    std::vector<std::pair<int, color>> stops{};  // ratio 0..255, colour
    int spread = 0, interpolation = 0;  // pad/reflect/repeat; normal/linear light
    double focal = 0;
  };
  struct edge {
    bool move = false, curve = false;
    int x, y, cx = 0, cy = 0;
  };
  struct path {
    int fill0 = 0, fill1 = 0, line = 0;
    std::vector<edge> edges;
  };
  std::vector<fill> fills;
  std::vector<std::pair<int, color>> lines;  // width in twips, colour
  std::vector<path> paths;

  int add_fill(fill f) { fills.push_back(f); return static_cast<int>(fills.size()); }
  int add_line(int width, color c) { lines.push_back({width, c}); return static_cast<int>(lines.size()); }
  // A closed rectangle in twips filled with fill style `style` (1-based) on the left side.
  void rect(int style, int x0, int y0, int x1, int y1, int line = 0);
  // A circle of quadratic curves.
  void circle(int style, int cx, int cy, int r);
  bytes define(int tag_type, int id) const;  // DefineShape (2, 22, 32, 83)
  bytes glyph() const;  // the records alone, as a font's glyph (fill style 1)
  void write_records(bit_writer& w) const;
};

// Fonts with embedded glyphs (DefineFont2, or DefineFont3 at 20 units a twip) and texts.
bytes define_font2(int id, const std::vector<bytes>& glyphs, bool font3 = false);
// DefineFont2 with wide codes: a glyph per character (an empty glyph makes a
// font without outlines, drawn with the system's fonts), with the layout table
// when `advances` is given (glyph units).
bytes define_font2_coded(int id, const std::string& name, const std::vector<bytes>& glyphs,
                         const std::vector<uint16_t>& codes, const std::vector<int>& advances = {},
                         int ascent = 0, int descent = 0);
bytes empty_glyph();
// DefineFont2 with a name and no glyphs, as authoring tools write a device font.
bytes define_device_font(int id, const std::string& name, bool bold = false, bool italic = false);
struct edit_text {
  int id = 1;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // twips
  int font_id = 1, height = 240;
  color c{0, 0, 0};
  int align = 0, leading = 0;
  int left = 0, right = 0, indent = 0;  // margins and indent, twips
  bool use_outlines = false, html = false, word_wrap = false;
  bool auto_size = false, border = false;
  std::string variable;
  std::string text;  // UTF-8
};
bytes define_edit_text(const edit_text& e);
struct text_run {
  int font_id = 1;
  color c{0, 0, 0};
  int x = 0, y = 0, height = 240;  // twips
  std::vector<std::pair<int, int>> glyphs;  // index, advance in twips
};
bytes define_text(int tag_type, int id, int x0, int y0, int x1, int y1, const std::vector<text_run>& runs);

// Bitmaps.
bytes lossless(int tag_type, int id, int format, int w, int h, const std::vector<color>& pixels);
bytes jpeg_encode(int w, int h, const std::vector<color>& pixels, int quality = 95);
bytes define_bits_jpeg2(int id, const bytes& jpeg);
bytes define_bits_jpeg3(int id, const bytes& jpeg, const std::vector<uint8_t>& alpha);
// Splits a complete JPEG into the shared tables and the image (DefineBits).
void split_jpeg(const bytes& jpeg, bytes* tables, bytes* image);
bytes zlib_compress(const bytes& in);

// Timeline.
struct place {
  explicit place(int character = 0) : id(character) {}
  place& at_depth(int d) { depth = d; return *this; }
  place& at(int x, int y) { tx = x; ty = y; return *this; }
  place& scaled(double s) { sx = sy = s; return *this; }
  place& named(const std::string& n) { name = n; return *this; }
  place& moved() { move = true; return *this; }
  place& on(uint32_t flags, const bytes& code) { clip_actions.emplace_back(flags, code); return *this; }
  place& clipping(int up_to_depth) { clip_depth = up_to_depth; return *this; }
  place& with_ratio(int r) { ratio = r; has_ratio = true; return *this; }
  int id = 0;  // 0: move only
  int depth = 1;
  double sx = 1, sy = 1;
  int tx = 0, ty = 0;
  std::string name;
  bool move = false;
  std::vector<std::pair<uint32_t, bytes>> clip_actions;  // event flags, code
  int clip_depth = 0;  // a mask over the depths above it up to this one
  int ratio = 0;
  bool has_ratio = false;
};
bytes place_object2(const place& p, int version = 10);
bytes place_object(int id, int depth, int tx, int ty);
bytes remove_object2(int depth);
bytes show_frame();
bytes end_tag();
bytes define_sprite(int id, int frame_count, const std::vector<bytes>& tags);
struct button_rec {
  uint8_t states;
  int id;
  int depth;
};
bytes define_button2(int id, const std::vector<button_rec>& records,
                     const std::vector<std::pair<uint16_t, bytes>>& cond_actions);
bytes export_assets(const std::vector<std::pair<int, std::string>>& names);
bytes frame_label(const std::string& label);
bytes do_action(const bytes& code);
bytes set_background(color c);

// Sounds.
bytes define_sound(int id, int format, int rate_index, bool bits16, bool stereo, uint32_t samples, const bytes& data);
bytes start_sound(int id, bool stop = false, int loops = 0);
bytes sound_stream_head(int format, int rate_index, bool bits16, bool stereo, int samples_per_block);
bytes sound_stream_block(const bytes& data);

// ActionScript assembler.
struct reg {
  int n;
};
struct constant {
  int n;
};
struct null_t {};
struct undefined_t {};
// Texts pushed by scripts: S("name").
using S = std::string;
using push_value = std::variant<std::string, double, int, bool, null_t, undefined_t, reg, constant>;

class as_assembler {
 public:
  as_assembler& op(uint8_t code);
  as_assembler& record(uint8_t code, const bytes& payload);
  as_assembler& push(std::initializer_list<push_value> values);
  as_assembler& push_str(const std::string& s) { return push({s}); }
  as_assembler& constant_pool(const std::vector<std::string>& pool);
  as_assembler& label(const std::string& name);
  as_assembler& jump(const std::string& label) { return branch(0x99, label); }
  as_assembler& if_true(const std::string& label) { return branch(0x9D, label); }
  as_assembler& store_register(int n);
  as_assembler& define_function(const std::string& name, const std::vector<std::string>& params,
                                const as_assembler& body);
  // Parameters go to registers 1.. in order; flags as the record has them.
  as_assembler& define_function2(const std::string& name, const std::vector<std::string>& params, int registers,
                                 uint16_t flags, const as_assembler& body);
  as_assembler& goto_frame(int frame);
  as_assembler& goto_label(const std::string& label);
  as_assembler& get_url(const std::string& url, const std::string& target);
  as_assembler& set_target(const std::string& t);
  as_assembler& with_block(const as_assembler& body);
  // Common sequences.
  as_assembler& trace_value(push_value v) { push({v}); return op(0x26); }
  as_assembler& trace_var(const std::string& name) { push({name}); op(0x1C); return op(0x26); }
  as_assembler& set_var(const std::string& name, push_value v) { push({name, v}); return op(0x1D); }
  bytes finish() const;  // with the closing End action
  bytes body() const;    // without it (function bodies)

 private:
  as_assembler& branch(uint8_t code, const std::string& label);
  bytes m_code;
  std::map<std::string, size_t> m_labels;
  std::vector<std::pair<size_t, std::string>> m_fixups;  // offset of the s16 field
};

// Actions.
enum : uint8_t {
  A_NEXT_FRAME = 0x04, A_PLAY = 0x06, A_STOP = 0x07, A_ADD = 0x0A, A_SUBTRACT = 0x0B, A_MULTIPLY = 0x0C,
  A_DIVIDE = 0x0D, A_NOT = 0x12, A_POP = 0x17, A_GET_VARIABLE = 0x1C, A_SET_VARIABLE = 0x1D, A_TRACE = 0x26,
  A_DEFINE_LOCAL = 0x3C, A_CALL_FUNCTION = 0x3D, A_RETURN = 0x3E, A_MODULO = 0x3F, A_NEW_OBJECT = 0x40,
  A_INIT_ARRAY = 0x42, A_INIT_OBJECT = 0x43, A_TYPEOF = 0x44, A_ADD2 = 0x47, A_LESS2 = 0x48, A_EQUALS2 = 0x49,
  A_PUSH_DUPLICATE = 0x4C, A_GET_MEMBER = 0x4E, A_SET_MEMBER = 0x4F, A_INCREMENT = 0x50, A_DECREMENT = 0x51,
  A_CALL_METHOD = 0x52, A_STRICT_EQUALS = 0x66, A_GREATER = 0x67, A_GET_PROPERTY = 0x22, A_SET_PROPERTY = 0x23,
  A_BIT_AND = 0x60, A_BIT_LSHIFT = 0x63, A_STRING_ADD = 0x21, A_ENUMERATE2 = 0x55,
};

}  // namespace swftest
