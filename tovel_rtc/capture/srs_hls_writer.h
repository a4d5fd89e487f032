// A capture as HTTP Live Streaming: TS segments of about ten seconds, each
// opening on a key frame, and a playlist listing every closed segment,
// replaced whole at each segment close. While a segment is written the
// playlist also lists it with the frames it holds so far, renewed about once
// a second, so that a killed process leaves a playlist of what is on disk.
// After a failed write (a full disk) the segment ends with its last whole
// frame and nothing more is written.
//
// For the path D/N.m3u8 the segments are D/N.m3u8-<k>.ts and the playlist
// D/N.m3u8.m3u8 (N is the whole last component).
#ifndef TOVEL_RTC_CAPTURE_SRS_HLS_WRITER_H_
#define TOVEL_RTC_CAPTURE_SRS_HLS_WRITER_H_

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "clipsave/ClipSaveApi.h"
#include "tovel_rtc/capture/srs_ts_writer.h"

namespace tovel_rtc {

struct HlsSegment {
  double duration;  // seconds
  int index;
  std::string description;
  bool discontinuity;  // a discontinuity precedes this segment
};

class SrsHlsWriter : public IAvWriter {
 public:
  static constexpr int kSegmentMs = 10000;
  // How stale the open segment's entry in the playlist may grow, in media time.
  static constexpr int kListIntervalMs = 250;
  // Joined file names must fit the platform's 260-character path buffers.
  static constexpr size_t kMaxPath = 259;

  SrsHlsWriter() = default;
  ~SrsHlsWriter() override = default;  // the playlist is not written here
  SrsHlsWriter(const SrsHlsWriter&) = delete;
  SrsHlsWriter& operator=(const SrsHlsWriter&) = delete;

  bool Open(const char* path) override;
  bool Close() override;
  // 0 written; 1 written or skipped, and a key frame is wanted; -1 no segment.
  int WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int cts) override;
  // 0 written; -1 no segment.
  int WriteAudio(uint8_t* data, int len, unsigned ts) override;
  // Closes the current segment and opens the next. A description labels the
  // new segment and those after it; line breaks and other control
  // characters in it become blanks.
  bool NewSegment(bool discontinuity, const char* description);
  bool IsOpen();
  // A segment or the playlist could not be written since Open.
  bool failed();

  std::string SegmentPath(int index) const;
  std::string PlaylistPath() const;

 private:
  bool OpenSegment(int index);
  bool NewSegmentLocked(bool discontinuity, const char* description);
  void CloseSegment();
  // Lists the closed segments, and the open one when `withOpen` is set.
  void WritePlaylist(bool withOpen);
  void Fail(const char* what);
  void ListOpenSegment();

  std::recursive_mutex mutex_;
  std::unique_ptr<SrsTsWriter> segment_;
  int index_ = 0;
  std::string dir_;
  std::string name_;
  std::string description_;
  bool discontinuity_ = false;
  std::list<HlsSegment> segments_;
  int segment_ms_ = kSegmentMs;
  bool failed_ = false;
  int64_t listed_ts_ = -1;  // the open segment's last time in the playlist
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_SRS_HLS_WRITER_H_
