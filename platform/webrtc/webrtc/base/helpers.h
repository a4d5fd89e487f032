#ifndef WEBRTC_BASE_HELPERS_H_
#define WEBRTC_BASE_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

// Random values from the kernel's generator (getrandom).

// `len` characters drawn from the 64 characters of base64.
std::string CreateRandomString(size_t length);
bool CreateRandomString(size_t length, std::string* str);
// `len` characters drawn uniformly from `table` (false and an empty result
// for an empty table).
bool CreateRandomString(size_t length, const std::string& table, std::string* str);
std::string CreateRandomString(size_t length, const std::string& table);

// A version 4 UUID text (8-4-4-4-12 lower-case hex digits).
std::string CreateRandomUuid();
uint32_t CreateRandomId();
uint64_t CreateRandomId64();
uint32_t CreateRandomNonZeroId();
// In [0, 1).
double CreateRandomDouble();

}  // namespace rtc

#endif  // WEBRTC_BASE_HELPERS_H_
