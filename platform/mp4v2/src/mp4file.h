// In-memory model of one MP4 file: its tracks and their sample tables, the byte
// layer under it, and the two halves that write and read the boxes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mp4v2/mp4v2.h"

namespace mp4 {

void Log(MP4LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A local file or a caller's provider.
class ByteIO {
 public:
  ~ByteIO() { Close(); }
  bool OpenFile(const char* path, const char* mode);
  bool OpenProvider(const char* name, const MP4FileProvider* provider, MP4FileMode mode);
  void Close();
  bool Seek(uint64_t pos);
  bool ReadExact(void* buffer, uint64_t size);
  bool WriteAll(const void* buffer, uint64_t size);
  uint64_t Pos() const { return pos_; }
  uint64_t Size();
  bool Flush();

 private:
  FILE* file_ = nullptr;
  MP4FileProvider provider_{};
  void* handle_ = nullptr;
  uint64_t pos_ = 0;
  int64_t size_ = -1;
};

struct Sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t dts = 0;
  uint32_t duration = 0;
  int64_t ctsOffset = 0;
  bool sync = true;
};

struct Track {
  MP4TrackId id = 0;
  std::string type;    // "vide", "soun", or the handler type read
  std::string format;  // sample entry: "avc1", "mp4a", "Opus", ...
  uint32_t timeScale = 1000;
  uint64_t duration = 0;  // in track ticks
  MP4Duration defaultDuration = MP4_INVALID_DURATION;
  uint16_t width = 0, height = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint8_t objectType = 0;  // esds object type indication, 0 without esds
  std::vector<uint8_t> esConfig;
  uint8_t avcProfile = 0, avcCompat = 0, avcLevel = 0, lengthSizeMinusOne = 3;
  std::vector<std::vector<uint8_t>> sps, pps;
  std::vector<Sample> samples;
  uint32_t maxSampleSize = 0;
  bool hasSyncTable = false;
};

class File {
 public:
  bool writing = false;
  ByteIO io;
  std::vector<Track> tracks;
  uint64_t mdatStart = 0;  // offset of the mdat box header (writing)
  uint32_t nextTrackId = 1;

  Track* FindTrack(MP4TrackId id);
  // Writing.
  bool BeginWrite(const char* path);
  MP4TrackId AddTrack(const char* type, uint32_t timeScale);
  bool AppendSample(Track& t, const uint8_t* bytes, uint32_t size, MP4Duration duration, MP4Duration offset, bool sync);
  bool FinishWrite();
  // Reading.
  bool Parse();
};

}  // namespace mp4
