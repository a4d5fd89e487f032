// MediaPak's AAC encoder: 16-bit PCM in, AAC LC frames with their 7-byte ADTS
// header out. Used by one thread at a time.
#pragma once

#include <cstdint>

// The initialisation record, eight ints in this order.
struct AACEncoderConfig {
  int outputFormat;   // 2: ADTS
  int objectType;     // 2: AAC LC (also the profile the writers are given)
  int bitrate;        // bits per second
  int channels;       // 1 or 2
  int sampleRate;     // Hz
  int quality;        // 0..100, kept for callers; the rate decides here
  int afterburner;    // kept for callers
  int bitsPerSample;  // 16
};

class IAACEncoder {
 public:
  // None on failure.
  static IAACEncoder* CreateEncoder();
  static void DeleteEncoder(IAACEncoder* encoder);

  // pcmBytesPerFrame: the PCM bytes that make one AAC frame.
  virtual bool Init(const AACEncoderConfig* config, int* pcmBytesPerFrame) = 0;
  // Takes any number of PCM bytes; true when at least one AAC frame is ready.
  virtual bool Encode(const uint8_t* pcm, int bytes) = 0;
  // The oldest ready frame (ADTS header included), valid until the next call;
  // none and length 0 when no frame is ready.
  virtual const uint8_t* GetFrame(int* length) = 0;
  // Where the frame GetFrame returned last starts, in samples per channel
  // counted from the first sample given to Encode; the encoder's priming
  // makes the first frames start before it (negative).
  virtual int64_t LastFrameStart() const = 0;

 protected:
  virtual ~IAACEncoder() {}
};
