// Byte values of the FLV container and of AMF0, in one place.
#pragma once

#include <cstdint>

namespace flv {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;

constexpr int kHeaderSize = 9;        // "FLV", version, flags, header length
constexpr int kFileHeaderSize = 13;   // header plus the first previous-tag-size
constexpr int kTagHeaderSize = 11;    // type, data size, timestamp, extension, stream id
constexpr int kTagPrefixSize = 15;    // previous-tag-size plus the tag header
constexpr int kTrailerSize = 4;       // previous-tag-size behind each tag
constexpr int kFirstTagOffset = 9;    // offset of the first tag's prefix

constexpr uint8_t kFlagAudio = 0x04;
constexpr uint8_t kFlagVideo = 0x01;

constexpr int kCodecNone = -1;
constexpr int kVideoH264 = 7;
constexpr int kVideoVp6Alpha = 4;   // the other codec with an extra header byte
constexpr int kSoundMp3 = 2;
constexpr int kSoundAac = 10;
constexpr int kSoundOpus = 13;

constexpr uint8_t kFrameKey = 0x10;
constexpr uint8_t kFrameInter = 0x20;
constexpr uint8_t kAvcSequenceHeader = 0;
constexpr uint8_t kAvcNalu = 1;
constexpr uint8_t kAvcEndOfSequence = 2;
constexpr uint8_t kAacSequenceHeader = 0;
constexpr uint8_t kAacRaw = 1;

constexpr const char* kMetaDataName = "onMetaData";
// The metadata entry that keeps room for the keyframe index (a strict array of nulls).
constexpr const char* kMetaPaddingKey = "reserved";

// FLV fields are big-endian, 24 and 32 bits wide.
inline uint32_t Get24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]; }
inline uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | Get24(p + 1); }
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Put24(p + 1, v);
}

}  // namespace flv

namespace amf0 {

constexpr uint8_t kNumber = 0;
constexpr uint8_t kBoolean = 1;
constexpr uint8_t kString = 2;
constexpr uint8_t kObject = 3;
constexpr uint8_t kMovieClip = 4;
constexpr uint8_t kNull = 5;
constexpr uint8_t kUndefined = 6;
constexpr uint8_t kReference = 7;
constexpr uint8_t kEcmaArray = 8;
constexpr uint8_t kObjectEnd = 9;
constexpr uint8_t kStrictArray = 10;
constexpr uint8_t kDate = 11;
constexpr uint8_t kLongString = 12;

}  // namespace amf0
