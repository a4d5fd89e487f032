// Picture size from an H.264 sequence parameter set: the coded size less its cropping.
#pragma once

#include <cstdint>

unsigned ReadExpGolomb(const uint8_t* data, unsigned length, unsigned* position);
bool ParseSpsSize(const uint8_t* sps, unsigned length, int* width, int* height);
