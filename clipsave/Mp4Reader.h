// Reads an MP4 file with one H.264 track and/or one audio track (AAC, Opus, MP3) and
// hands its samples in time order to an IReader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clipsave/ClipSaveApi.h"

struct MP4FileProvider_s;

class CLIPSAVE_API Mp4Reader {
 public:
  explicit Mp4Reader(IReader* sink);
  Mp4Reader(const Mp4Reader&) = delete;
  Mp4Reader& operator=(const Mp4Reader&) = delete;
  virtual ~Mp4Reader();

  bool Open(const char* path);
  bool OpenProvider(const char* name, MP4FileProvider_s* provider);
  bool open(void* handle);
  bool Close();
  int ReadFrame();
  int ReadVideo();
  int ReadAudio();
  unsigned Seek(unsigned ms, bool toNextKey);
  unsigned getVideoTsp();
  unsigned getAudioTsp();
  bool hasVideo() const { return videoTrack != 0; }
  bool hasAudio() const { return audioTrack != 0; }
  const char* getAacCfg(int& length);
  int MakeSeqNal(uint8_t* destination, int capacity);
  int getDuration() const { return static_cast<int>(duration); }

  unsigned videoDuration;
  int videoWidth;
  int videoHeight;
  int videoFps;
  int videoCodec;
  unsigned audioDuration;
  int audioSampleRate;
  int audioChannels;
  int audioCodec;
  IReader* sink;
  void* file;
  uint32_t videoTrack;
  uint32_t videoSampleId;
  unsigned videoTimeScale;
  unsigned videoSampleCount;
  std::string spsPps;
  bool lastSync;
  uint32_t audioTrack;
  uint32_t audioSampleId;
  unsigned audioTimeScale;
  unsigned audioSampleCount;
  std::string aacConfig;
  unsigned duration;
  std::vector<uint8_t> videoBuffer;
  std::vector<uint8_t> audioBuffer;
  // Each track's edit list: the delay before it shows (ms) and the media time that shows
  // first (ticks). Times handed out and taken in are presentation times.
  unsigned videoDelayMs;
  int64_t videoMediaStart;
  unsigned audioDelayMs;
  int64_t audioMediaStart;

 private:
  unsigned VideoMs(uint64_t ticks) const;
  unsigned AudioMs(uint64_t ticks) const;
};
