/*
 * Computes MD5 digests through OpenSSL, raw or as hexadecimal text; a failed computation is logged
 * and yields 16 zero bytes.
 */
#include "webrtc/base/md5.h"

#include <openssl/evp.h>

#include <cstring>

#include "webrtc/base/logging.h"

namespace rtc {

void Md5(const void* data, size_t len, uint8_t digest[16]) {
  unsigned int size = 0;
  if (EVP_Digest(data, len, digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
    // Only without a usable crypto library; never expected.
    LOG(LS_ERROR) << "MD5 is not available";
    memset(digest, 0, 16);
  }
}

std::string Md5Hex(const std::string& text) {
  uint8_t d[16];
  Md5(text.data(), text.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    // High nibble first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace rtc
