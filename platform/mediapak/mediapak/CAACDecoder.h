// MediaPak's AAC decoder: raw AAC frames (no ADTS header) in, interleaved
// 16-bit PCM out. Used by one thread at a time.
#pragma once

#include <cstdint>

struct AACDecoderInfo {
  uint16_t objectType;
  uint16_t channels;
  uint32_t sampleRate;
  uint32_t frameLength;  // samples per channel of one frame
};

class CAACDecoder {
 public:
  static CAACDecoder* CreateDecoder();
  static void DeleteDecoder(CAACDecoder* decoder);

  // Once after creation, with the stream's AudioSpecificConfig.
  virtual bool StartDecode2(const uint8_t* config, int length) = 0;
  virtual void GetInfo(AACDecoderInfo* info) = 0;
  // True when the frame's PCM is ready.
  virtual bool Decode(const uint8_t* frame, int length) = 0;
  // PCM of the last decoded frame, valid until the next call; length 0: none.
  virtual const int16_t* GetPcm(int* bytes) = 0;

 protected:
  virtual ~CAACDecoder() {}
};
