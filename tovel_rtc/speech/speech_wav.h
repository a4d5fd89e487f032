// The samples the cloud speech clients send, read from a WAV file through the shared WAV reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovel_rtc {

// The interleaved samples of a regular WAV file as 16-bit values (at most 32 Mi of them); false
// otherwise. rate and channels are the file's (0 when it could not be read).
bool ReadWavSamples(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels);

}  // namespace tovel_rtc
