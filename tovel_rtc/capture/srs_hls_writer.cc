#include "tovel_rtc/capture/srs_hls_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "srs_librtmp/srs_kernel_error.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

// A description is one playlist line: no control character may start another.
std::string OneLine(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return s;
}

}  // namespace

std::string SrsHlsWriter::SegmentPath(int index) const {
  return dir_ + "/" + name_ + "-" + std::to_string(index) + ".ts";
}

std::string SrsHlsWriter::PlaylistPath() const { return dir_ + "/" + name_ + ".m3u8"; }

bool SrsHlsWriter::Open(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!path) return false;
  const std::string p(path);
  size_t cut = p.rfind('\\');
  if (cut == std::string::npos) cut = p.rfind('/');
  if (cut == std::string::npos) return false;
  dir_ = p.substr(0, cut);
  name_ = p.substr(cut + 1);
  segment_ms_ = kSegmentMs;
  index_ = 1;
  discontinuity_ = false;
  failed_ = false;
  listed_ts_ = -1;
  return OpenSegment(index_);
}

bool SrsHlsWriter::failed() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return failed_;
}

void SrsHlsWriter::Fail(const char* what) {
  if (!failed_) LOG(LS_ERROR) << "HLS " << what << " failed: the recording ends with the frames written whole";
  failed_ = true;
  CloseSegment();
}

bool SrsHlsWriter::IsOpen() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return segment_ != nullptr;
}

bool SrsHlsWriter::OpenSegment(int index) {
  segment_.reset();
  const std::string path = SegmentPath(index);
  if (path.size() > kMaxPath || PlaylistPath().size() > kMaxPath) {
    LOG(LS_ERROR) << "InitTs " << path << " error: longer than " << kMaxPath << " characters";
    return false;
  }
  std::unique_ptr<SrsTsWriter> writer(new SrsTsWriter());
  if (writer->open(path) != ERROR_SUCCESS) {
    LOG(LS_ERROR) << "InitTs " << path << " error";
    failed_ = true;
    return false;
  }
  segment_ = std::move(writer);
  listed_ts_ = -1;
  return true;
}

int SrsHlsWriter::WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int /*cts*/) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) {
    LOG(LS_WARNING) << "WriteVideo without tsWriter, skip it. " << len;
    return -1;
  }
  const int64_t elapsed = segment_->empty() ? 0 : static_cast<int64_t>(ts) - segment_->first_ts;
  int result = 0;
  if (elapsed >= segment_ms_) {
    if (key) {
      if (!NewSegmentLocked(false, nullptr)) return -1;
    } else {
      result = 1;
    }
  } else if (segment_->video_frames == 0 && !key) {
    LOG(LS_INFO) << "WriteVideo wait for first keyFrame, skip " << len;
    return 1;
  }
  if (segment_->WriteVideo(data, len, ts, key) != 0) {
    Fail("video write");
    return -1;
  }
  ListOpenSegment();
  return result;
}

// The playlist's entry for the open segment is renewed every quarter second of media, so
// that a recording cut off by a kill lists about what it holds. A segment is listed once it
// spans some time: a single frame's entry would say it holds nothing.
void SrsHlsWriter::ListOpenSegment() {
  if (!segment_ || segment_->empty() || segment_->last_ts <= segment_->first_ts) return;
  if (listed_ts_ >= 0 && segment_->last_ts - listed_ts_ < kListIntervalMs) return;
  listed_ts_ = segment_->last_ts;
  WritePlaylist(true);
}

int SrsHlsWriter::WriteAudio(uint8_t* data, int len, unsigned ts) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) {
    LOG(LS_WARNING) << "WriteAudio without tsWriter, skip it. " << len;
    return -1;
  }
  const int64_t elapsed = segment_->empty() ? 0 : static_cast<int64_t>(ts) - segment_->first_ts;
  // Sound alone is cut every segment length; with video, key frames cut.
  if (segment_->video_frames == 0 && elapsed >= segment_ms_ && !NewSegmentLocked(false, nullptr)) return -1;
  if (segment_->WriteAudio(data, len, ts) != 0) {
    Fail("sound write");
    return -1;
  }
  ListOpenSegment();
  return 0;
}

