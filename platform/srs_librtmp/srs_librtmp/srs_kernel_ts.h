// The kit's MPEG-TS muxer (ISO/IEC 13818-1): one program with H.264 (stream
// id 0xE0) and AAC in ADTS (stream id 0xC0), PAT and PMT at the start of the
// file, PES packets with PTS/DTS, PCR on video key frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum SrsCodecAudio { SrsCodecAudioReserved1 = 16, SrsCodecAudioAAC = 10, SrsCodecAudioMP3 = 2 };
enum SrsCodecVideo { SrsCodecVideoReserved = 0, SrsCodecVideoAVC = 7 };

// One frame to mux; times in 90 kHz units.
struct SrsTsMessage {
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t start_pts = 0;
  int sid = 0;  // PES stream id: 0xE0 video, 0xC0 audio
  bool write_pcr = false;
  const uint8_t* payload = nullptr;
  int size = 0;
};

class SrsTSMuxer {
 public:
  SrsTSMuxer() = default;
  virtual ~SrsTSMuxer();
  SrsTSMuxer(const SrsTSMuxer&) = delete;
  SrsTSMuxer& operator=(const SrsTSMuxer&) = delete;

  // Creates or truncates the file; the tables are written again before the
  // first frame.
  virtual int open(const std::string& path);
  virtual int update_acodec(SrsCodecAudio codec);
  virtual int write_audio(const SrsTsMessage* audio);
  virtual int write_video(const SrsTsMessage* video);
  virtual void close();
  virtual SrsCodecVideo video_codec() const { return vcodec_; }
  virtual SrsCodecAudio audio_codec() const { return acodec_; }
  const std::string& path() const { return path_; }
  bool failed() const { return failed_; }

 private:
  int WriteTables();
  int WritePes(const SrsTsMessage* msg, int pid);
  int Flush(const std::vector<uint8_t>& packets);

  FILE* file_ = nullptr;
  bool failed_ = false;  // a write failed: the file ends with the last whole frame
  std::string path_;
  bool tables_written_ = false;
  uint8_t counters_[3] = {0, 0, 0};  // PMT, video, audio continuity
  uint8_t pat_counter_ = 0;
  SrsCodecVideo vcodec_ = SrsCodecVideoAVC;
  SrsCodecAudio acodec_ = SrsCodecAudioAAC;
};
