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
  // Drops what is buffered and cuts the file at `size`; the position goes there.
  bool Truncate(uint64_t size);
  int Error() const { return error_; }  // errno of the last failed write or flush

 private:
  FILE* file_ = nullptr;
  MP4FileProvider provider_{};
  void* handle_ = nullptr;
  uint64_t pos_ = 0;
  int64_t size_ = -1;
  int error_ = 0;
};

struct Sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t dts = 0;
  uint32_t duration = 0;
  int64_t ctsOffset = 0;
  bool sync = true;
};

// One entry of a track's edit list: `mediaTime` in track ticks (-1: an empty edit that
// delays the track), `duration` in movie ticks (0 on the last edit: to the track's end).
struct Edit {
  int64_t mediaTime = 0;
  uint64_t duration = 0;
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
  std::vector<Edit> edits;
  // Fragments (writing): whether the track is in the file's first movie box, where its
  // samples of the open fragment start, and their bytes.
  bool inInit = false;
  size_t fragmentFirst = 0;
  std::vector<uint8_t> fragmentBytes;
  // Fragment defaults of the movie box (reading).
  uint32_t trexDuration = 0, trexSize = 0, trexFlags = 0;
};

// Writing keeps a recording playable at every moment: samples go out in fragments (a
// fragment at each key frame, or each two seconds), each a "moof" box and its "mdat", after
// a first movie box that describes the tracks. Closing writes the whole movie box at the end
// and turns the first movie box and the fragment boxes into "free" boxes, which leaves the
// usual layout (samples in "mdat" boxes, one movie box) that every reader takes.
class File {
 public:
  bool writing = false;
  ByteIO io;
  std::vector<Track> tracks;
  uint32_t nextTrackId = 1;
  uint32_t movieTimeScale = 1000;
  uint32_t expectedTracks = 1;  // the first fragment waits (a while) for this many tracks

  Track* FindTrack(MP4TrackId id);
  // Writing.
  bool BeginWrite(const char* path);
  MP4TrackId AddTrack(const char* type, uint32_t timeScale);
  bool AppendSample(Track& t, const uint8_t* bytes, uint32_t size, MP4Duration duration, MP4Duration offset, bool sync);
  bool FinishWrite();
  // Reading.
  bool Parse();

 private:
  bool FlushFragment();
  bool WriteInit();
  bool Failed(const char* what);
  bool failed_ = false;
  bool initWritten_ = false;
  uint64_t initOffset_ = 0;
  std::vector<uint64_t> fragmentOffsets_;
  uint64_t goodEnd_ = 0;  // end of the last fragment that reached the file
  uint32_t sequence_ = 0;
  uint64_t fragmentStartMs_ = 0;
  bool fragmentOpen_ = false;
  bool fragmentHasVideo_ = false;
  bool ParseFragment(const uint8_t* moof, size_t size, uint64_t moofOffset, uint64_t fileSize);
};

}  // namespace mp4
