// The least WAV reading the cloud speech clients need: the samples of a 16-bit PCM file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovel_rtc {

// The interleaved samples of a regular 16-bit PCM WAV file of at most 64 MiB, found by walking
// its chunks; false otherwise. rate and channels are what the format chunk says (0 if none).
bool ReadWavSamples(const std::string& path, std::vector<int16_t>* samples, int* rate, int* channels);

}  // namespace tovel_rtc
