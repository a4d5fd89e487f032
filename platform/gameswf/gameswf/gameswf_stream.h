// Checked reader over a movie's bytes: bit fields, little-endian integers,
// fixed-point numbers, strings and the SWF tag structure. A read past the end
// of the current tag (or of the data) returns zeros and marks the stream
// failed; nothing is ever read outside the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gameswf/gameswf_types.h"

namespace gameswf {

class stream {
 public:
  // The bytes stay owned by the caller (or by the shared buffer given).
  stream(const uint8_t* data, size_t size);
  explicit stream(std::shared_ptr<const std::vector<uint8_t>> data);

  bool failed() const { return m_failed; }
  void clear_failed() { m_failed = false; }

  uint8_t read_u8();
  int8_t read_s8() { return static_cast<int8_t>(read_u8()); }
  uint16_t read_u16();
  int16_t read_s16() { return static_cast<int16_t>(read_u16()); }
  uint32_t read_u32();
  float read_fixed();   // 16.16
  float read_fixed8();  // 8.8
  float read_float();
  double read_double();  // ActionScript's word-swapped double
  unsigned read_uint(int bits);
  int read_sint(int bits);
  bool read_bool() { return read_uint(1) != 0; }
  void align() { m_unused_bits = 0; }
  // Zero-terminated text inside the current tag; without its terminator it is
  // a failed read.
  std::string read_string();
  // Copies n bytes; false (and nothing copied) when they are not all there.
  bool read_bytes(void* dst, size_t n);
  // Pointer to the next n bytes, advancing past them; null when short.
  const uint8_t* read_span(size_t n);

  void read_rect(rect* r);
  void read_matrix(matrix* m);
  void read_cxform_rgb(cxform* c);
  void read_cxform_rgba(cxform* c);
  void read_rgb(rgba* c);
  void read_rgba(rgba* c);

  size_t get_position() const { return m_pos; }
  // Moves inside the data; a place outside it fails and leaves the position.
  bool set_position(size_t pos);
  size_t get_data_size() const { return m_size; }
  // The end of the innermost open tag (the data end when none is open).
  size_t get_tag_end_position() const;
  size_t remaining() const;
  const uint8_t* data() const { return m_data; }

  // Opens the next tag header; answers its type (the length is checked against
  // the enclosing tag). -1 when no header could be read.
  int open_tag();
  void close_tag();  // seeks to the tag end and pops it
  int tag_depth() const { return static_cast<int>(m_tag_stack.size()); }
  // Pushes an explicit limit (deferred reads of a sprite or bitmap).
  void push_limit(size_t end);
  void pop_limit();

 private:
  bool take(size_t n);

  std::shared_ptr<const std::vector<uint8_t>> m_owner;
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  bool m_failed = false;
  uint8_t m_current_byte = 0;
  int m_unused_bits = 0;
  std::vector<size_t> m_tag_stack;
};

}  // namespace gameswf
