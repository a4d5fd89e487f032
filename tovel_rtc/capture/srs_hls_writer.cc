#include "tovel_rtc/capture/srs_hls_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
  return OpenSegment(index_);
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
    return false;
  }
  segment_ = std::move(writer);
  return true;
}

int SrsHlsWriter::WriteVideo(uint8_t* data, int len, unsigned ts, bool key, int /*cts*/) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) {
    LOG(LS_WARNING) << "WriteVideo without tsWriter, skip it. " << len;
    return -1;
  }
  const int64_t elapsed = segment_->first_ts ? static_cast<int64_t>(ts) - segment_->first_ts : 0;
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
  segment_->WriteVideo(data, len, ts, key);
  return result;
}

int SrsHlsWriter::WriteAudio(uint8_t* data, int len, unsigned ts) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) {
    LOG(LS_WARNING) << "WriteAudio without tsWriter, skip it. " << len;
    return -1;
  }
  const int64_t elapsed = segment_->first_ts ? static_cast<int64_t>(ts) - segment_->first_ts : 0;
  // Sound alone is cut every segment length; with video, key frames cut.
  if (segment_->video_frames == 0 && elapsed >= segment_ms_ && !NewSegmentLocked(false, nullptr)) return -1;
  segment_->WriteAudio(data, len, ts);
  return 0;
}

bool SrsHlsWriter::NewSegment(bool discontinuity, const char* description) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return NewSegmentLocked(discontinuity, description);
}

bool SrsHlsWriter::NewSegmentLocked(bool discontinuity, const char* description) {
  if (!segment_) return false;
  CloseSegment();
  ++index_;
  const bool opened = OpenSegment(index_);
  discontinuity_ = discontinuity;
  if (description) description_ = OneLine(description);
  return opened;
}

void SrsHlsWriter::CloseSegment() {
  if (!segment_) return;
  if (segment_->first_ts) {
    segments_.push_back(HlsSegment{static_cast<double>(segment_->last_ts - segment_->first_ts) / 1000.0,
                                   index_, description_, discontinuity_});
  }
  segment_.reset();
  if (!segments_.empty()) WritePlaylist();
}

void SrsHlsWriter::WritePlaylist() {
  double longest = 0;
  for (const HlsSegment& s : segments_) longest = std::max(longest, s.duration);
  const int target = std::max(static_cast<int>(std::ceil(longest)), segment_ms_ / 1000);
  std::ostringstream text;
  text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n";
  text << "#EXT-X-MEDIA-SEQUENCE:" << segments_.front().index << "\n";
  text << "#EXT-X-TARGETDURATION:" << target << "\n";
  for (const HlsSegment& s : segments_) {
    if (s.discontinuity) text << "#EXT-X-DISCONTINUITY\n";
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3f", s.duration);
    text << "#EXTINF:" << duration << ", " << (s.description.empty() ? "no desc" : s.description) << "\n";
    text << name_ << "-" << s.index << ".ts\n";
  }
  text << "#EXT-X-ENDLIST\n";
  const std::string body = text.str();
  const std::string path = PlaylistPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    LOG(LS_ERROR) << "open m3u8 file " << path << " failed. ret=" << ERROR_SYSTEM_FILE_OPENE;
    return;
  }
  if (std::fwrite(body.data(), 1, body.size(), f) != body.size()) {
    LOG(LS_ERROR) << "write to file " << path << " failed. ret=" << ERROR_SYSTEM_FILE_WRITE;
    LOG(LS_ERROR) << "write m3u8 failed. ret=" << ERROR_SYSTEM_FILE_WRITE;
  }
  if (std::fclose(f) != 0)
    LOG(LS_ERROR) << "close file " << path << " failed. ret=" << ERROR_SYSTEM_FILE_CLOSE;
}

bool SrsHlsWriter::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!segment_) return false;
  CloseSegment();
  return true;
}

}  // namespace tovel_rtc
