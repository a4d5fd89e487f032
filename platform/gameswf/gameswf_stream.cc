/*
 * Reads little-endian integers, floats, bit fields, strings and SWF records from a byte buffer,
 * moving one position through it. Byte reads go through take(), which checks the innermost limit
 * and drops leftover bits, while bit reads keep their place inside the current byte. A read that
 * runs out gives zero or an empty value and sets a failure flag, so a caller can read a run of
 * fields and test once at the end. open_tag() and push_limit() stack end positions that bound
 * later reads; close_tag() and pop_limit() take them off again.
 */
#include "gameswf/gameswf_stream.h"

#include <cstring>

#include "gameswf/gameswf.h"

namespace gameswf {

stream::stream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

stream::stream(std::shared_ptr<const std::vector<uint8_t>> data)
    : m_owner(std::move(data)), m_data(m_owner->data()), m_size(m_owner->size()) {}

size_t stream::get_tag_end_position() const { return m_tag_stack.empty() ? m_size : m_tag_stack.back(); }

size_t stream::remaining() const {
  size_t end = get_tag_end_position();
  return m_pos < end ? end - m_pos : 0;
}

// Leftover bits go first, so a byte read starts at the next whole byte. When fewer than n bytes
// are left the position jumps to the limit, which makes later byte reads fail too; a position
// already past the limit is not moved back.
bool stream::take(size_t n) {
  m_unused_bits = 0;
  if (n > remaining()) {
    m_failed = true;
    m_pos = get_tag_end_position() > m_pos ? get_tag_end_position() : m_pos;
    return false;
  }
  return true;
}

uint8_t stream::read_u8() {
  if (!take(1)) return 0;
  return m_data[m_pos++];
}

uint16_t stream::read_u16() {
  if (!take(2)) return 0;
  uint16_t v = static_cast<uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
  m_pos += 2;
  return v;
}

uint32_t stream::read_u32() {
  if (!take(4)) return 0;
  uint32_t v = static_cast<uint32_t>(m_data[m_pos]) | (static_cast<uint32_t>(m_data[m_pos + 1]) << 8) |
               (static_cast<uint32_t>(m_data[m_pos + 2]) << 16) | (static_cast<uint32_t>(m_data[m_pos + 3]) << 24);
  m_pos += 4;
  return v;
}

float stream::read_fixed() { return static_cast<float>(static_cast<int32_t>(read_u32()) / 65536.0); }
float stream::read_fixed8() { return read_s16() / 256.0f; }

float stream::read_float() {
  uint32_t bits = read_u32();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double stream::read_double() {
  // Stored as two little-endian words, high word first.
  uint64_t hi = read_u32();
  uint64_t lo = read_u32();
  uint64_t bits = (hi << 32) | lo;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

unsigned stream::read_uint(int bits) {
  if (bits <= 0) return 0;
  if (bits > 32) {
    m_failed = true;
    return 0;
  }
  uint64_t value = 0;
  int need = bits;
  while (need > 0) {
    if (m_unused_bits == 0) {
      if (remaining() == 0) {
        m_failed = true;
        return 0;
      }
      m_current_byte = m_data[m_pos++];
      m_unused_bits = 8;
    }
    // Bits come from the top of the byte down. Reading 5 bits of 0xB5 (10110101) shifts by 3 and
    // gives 10110, or 22; a 6-bit read after it takes the remaining 101 and then the top 3 bits of
    // the next byte.
    int take_bits = need < m_unused_bits ? need : m_unused_bits;
    int shift = m_unused_bits - take_bits;
    uint64_t part = (m_current_byte >> shift) & ((1u << take_bits) - 1);
    value = (value << take_bits) | part;
    m_unused_bits -= take_bits;
    need -= take_bits;
  }
  return static_cast<unsigned>(value);
}

int stream::read_sint(int bits) {
  if (bits <= 0) return 0;
  uint32_t v = read_uint(bits);
  // Fills the upper bits with the sign: the 5 bits 11110 become 0xFFFFFFFE, which is -2. A 32-bit
  // value needs no filling, and a shift by 32 would be undefined.
  if (bits < 32 && (v & (1u << (bits - 1)))) v |= ~0u << bits;
  return static_cast<int>(v);
}

std::string stream::read_string() {
  m_unused_bits = 0;
  size_t end = get_tag_end_position();
  const uint8_t* start = m_data + m_pos;
  size_t avail = m_pos < end ? end - m_pos : 0;
  const void* zero = std::memchr(start, 0, avail);
  if (!zero) {
    m_failed = true;
    m_pos = end > m_pos ? end : m_pos;
    return {};
  }
  size_t len = static_cast<const uint8_t*>(zero) - start;
  std::string s(reinterpret_cast<const char*>(start), len);
  m_pos += len + 1;
  return s;
}

bool stream::read_bytes(void* dst, size_t n) {
  if (!take(n)) return false;
  if (n) std::memcpy(dst, m_data + m_pos, n);
  m_pos += n;
  return true;
}

const uint8_t* stream::read_span(size_t n) {
  if (!take(n)) return nullptr;
  const uint8_t* p = m_data + m_pos;
  m_pos += n;
  return p;
}

void stream::read_rect(rect* r) {
  align();
  int bits = static_cast<int>(read_uint(5));
  r->m_x_min = static_cast<float>(read_sint(bits));
  r->m_x_max = static_cast<float>(read_sint(bits));
  r->m_y_min = static_cast<float>(read_sint(bits));
  r->m_y_max = static_cast<float>(read_sint(bits));
  align();
}

void stream::read_matrix(matrix* m) {
  align();
  *m = matrix::identity;
  if (read_bool()) {
    int bits = static_cast<int>(read_uint(5));
    m->m_[0][0] = static_cast<float>(read_sint(bits) / 65536.0);
    m->m_[1][1] = static_cast<float>(read_sint(bits) / 65536.0);
  }
  if (read_bool()) {
    int bits = static_cast<int>(read_uint(5));
    m->m_[1][0] = static_cast<float>(read_sint(bits) / 65536.0);
    m->m_[0][1] = static_cast<float>(read_sint(bits) / 65536.0);
  }
  int bits = static_cast<int>(read_uint(5));
  m->m_[0][2] = static_cast<float>(read_sint(bits));
  m->m_[1][2] = static_cast<float>(read_sint(bits));
  align();
}

static void read_cxform(stream* in, cxform* c, bool alpha) {
  in->align();
  *c = cxform::identity;
  bool has_add = in->read_bool();
  bool has_mult = in->read_bool();
  int bits = static_cast<int>(in->read_uint(4));
  int n = alpha ? 4 : 3;
  // Multipliers come before addends in the data, although their flags come the other way round. A
  // stored 256 is a factor of 1.
  if (has_mult)
    for (int i = 0; i < n; i++) c->m_[i][0] = in->read_sint(bits) / 256.0f;
  if (has_add)
    for (int i = 0; i < n; i++) c->m_[i][1] = static_cast<float>(in->read_sint(bits));
  in->align();
}

void stream::read_cxform_rgb(cxform* c) { read_cxform(this, c, false); }
void stream::read_cxform_rgba(cxform* c) { read_cxform(this, c, true); }

void stream::read_rgb(rgba* c) {
  c->m_r = read_u8();
  c->m_g = read_u8();
  c->m_b = read_u8();
  c->m_a = 255;
}

void stream::read_rgba(rgba* c) {
  read_rgb(c);
  c->m_a = read_u8();
}

// The check is against the whole buffer and not the open tag, so a caller may seek outside the
// current limit. An earlier failure stays set.
bool stream::set_position(size_t pos) {
  m_unused_bits = 0;
  if (pos > m_size) {
    m_failed = true;
    return false;
  }
  m_pos = pos;
  return true;
}

int stream::open_tag() {
  align();
  size_t limit = get_tag_end_position();
  if (m_pos + 2 > limit) return -1;
  uint16_t code = read_u16();
  // A code of 0x0243 splits into type 9 and length 3. A length field of 63 means that the real
  // length follows in 32 bits.
  int type = code >> 6;
  size_t length = code & 0x3F;
  if (length == 0x3F) {
    if (m_pos + 4 > limit) return -1;
    length = read_u32();
  }
  size_t end = m_pos + length;
  // Compared by subtraction, because m_pos + length could wrap where size_t has 32 bits.
  if (length > limit - m_pos) {
    log_error("tag type %d is %zu bytes long, past its parent's end; cut to it\n", type, length);
    end = limit;
  }
  m_tag_stack.push_back(end);
  return type;
}

void stream::close_tag() {
  if (m_tag_stack.empty()) return;
  size_t end = m_tag_stack.back();
  m_tag_stack.pop_back();
  if (get_verbose_parse() && m_pos != end) log_parse("tag is not correctly read, tag length is not respected\n");
  // Goes to the tag's end however much its loader read, so the next tag header is found even after
  // a loader that stopped early.
  m_pos = end;
  m_unused_bits = 0;
}

// A nested limit can't reach past the one around it. pop_limit() leaves the position alone, unlike
// close_tag(), so the caller has to seek afterwards.
void stream::push_limit(size_t end) {
  size_t limit = get_tag_end_position();
  m_tag_stack.push_back(end < limit ? end : limit);
}

void stream::pop_limit() {
  if (!m_tag_stack.empty()) m_tag_stack.pop_back();
}

}  // namespace gameswf
