// Records H.264 video and AAC or Opus audio into an MP4 file, one sample per frame,
// both tracks counting milliseconds.
#pragma once

#include <cstdint>
#include <vector>

#include "clipsave/ClipSaveApi.h"

class CLIPSAVE_API Mp4Writer : public IAvWriter {
 public:
  Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;
  int SetVideo(int codec, int width, int height, int fps) override;
  int SetAudio(int codec, int sampleRate, int channels, int profile) override;
  bool Open(const char* path) override;
  bool Close() override;
  int WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int cts) override;
  int WriteAudio(uint8_t* data, int len, unsigned ts) override;
  ~Mp4Writer() override;

 private:
  // A sample waits until the next one of its track arrives, which gives its duration.
  struct Pending {
    std::vector<uint8_t> bytes;
    unsigned ts = 0;
    int64_t offset = 0;
    bool sync = false;
    bool valid = false;
  };
  void Flush(uint32_t track, Pending& pending, unsigned nextTs, unsigned fallbackDuration);
  void TrackStarted(bool video, unsigned ts);

  Mutex* mutex;
  int audioSampleRate;
  int audioChannels;
  int audioProfile;
  int audioCodec;
  int videoCodec;
  int videoWidth;
  int videoHeight;
  int videoFps;
  void* file;
  uint32_t audioTrack;
  uint32_t videoTrack;
  uint8_t* sampleBuffer;
  int sampleBufferSize;
  unsigned lastVideoTs;
  unsigned lastAudioTs;
  Pending pendingVideo;
  Pending pendingAudio;
  unsigned lastVideoDuration;
  unsigned lastAudioDuration;
  // The caller's time of each track's first sample: a track that starts later than the
  // other keeps its distance with an edit list.
  unsigned firstVideoTs;
  unsigned firstAudioTs;
  bool writeFailed;  // a sample did not reach the file: writes report it
};
