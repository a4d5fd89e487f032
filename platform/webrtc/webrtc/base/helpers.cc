/*
 * Fills buffers from the kernel generator and shapes the bytes into strings, ids, a UUID and a
 * double. RandomBytes is the one source: the id and UUID functions call it directly, the strings
 * reach it through RandomBelow, which turns a 32-bit draw into a table index. The functions keep
 * no state between calls, so they need no set-up or order.
 */
#include "webrtc/base/helpers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace rtc {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void RandomBytes(void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  // getrandom may return fewer bytes than asked for, so p and len advance by what arrived, and a
  // call interrupted by a signal is simply repeated.
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never happens on a working kernel; fall back to something not constant.
      for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(rand());
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t bound) {
  // Rejection sampling keeps every character equally likely.
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  uint32_t value;
  do {
    RandomBytes(&value, sizeof(value));
  } while (value >= limit);
  return value % bound;
}

}  // namespace

bool CreateRandomString(size_t length, const std::string& table, std::string* str) {
  str->clear();
  if (table.empty()) return false;
  str->reserve(length);
  for (size_t i = 0; i < length; ++i) str->push_back(table[RandomBelow(static_cast<uint32_t>(table.size()))]);
  return true;
}

std::string CreateRandomString(size_t length, const std::string& table) {
  std::string str;
  CreateRandomString(length, table, &str);
  return str;
}

bool CreateRandomString(size_t length, std::string* str) { return CreateRandomString(length, kBase64, str); }

std::string CreateRandomString(size_t length) { return CreateRandomString(length, std::string(kBase64)); }

std::string CreateRandomUuid() {
  uint8_t b[16];
  RandomBytes(b, sizeof(b));
  // The high nibble becomes the version, 4: 0xab turns into 0x4b.
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become 10, the variant: 0xff turns into 0xbf, so this group starts with 8, 9,
  // a or b.
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 digits, 4 hyphens and the terminating null.
  char out[37];
  snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

uint32_t CreateRandomId() {
  uint32_t id;
  RandomBytes(&id, sizeof(id));
  return id;
}

uint64_t CreateRandomId64() {
  uint64_t id;
  RandomBytes(&id, sizeof(id));
  return id;
}

uint32_t CreateRandomNonZeroId() {
  uint32_t id;
  do {
    id = CreateRandomId();
  } while (id == 0);
  return id;
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53; the largest
// result is (2^53 - 1) / 2^53, just below 1.
double CreateRandomDouble() { return static_cast<double>(CreateRandomId64() >> 11) / 9007199254740992.0; }

}  // namespace rtc
