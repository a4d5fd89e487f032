// One HLS segment file: the kit's TS muxer plus what the playlist needs to
// know of the segment (frames written, first and last timestamp).
#ifndef TOVEL_RTC_CAPTURE_SRS_TS_WRITER_H_
#define TOVEL_RTC_CAPTURE_SRS_TS_WRITER_H_

#include <cstdint>

#include "srs_librtmp/srs_kernel_ts.h"

namespace tovel_rtc {

class SrsTsWriter : public SrsTSMuxer {
 public:
  // Annex B H.264 / ADTS AAC with millisecond timestamps; 0 or the muxer's
  // error code.
  int WriteVideo(const uint8_t* data, int len, unsigned ts, bool key);
  int WriteAudio(const uint8_t* data, int len, unsigned ts);

  // Frames written whole, and the times of the first and last of them.
  int video_frames = 0;
  int audio_frames = 0;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  bool empty() const { return video_frames + audio_frames == 0; }

 private:
  void Stamp(unsigned ts);
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_SRS_TS_WRITER_H_
