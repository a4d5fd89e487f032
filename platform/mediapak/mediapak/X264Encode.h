// MediaPak's H.264 encoder (the fallback when the device object offers
// none): I420 planes in, one Annex B access unit per call out, written into
// the caller's buffer of width x height bytes and never past it.
#pragma once

#include <cstdint>
#include <memory>

class X264Encode {
 public:
  X264Encode();
  ~X264Encode();
  X264Encode(const X264Encode&) = delete;
  X264Encode& operator=(const X264Encode&) = delete;

  bool SetSize(int width, int height);
  bool Init();
  // Annex B bytes of one frame written to `out`; 0 or less for none. Null
  // planes with zero strides drain one delayed frame. `timeMs` in/out;
  // `key` in: 1 asks for a key frame; out: 1 when the frame is one.
  int Encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, int strideY, int strideU, int strideV,
             uint8_t* out, int64_t* timeMs, int* key);
  int DelayFrames() const { return 0; }  // openh264 holds no frames back
  bool Release();

  // Settings read by Init.
  int bitrate = 300;  // kbit/s
  int quality = 100;  // kept for callers
  int maxFps = 24;
  int preset = 0;  // kept for callers
  // Read back.
  bool initialized = false;
  int width = 0;
  int height = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
