// A growing byte buffer with big-endian writers and nested box sizes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace mp4 {

// Builds MP4 boxes in memory by appending big-endian values to one byte vector. Begin leaves a
// zero size and returns its offset, the content follows, and End patches the size in; nested boxes
// are closed before the one around them. The free functions at the end read the same byte order
// back and check no bounds.
class BoxBuffer {
 public:
  std::vector<uint8_t> bytes;

  void U8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) { U8(v >> 8); U8(v); }
  void U24(uint32_t v) { U8(v >> 16); U16(v); }
  void U32(uint32_t v) { U16(v >> 16); U16(v); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)); U32(static_cast<uint32_t>(v)); }
  void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void FourCC(const char* s) { Bytes(s, 4); }
  size_t Begin(const char* type) {
    size_t at = bytes.size();
    U32(0);
    FourCC(type);
    return at;
  }
  size_t BeginFull(const char* type, uint8_t version, uint32_t flags) {
    size_t at = Begin(type);
    U8(version);
    U24(flags);
    return at;
  }
  // The size counts from the size field itself: a box begun at offset 100 and ended at length 120
  // gets 20. An offset stays valid when the vector reallocates; a pointer would not.
  void End(size_t at) {
    uint32_t size = static_cast<uint32_t>(bytes.size() - at);
    bytes[at] = static_cast<uint8_t>(size >> 24);
    bytes[at + 1] = static_cast<uint8_t>(size >> 16);
    bytes[at + 2] = static_cast<uint8_t>(size >> 8);
    bytes[at + 3] = static_cast<uint8_t>(size);
  }
};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]; }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

}  // namespace mp4
