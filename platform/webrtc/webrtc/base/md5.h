#ifndef WEBRTC_BASE_MD5_H_
#define WEBRTC_BASE_MD5_H_

// MD5 (RFC 1321): the device id and the names of decoded sound files.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

// MD5 of the bytes.
void Md5(const void* data, size_t len, uint8_t digest[16]);
// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);

}  // namespace rtc

#endif  // WEBRTC_BASE_MD5_H_