bool SrsHlsWriter::NewSegment(bool discontinuity, const char* description) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return NewSegmentLocked(discontinuity, description);
}

bool SrsHlsWriter::NewSegmentLocked(bool discontinuity, const char* description) {
  if (!segment_) return false;
  if (segment_->empty()) {
    // Nothing written yet (the encoder's first set-up asks for a new segment): the
    // segment stays, so that no empty file is left behind.
    discontinuity_ = discontinuity_ || (discontinuity && !segments_.empty());
    if (description) description_ = OneLine(description);
    return true;
  }
  if (discontinuity && segment_->video_frames == 0 && !description) {
    // Sound alone so far (the encoder starts after the first sound): the first picture joins
    // the segment instead of leaving a segment of a few sound frames before it.
    return true;
  }
  CloseSegment();
  ++index_;
  const bool opened = OpenSegment(index_);
  discontinuity_ = discontinuity;
  if (description) description_ = OneLine(description);
  return opened;
}

void SrsHlsWriter::CloseSegment() {
  if (!segment_) return;
  const bool empty = segment_->empty();
  if (!empty) {
    segments_.push_back(HlsSegment{static_cast<double>(segment_->last_ts - segment_->first_ts) / 1000.0,
                                   index_, description_, discontinuity_});
  }
  const std::string path = segment_->path();
  segment_.reset();
  if (empty) std::remove(path.c_str());  // holds no frame
  if (!segments_.empty()) WritePlaylist(false);
}

void SrsHlsWriter::WritePlaylist(bool withOpen) {
  std::list<HlsSegment> listed = segments_;
  if (withOpen && segment_ && !segment_->empty())
    listed.push_back(HlsSegment{static_cast<double>(segment_->last_ts - segment_->first_ts) / 1000.0, index_,
                                description_, discontinuity_});
  if (listed.empty()) return;
  double longest = 0;
  for (const HlsSegment& s : listed) longest = std::max(longest, s.duration);
  const int target = std::max(static_cast<int>(std::ceil(longest)), segment_ms_ / 1000);
  std::ostringstream text;
  text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n";
  text << "#EXT-X-MEDIA-SEQUENCE:" << listed.front().index << "\n";
  text << "#EXT-X-TARGETDURATION:" << target << "\n";
  for (const HlsSegment& s : listed) {
    if (s.discontinuity) text << "#EXT-X-DISCONTINUITY\n";
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3f", s.duration);
    text << "#EXTINF:" << duration << ", " << (s.description.empty() ? "no desc" : s.description) << "\n";
    text << name_ << "-" << s.index << ".ts\n";
  }
  // Every version ends the list, as a finished recording does: a recording cut off by a
  // kill plays to its end instead of waiting for more.
  text << "#EXT-X-ENDLIST\n";
  const std::string body = text.str();
  // The new list replaces the old one whole: a reader, a kill or a full disk meets
  // one or the other, never a part. Through a link, the file it leads to is replaced.
  std::string path = PlaylistPath();
  if (char* real = realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const std::string temp = path + ".writing";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    LOG(LS_ERROR) << "open m3u8 file " << temp << " failed. ret=" << ERROR_SYSTEM_FILE_OPENE;
    failed_ = true;
    return;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) fchmod(fileno(f), st.st_mode & 07777);
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    LOG(LS_ERROR) << "write m3u8 " << path << " failed. ret=" << ERROR_SYSTEM_FILE_WRITE;
    std::remove(temp.c_str());
    failed_ = true;
  }
}

bool SrsHlsWriter::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) {
    // A failed recording still ends its list.
    if (failed_ && !segments_.empty()) WritePlaylist(false);
    return false;
  }
  CloseSegment();
  return !failed_;
}

}  // namespace tovel_rtc
