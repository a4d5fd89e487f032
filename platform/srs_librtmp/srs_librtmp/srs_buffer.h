// A cursor over bytes the caller owns, big-endian like RTMP and FLV. Every
// read is checked against the end: a read past it returns 0 and marks the
// buffer as overrun instead of touching memory beyond it.
#pragma once

#include <cstdint>
#include <string>

class SrsBuffer {
 public:
  SrsBuffer(char* data, int size) : data_(data), size_(size < 0 ? 0 : size) {}

  bool empty() const { return pos_ >= size_; }
  bool require(int n) const { return n >= 0 && n <= size_ - pos_; }
  int pos() const { return pos_; }
  int size() const { return size_; }
  int left() const { return size_ - pos_; }
  char* data() const { return data_; }
  char* head() const { return data_ + pos_; }
  bool overrun() const { return overrun_; }
  void skip(int n);

  int8_t read_1bytes();
  int16_t read_2bytes();
  int32_t read_3bytes();
  int32_t read_4bytes();
  void read_bytes(char* out, int n);
  std::string read_string(int n);

  void write_1bytes(int8_t v);
  void write_2bytes(int16_t v);
  void write_3bytes(int32_t v);
  void write_4bytes(int32_t v);
  void write_bytes(const char* in, int n);

 private:
  bool Take(int n);
  char* data_;
  int size_;
  int pos_ = 0;
  bool overrun_ = false;
};
