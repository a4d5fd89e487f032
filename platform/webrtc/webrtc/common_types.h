#ifndef WEBRTC_COMMON_TYPES_H_
#define WEBRTC_COMMON_TYPES_H_

// Plain records shared by the voice engine's file interface and the video
// encoders: byte streams, codec records and encoder settings.

#include <cstddef>
#include <cstdint>

namespace webrtc {

// A byte source the voice engine reads 10 ms blocks from.
class InStream {
 public:
  // Bytes read into `buf` (at most `len`), 0 at the end, -1 on error.
  virtual int Read(void* buf, size_t len) = 0;
  // -1: cannot start again.
  virtual int Rewind() { return -1; }
  virtual ~InStream() {}
};

// A byte sink the voice engine writes recorded PCM into.
class OutStream {
 public:
  virtual bool Write(const void* buf, size_t len) = 0;
  virtual int Rewind() { return -1; }
  virtual ~OutStream() {}
};

// A voice codec record: {payload type, name, rate in Hz, samples per packet,
// channels, bits per second}.
struct CodecInst {
  int pltype;
  char plname[32];
  int plfreq;
  int pacsize;
  size_t channels;
  int rate;
};

enum FrameType {
  kEmptyFrame = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4
};

enum VideoCodecType { kVideoCodecVP8 = 0, kVideoCodecVP9 = 1, kVideoCodecH264 = 2, kVideoCodecGeneric = 6 };

enum VideoCodecMode { kRealtimeVideo = 0, kScreensharing = 1 };

struct VideoCodecH264 {
  bool frameDroppingOn;
  int keyFrameInterval;
};

union VideoCodecUnion {
  VideoCodecH264 H264;
};

// Settings of one video encoder. Bitrates in kbit/s.
struct VideoCodec {
  VideoCodecType codecType;
  char plName[32];
  unsigned char plType;
  uint16_t width;
  uint16_t height;
  unsigned int startBitrate;
  unsigned int maxBitrate;
  unsigned int minBitrate;
  unsigned int targetBitrate;
  unsigned char maxFramerate;
  VideoCodecUnion codecSpecific;
  unsigned int qpMax;
  unsigned char numberOfSimulcastStreams;
  VideoCodecMode mode;
};

}  // namespace webrtc

#endif  // WEBRTC_COMMON_TYPES_H_
