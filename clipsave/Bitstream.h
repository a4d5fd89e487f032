// H.264 Annex-B and AAC header helpers shared by the FLV and MP4 writers and readers.
#pragma once

#include <cstdint>
#include <string>

typedef std::basic_string<uint8_t> ByteString;

const uint8_t* FindStartCode(const uint8_t* from, const uint8_t* end);
// Converts start-code framing to 4-byte big-endian lengths. out needs room for
// MaxLengthPrefixedSize(length) bytes.
bool AnnexBToLengthPrefixed(const uint8_t* data, unsigned length, uint8_t* out, unsigned* outLength);
// The bound above: every NAL unit needs at least a 3-byte start code and a byte.
inline unsigned MaxLengthPrefixedSize(unsigned length) { return length + length / 4 + 8; }
bool SplitAccessUnit(const uint8_t* data, int length, uint8_t* out, unsigned* outLength, ByteString* sps,
                     ByteString* pps, bool* idr);
int SampleRateIndex(int sampleRate);
int SampleRateFromIndex(int index);
int ParseAudioSpecificConfig(const uint8_t* config, int* sampleRate, int* channels, unsigned* objectType);
int MakeAudioSpecificConfig(uint8_t* out, int sampleRate, int channels, int objectType);
bool ParseAdtsHeader(const uint8_t* header, unsigned* sampleRate, unsigned* channels, unsigned* objectType);
int MakeAdtsHeader(uint8_t* out, unsigned payloadLength, int sampleRate, int channels, int objectType);
