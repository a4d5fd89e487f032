/*
 * Reads and writes big-endian integers and raw bytes at a moving position in a byte array. Each
 * read or write first passes through Take, which checks the room and records an overrun, and then
 * advances the position itself. A failed read returns zero or an empty string, so only the overrun
 * flag tells it from real data.
 */
#include "srs_librtmp/srs_buffer.h"

#include <cstring>

bool SrsBuffer::Take(int n) {
  if (!require(n)) {
    overrun_ = true;
    // Jumping to the end keeps later reads from picking up bytes in the middle of the field that
    // did not fit.
    pos_ = size_;
    return false;
  }
  return true;
}

void SrsBuffer::skip(int n) {
  // A negative count steps back: from position 4, -4 reaches 0 and -5 is an overrun. Unlike Take,
  // a refused skip leaves the position alone.
  if (n < 0 ? -n > pos_ : !require(n)) {
    overrun_ = true;
    return;
  }
  pos_ += n;
}

int8_t SrsBuffer::read_1bytes() {
  if (!Take(1)) return 0;
  return static_cast<int8_t>(data_[pos_++]);
}

int16_t SrsBuffer::read_2bytes() {
  if (!Take(2)) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data_ + pos_);
  pos_ += 2;
  return static_cast<int16_t>(p[0] << 8 | p[1]);
}

int32_t SrsBuffer::read_3bytes() {
  if (!Take(3)) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data_ + pos_);
  pos_ += 3;
  // No sign extension: FF FF FF gives 16777215, whereas read_2bytes turns FF FE into -2.
  return static_cast<int32_t>(p[0] << 16 | p[1] << 8 | p[2]);
}

int32_t SrsBuffer::read_4bytes() {
  if (!Take(4)) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data_ + pos_);
  pos_ += 4;
  // The first byte is widened to unsigned because shifting a value of 0x80 or more by 24 would
  // overflow an int.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

void SrsBuffer::read_bytes(char* out, int n) {
  if (!Take(n)) return;
  std::memcpy(out, data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
}

std::string SrsBuffer::read_string(int n) {
  if (!Take(n)) return std::string();
  std::string s(data_ + pos_, static_cast<size_t>(n));
  pos_ += n;
  return s;
}

void SrsBuffer::write_1bytes(int8_t v) {
  if (!Take(1)) return;
  data_[pos_++] = static_cast<char>(v);
}

void SrsBuffer::write_2bytes(int16_t v) {
  if (!Take(2)) return;
  data_[pos_++] = static_cast<char>(v >> 8);
  data_[pos_++] = static_cast<char>(v);
}

void SrsBuffer::write_3bytes(int32_t v) {
  if (!Take(3)) return;
  data_[pos_++] = static_cast<char>(v >> 16);
  data_[pos_++] = static_cast<char>(v >> 8);
  data_[pos_++] = static_cast<char>(v);
}

void SrsBuffer::write_4bytes(int32_t v) {
  if (!Take(4)) return;
  for (int shift = 24; shift >= 0; shift -= 8) data_[pos_++] = static_cast<char>(v >> shift);
}

void SrsBuffer::write_bytes(const char* in, int n) {
  if (!Take(n)) return;
  std::memcpy(data_ + pos_, in, static_cast<size_t>(n));
  pos_ += n;
}
