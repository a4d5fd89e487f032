// ClipSaver, writing side: frames to tags, tags to the file and the live sinks,
// and the metadata tag with its keyframe index.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clipsave/Amf0.h"
#include "clipsave/Bitstream.h"
#include "clipsave/ClipSaver.h"
#include "clipsave/FlvFormat.h"
#include "clipsave/Guard.h"
#include "clipsave/Logger.h"

namespace {
using flv::Put24;
using flv::Put32;
const char kTag[] = "Flv";
const int kMoveChunk = 4096;

// Copies the file `in` from offset `from` to its end onto `out` at out's position, inside
// the kernel. Returns 1 when done, 0 when the kernel cannot copy between these files
// (nothing was written: copy by hand), -1 on an error after part of the copy.
int CopyTailInKernel(int in, int64_t from, int out) {
  loff_t offset = from;
  bool any = false;
  for (;;) {
    ssize_t n = copy_file_range(in, &offset, out, nullptr, 64 << 20, 0);
    if (n == 0) return 1;
    if (n < 0) return any ? -1 : 0;
    any = true;
  }
}

// The metadata keeps room for a typical keyframe index (this many entries of 18 bytes)
// in an AMF0 entry that readers skip, so that Close fills it in place.
const int kReservedIndexEntries = 2048;
const int kIndexEntrySize = 18;
const char* const kPaddingKey = flv::kMetaPaddingKey;
const int kPaddingKeyLength = static_cast<int>(std::char_traits<char>::length(flv::kMetaPaddingKey));
// The smallest padding entry: key, strict-array marker and count, no elements.
const int kPaddingMin = 2 + kPaddingKeyLength + 5;
const int64_t kFlushIntervalMs = 1000;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A padding entry of exactly `size` bytes (at least kPaddingMin): a strict array of nulls.
void AppendPadding(std::vector<uint8_t>& out, int size) {
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(kPaddingKeyLength));
  out.insert(out.end(), kPaddingKey, kPaddingKey + kPaddingKeyLength);
  uint32_t count = static_cast<uint32_t>(size - kPaddingMin);
  const uint8_t head[5] = {amf0::kStrictArray, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                           static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  out.insert(out.end(), head, head + 5);
  out.insert(out.end(), count, amf0::kNull);
}

// An AVC decoder configuration record with one SPS and one PPS (`n` + `m` + 11 bytes):
// version 1, profile, compatibility and level from the SPS, 4-byte NAL lengths.
void WriteAvcRecord(uint8_t* o, const uint8_t* sps, size_t n, const uint8_t* pps, size_t m) {
  o[0] = 1;
  o[1] = sps[1];
  o[2] = sps[2];
  o[3] = sps[3];
  o[4] = 0xFF;
  o[5] = 0xE1;
  o[6] = static_cast<uint8_t>(n >> 8);
  o[7] = static_cast<uint8_t>(n);
  std::memcpy(o + 8, sps, n);
  o[8 + n] = 1;
  o[9 + n] = static_cast<uint8_t>(m >> 8);
  o[10 + n] = static_cast<uint8_t>(m);
  std::memcpy(o + 11 + n, pps, m);
}
}  // namespace

ClipSaver::ClipSaver(bool keyframeIndex)
    : videoCodec_(-1),
      audioCodec_(-1),
      width_(0),
      height_(0),
      frameRate_(0),
      channels_(0),
      sampleRate_(0),
      aacObjectType_(2),
      lastTimestamp_(0),
      videoBytes_(0),
      audioConfigTag_(nullptr),
      videoConfigTag_(nullptr),
      workTag_(new FlvTag(0, 4)),
      keyframeIndex_(keyframeIndex),
      openMode_(0),
      lock_(new Mutex()),
      convBuffer_(nullptr),
      convCapacity_(0),
      aacConfigPending_(true),
      firstVideoPending_(true),
      timeBase_(0),
      timeOffset_(0),
      timeBaseSet_(false),
      lastVideoTime_(0),
      lastAudioTime_(0),
      sinksOnly_(false),
      writeFailed_(false),
      durableEnd_(0),
      durableTimestamp_(0),
      bufferedTimestamp_(0),
      lastFlushMs_(0),
      indexScanned_(false) {
  Reset();
}

ClipSaver::~ClipSaver() {
  Close();
  std::free(convBuffer_);
}

void ClipSaver::Reset() {
  width_ = height_ = 0;
  videoBytes_ = 0;
  channels_ = sampleRate_ = 0;
  frameRate_ = 0;
  lastTimestamp_ = 0;
  aacObjectType_ = 2;
  videoCodec_ = audioCodec_ = -1;
  RestartTimeline(0);
  aacConfigPending_ = true;
  firstVideoPending_ = true;
  keyFrames_.clear();
  indexScanned_ = false;
  heldStreams_ = 0;
  MutexScope lock(lock_.get());
  audioConfigTag_.reset();
  videoConfigTag_.reset();
}

int ClipSaver::SetVideo(int codec, int width, int height, int fps) {
  LogLine(kTag, "SetVideo %d %dx%d fps:%d", codec, width, height, fps);
  if (videoCodec_ != -1 && videoCodec_ != 0) {
    LogLine(kTag, "warning already set, skip SetVideo");
    return -1;
  }
  videoCodec_ = codec;
  width_ = width;
  height_ = height;
  frameRate_ = static_cast<float>(fps);
  AnnounceStreams();
  return 0;
}

int ClipSaver::SetAudio(int codec, int sampleRate, int channels, int profile) {
  LogLine(kTag, "SetAudio %d %dx%d %d", codec, channels, sampleRate, profile);
  if (audioCodec_ != -1 && audioCodec_ != 0) {
    LogLine(kTag, "warning already set, skip SetAudio");
    return -1;
  }
  aacConfigPending_ =
      codec != audioCodec_ || sampleRate != sampleRate_ || channels != channels_ || profile != aacObjectType_;
  audioCodec_ = codec;
  sampleRate_ = sampleRate;
  channels_ = channels;
  aacObjectType_ = profile;
  AnnounceStreams();
  return 0;
}

// A stream set up while the file is open is announced in the header at once: a recording
// cut off by a kill then still tells players to wait for it. Close writes what the file holds.
void ClipSaver::AnnounceStreams() {
  MutexScope lock(lock_.get());
  if (!io_.HasFile() || openMode_ == 0 || writeFailed_) return;
  const uint8_t flags = static_cast<uint8_t>(heldStreams_ | (audioCodec_ != -1 ? flv::kFlagAudio : 0) |
                                             (videoCodec_ != -1 ? flv::kFlagVideo : 0));
  const int64_t end = io_.Pos();
  if (end < flv::kFileHeaderSize) return;
  if (io_.Seek(4, SEEK_SET) != 4 || io_.Write(&flags, 1) != 1) WriteFailed();
  if (io_.Seek(end, SEEK_SET) != end) WriteFailed();
}

bool ClipSaver::Open(const char* path) {
  CLIPSAVE_TRY
  return OpenCreate(path, FLVIO::ModeCreate);
  CLIPSAVE_CATCH(kTag, false)
}

bool ClipSaver::OpenCreate(const char* path, int mode) {
  if (!path) return false;
  if (std::strcmp(path, ".flv") == 0) {
    io_.Close();
    sinksOnly_ = true;
  } else {
    if (!io_.Open(path, FLVIO::ModeCreate)) return false;
    sinksOnly_ = false;
    RemoveLeftoverCopy();
  }
  {
    MutexScope lock(lock_.get());
    lastTimestamp_ = 0;
    RestartTimeline(0);
    writeFailed_ = false;
    durableEnd_ = durableTimestamp_ = bufferedTimestamp_ = 0;
    lastFlushMs_ = NowMs();
    heldStreams_ = 0;
  }
  openMode_ = FLVIO::ModeCreate;
  // The metadata comes first, with room for the index when there is one: Close fills it
  // in place. Live sinks alone get no index, and no room for one.
  if (keyframeIndex_ && sinksOnly_) WriteHeader();
  else WriteMetaData();
  LogLine(kTag, "Open %s,%d return %d", path, mode, 1);
  return true;
}

bool ClipSaver::Close() {
  CLIPSAVE_TRY
  MutexScope lock(lock_.get());
  LogLine(kTag, "Stop");
  sinksOnly_ = false;
  if (!io_.isOpen()) {
    Reset();
    return false;
  }
  bool finished = true;
  if (openMode_ != 0 && io_.HasFile()) {
    FlushFile();
    if (writeFailed_) {
      // The metadata tells what reached the disk.
      lastTimestamp_ = durableTimestamp_;
      for (auto it = keyFrames_.begin(); it != keyFrames_.end();)
        it = it->second >= durableEnd_ ? keyFrames_.erase(it) : std::next(it);
    }
    int64_t size = io_.Size();
    if (size > 9) {
      LogLine(kTag, "Stop with duration %d, size %lld", lastTimestamp_, static_cast<long long>(size));
      finished = UpdateMetaData();
      if (!finished) LogLine(kTag, "Close could not write the metadata of %s", io_.Path().c_str());
    }
  }
  io_.Close();
  Reset();
  return finished;
  CLIPSAVE_CATCH(kTag, false)
}

unsigned ClipSaver::getTime(unsigned timestamp) {
  MutexScope lock(lock_.get());
  return Rebase(timestamp, nullptr);
}

// Every stream is measured from one base, the first frame's stamp whichever stream it
// belongs to (0 included), so that the streams keep their distance and the first frames do
// not collide. A frame older than the base starts the time line instead of wrapping, and a
// stream's times never go back.
unsigned ClipSaver::Rebase(unsigned timestamp, unsigned* streamLast) {
  if (!timeBaseSet_) {
    timeBase_ = timestamp;
    timeBaseSet_ = true;
  }
  unsigned t = timeOffset_;
  if (timestamp >= timeBase_) t += timestamp - timeBase_;
  else LogLine(kTag, "frame at %u is older than the first one at %u: placed at the start", timestamp, timeBase_);
  if (streamLast) {
    if (t < *streamLast) t = *streamLast;
    *streamLast = t;
  }
  if (t > lastTimestamp_) lastTimestamp_ = t;
  return t;
}

// Frames written next start a new time line at `offset`, measured from their own first stamp.
void ClipSaver::RestartTimeline(unsigned offset) {
  timeBase_ = 0;
  timeBaseSet_ = false;
  timeOffset_ = offset;
  lastVideoTime_ = lastAudioTime_ = offset;
}

bool ClipSaver::GrowConversionBuffer(int needed) {
  if (needed <= convCapacity_) return true;
  auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(needed)));
  if (!grown) return false;
  std::free(convBuffer_);
  convBuffer_ = grown;
  convCapacity_ = needed;
  return true;
}

int ClipSaver::WriteVideo(uint8_t* data, int length, unsigned timestamp, bool key, int compositionTime) {
  CLIPSAVE_TRY
  if (!data || length <= 0) return 0;
  MutexScope lock(lock_.get());
  unsigned ts = Rebase(timestamp, &lastVideoTime_);
  const uint8_t* frame = data;
  int frameLength = length;
  if (videoCodec_ == flv::kVideoH264) {
    // Room for the converted frame whatever its start codes: it never outgrows this bound.
    if (!GrowConversionBuffer(static_cast<int>(MaxLengthPrefixedSize(static_cast<unsigned>(length))) + 32)) {
      LogLine(kTag, "no memory for a frame of %d bytes", length);
      return 0;
    }
    unsigned converted = 0;
    std::basic_string<uint8_t> sps, pps;
    bool idr = false;
    SplitAccessUnit(data, length, convBuffer_, &converted, &sps, &pps, &idr);
    key = idr;
    bool changed = false;
    if (!sps.empty() && sps != sps_) {
      LogLine(kTag, "sps change %d->%d", static_cast<int>(sps_.size()), static_cast<int>(sps.size()));
      sps_ = sps;
      changed = true;
    }
    if (!pps.empty() && pps != pps_) {
      LogLine(kTag, "pps change %d->%d", static_cast<int>(pps_.size()), static_cast<int>(pps.size()));
      pps_ = pps;
      changed = true;
    }
    if (sps_.empty() || pps_.empty()) {
      LogLine(kTag, "*** unable to got sps and pps from x264 frame");
      return 0;
    }
    if (changed) {
      // Sized for the parameter sets at hand, so large ones still get their header.
      std::vector<char> record(sps_.size() + pps_.size() + 11);
      int n = MakeAVCc(record.data(), static_cast<int>(record.size()));
      if (n > 0) {
        const uint8_t head[5] = {static_cast<uint8_t>(flv::kFrameKey | flv::kVideoH264), flv::kAvcSequenceHeader, 0, 0, 0};
        WriteTag(flv::kTagVideo, ts, head, 5, record.data(), n);
      }
    }
    frame = convBuffer_;
    frameLength = static_cast<int>(converted);
  }
  if (firstVideoPending_) {
    if (audioCodec_ == flv::kSoundAac && channels_ != 0 && aacConfigPending_) WriteAacSeqInfo(ts);
    firstVideoPending_ = false;
  }
  uint8_t head[5];
  int headLength = 1;
  if (key) {
    keyFrames_[ts] = io_.isOpen() ? io_.Pos() : -1;
    head[0] = static_cast<uint8_t>(videoCodec_ | flv::kFrameKey);
  } else {
    head[0] = static_cast<uint8_t>(videoCodec_ | flv::kFrameInter);
  }
  if (videoCodec_ == flv::kVideoVp6Alpha) {
    head[1] = 0;
    headLength = 2;
  } else if (videoCodec_ == flv::kVideoH264) {
    head[1] = flv::kAvcNalu;
    Put24(head + 2, static_cast<uint32_t>(compositionTime < 0 ? 0 : compositionTime));
    headLength = 5;
  }
  WriteTag(flv::kTagVideo, ts, head, headLength, frame, frameLength);
  videoBytes_ += frameLength;
  return writeFailed_ ? -1 : 0;
  CLIPSAVE_CATCH(kTag, 0)
}

int ClipSaver::WriteAudio(uint8_t* data, int length, unsigned timestamp) {
  CLIPSAVE_TRY
  if (!data || length <= 0) return 0;
  MutexScope lock(lock_.get());
  unsigned ts = Rebase(timestamp, &lastAudioTime_);
  if (audioCodec_ == flv::kSoundAac && length > 7 && data[0] == 0xFF && data[1] == 0xF1) {
    unsigned rate = 0, channels = 0, type = 0;
    ParseAdtsHeader(data, &rate, &channels, &type);
    data += 7;
    length -= 7;
    if (static_cast<int>(rate) != sampleRate_ || static_cast<int>(channels) != channels_ ||
        static_cast<int>(type) != aacObjectType_) {
      LogLine(kTag, "reset AAC param from atds header %dx%d %d to %dx%d %d", sampleRate_, channels_, aacObjectType_,
              rate, channels, type);
      sampleRate_ = static_cast<int>(rate);
      channels_ = static_cast<int>(channels);
      aacObjectType_ = static_cast<int>(type);
      aacConfigPending_ = true;
    }
  }
  uint8_t head[2] = {AudioType(), flv::kAacRaw};
  int headLength = audioCodec_ == flv::kSoundAac ? 2 : 1;
  if (aacConfigPending_) WriteAacSeqInfo(ts);
  WriteTag(flv::kTagAudio, ts, head, headLength, data, length);
  return writeFailed_ ? -1 : 0;
  CLIPSAVE_CATCH(kTag, 0)
}

uint8_t ClipSaver::AudioType() {
  int rateIndex = 0;
  if (sampleRate_ == 11025) rateIndex = 1;
  else if (sampleRate_ == 22050) rateIndex = 2;
  else if (sampleRate_ == 44100) rateIndex = 3;
  return static_cast<uint8_t>((audioCodec_ & 0x0F) << 4 | rateIndex << 2 | 0x02 | (channels_ > 1 ? 1 : 0));
}

void ClipSaver::WriteAacSeqInfo(unsigned timestamp) {
  if (!aacConfigPending_) return;
  aacConfigPending_ = false;
  if (audioCodec_ != flv::kSoundAac) return;
  uint8_t body[4] = {AudioType(), flv::kAacSequenceHeader, 0, 0};
  MakeAudioSpecificConfig(body + 2, sampleRate_, channels_, aacObjectType_);
  WriteTag(flv::kTagAudio, timestamp, body, 4, nullptr, 0);
}

int ClipSaver::WriteTag(uint8_t type, unsigned timestamp, const void* part1, int len1, const void* part2, int len2) {
  CLIPSAVE_TRY
  MutexScope lock(lock_.get());
  if (!part1 || len1 < 0) len1 = 0;
  if (!part2 || len2 < 0) len2 = 0;
  int size = len1 + len2;
  if (size > 0xFFFFFF) {
    LogLine(kTag, "tag of %d bytes does not fit an FLV tag, dropped", size);
    return 0;
  }
  auto bodyByte = [&](int i) -> uint8_t {
    if (i < len1) return static_cast<const uint8_t*>(part1)[i];
    return i - len1 < len2 ? static_cast<const uint8_t*>(part2)[i - len1] : 0;
  };
  const uint8_t b0 = bodyByte(0), b1 = bodyByte(1);
  if (type == flv::kTagAudio) heldStreams_ |= flv::kFlagAudio;
  if (type == flv::kTagVideo) heldStreams_ |= flv::kFlagVideo;
  const bool config = size >= 2 && ((type == flv::kTagAudio && (b0 >> 4) == flv::kSoundAac && b1 == flv::kAacSequenceHeader) ||
                                    (type == flv::kTagVideo && b1 == flv::kAvcSequenceHeader));
  FlvTag& t = *workTag_;
  t.SetType(type);
  t.SetTimeStamp(timestamp);
  t.SetDataSize(size);
  t.SetStreamID(0);
  // The whole tag is put together in one buffer for the sinks and the kept configurations;
  // the file takes the parts as they are.
  const bool assemble = config || !sinks_.empty();
  if (assemble) {
    if (size > 0 && !t.AllocData(size)) return 0;
    uint8_t* body = t.buffer + flv::kTagPrefixSize;
    if (len1) std::memcpy(body, part1, static_cast<size_t>(len1));
    if (len2) std::memcpy(body + len1, part2, static_cast<size_t>(len2));
    Put32(body + size, static_cast<uint32_t>(size + flv::kTagHeaderSize));
    t.filled = size;
  }
  if (config) {
    if (type == flv::kTagAudio) {
      audioConfigTag_ = std::make_unique<FlvTag>(t);
      LogLine(kTag, "update audioCfg at %u size=%d", timestamp, size + flv::kTagHeaderSize);
    } else {
      videoConfigTag_ = std::make_unique<FlvTag>(t);
      LogLine(kTag, "update videoCfg at %u size=%d", timestamp, size + flv::kTagHeaderSize);
    }
  }
  int total = size + flv::kTagHeaderSize + flv::kTrailerSize;
  if (io_.HasFile() && !writeFailed_) {
    // Tags reach the system in batches: the one before each key frame, and at least one a
    // second, so that a killed process loses about a second at most.
    bool key = type == flv::kTagVideo && size > 1 && (b0 & 0xF0) == flv::kFrameKey && b1 == flv::kAvcNalu;
    if (key || NowMs() - lastFlushMs_ >= kFlushIntervalMs) FlushFile();
    if (!writeFailed_) {
      uint8_t trailer[4];
      Put32(trailer, static_cast<uint32_t>(size + flv::kTagHeaderSize));
      bool written = io_.Write(t.buffer + 4, flv::kTagHeaderSize) == flv::kTagHeaderSize &&
                     (len1 == 0 || io_.Write(part1, len1) == len1) && (len2 == 0 || io_.Write(part2, len2) == len2) &&
                     io_.Write(trailer, 4) == 4;
      if (written) {
        if (type != flv::kTagScript && timestamp > bufferedTimestamp_) bufferedTimestamp_ = timestamp;
      } else {
        WriteFailed();
      }
    }
  }
  for (IWriteStream* sink : sinks_) sink->Write(t.buffer + 4, total);
  return 0;
  CLIPSAVE_CATCH(kTag, 0)
}

int ClipSaver::makeHeader(uint8_t* out) {
  // Players trust these flags: they tell what the file holds, whatever order the
  // streams were configured in.
  const uint8_t flags = heldStreams_ ? heldStreams_
                                     : static_cast<uint8_t>((audioCodec_ != -1 ? flv::kFlagAudio : 0) |
                                                            (videoCodec_ != -1 ? flv::kFlagVideo : 0));
  const uint8_t header[13] = {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
  std::memcpy(out, header, sizeof header);
  return 13;
}

void ClipSaver::WriteHeader() {
  if (!io_.HasFile()) return;
  uint8_t header[13];
  makeHeader(header);
  io_.Seek(0, SEEK_SET);
  io_.Write(header, 13);
}

int ClipSaver::MakeAVCc(char* out, int outLength) {
  if (!out || sps_.empty() || pps_.empty() || sps_.size() < 4 || sps_.size() > 0xFFFF || pps_.size() > 0xFFFF) {
    LogLine(kTag, "MakeAVCc args error %p, %d, %d", static_cast<void*>(out), static_cast<int>(sps_.size()),
            static_cast<int>(pps_.size()));
    return -1;
  }
  int need = static_cast<int>(sps_.size() + pps_.size() + 11);
  if (outLength < need) {
    LogLine(kTag, "MakeAVCc lenght error require %d actually %d", need, outLength);
    return -1;
  }
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  WriteAvcRecord(o, sps_.data(), sps_.size(), pps_.data(), pps_.size());
  LogHex(kTag, o, static_cast<unsigned>(need), "MakeAVCc");
  return need;
}

int ClipSaver::MakeAVCc(const char* source, int sourceLength, char* out, int outLength) {
  if (!source || sourceLength <= 0 || !out) return -1;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(source);
  if (sourceLength < 2) return -1;
  int n = s[0] << 8 | s[1];
  if (2 + n + 2 > sourceLength || n < 4) return -1;
  const uint8_t* sps = s + 2;
  int m = s[2 + n] << 8 | s[3 + n];
  if (4 + n + m > sourceLength) return -1;
  const uint8_t* pps = s + 4 + n;
  int need = n + m + 11;
  if (outLength < need) return -1;
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  WriteAvcRecord(o, sps, static_cast<size_t>(n), pps, static_cast<size_t>(m));
  LogHex(kTag, o, static_cast<unsigned>(need), "MakeAVCc2");
  return need;
}

bool ClipSaver::AddWriter(IWriteStream* sink) {
  if (!sink) return false;
  CLIPSAVE_TRY
  MutexScope lock(lock_.get());
  for (IWriteStream* s : sinks_)
    if (s == sink) return true;
  sinks_.push_back(sink);
  LogLine(kTag, "%p addWriter %p now have %d items", static_cast<void*>(this), static_cast<void*>(sink),
          static_cast<int>(sinks_.size()));
  uint8_t header[13];
  makeHeader(header);
  sink->Write(header, 13);
  for (FlvTag* cfg : {audioConfigTag_.get(), videoConfigTag_.get()}) {
    if (!cfg) continue;
    cfg->SetTimeStamp(lastTimestamp_);
    sink->Write(cfg->buffer + 4, cfg->GetDataSize() + flv::kTagHeaderSize + flv::kTrailerSize);
  }
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

bool ClipSaver::DelWriter(IWriteStream* sink) {
  MutexScope lock(lock_.get());
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (*it != sink) continue;
    sinks_.erase(it);
    LogLine(kTag, "%p delWriter %p now have %d items", static_cast<void*>(this), static_cast<void*>(sink),
            static_cast<int>(sinks_.size()));
    return true;
  }
  return false;
}

int ClipSaver::WriterCount() { return static_cast<int>(sinks_.size()) + (io_.isOpen() ? 1 : 0); }

bool ClipSaver::isOpen() { return io_.isOpen(); }

FLVIO& ClipSaver::io() { return io_; }

bool ClipSaver::FlushFile() {
  if (!io_.HasFile() || writeFailed_) return false;
  lastFlushMs_ = NowMs();
  if (!io_.Flush()) {
    WriteFailed();
    return false;
  }
  durableEnd_ = io_.Pos();
  durableTimestamp_ = bufferedTimestamp_;
  return true;
}

// The first failed write (a full disk): logged once, reported by the writes from now on;
// the file ends with the tags that reached it whole, and Close gives it their duration.
void ClipSaver::WriteFailed() {
  int error = io_.Error();
  if (!writeFailed_)
    LogLine(kTag, "writing %s failed: %s; the recording ends at %u ms", io_.Path().c_str(),
            std::strerror(error ? error : EIO), durableTimestamp_);
  writeFailed_ = true;
  if (!io_.Discard(durableEnd_)) LogLine(kTag, "unable to cut %s back to %lld bytes", io_.Path().c_str(),
                                         static_cast<long long>(durableEnd_));
}

int ClipSaver::WriteMetaData() {
  CLIPSAVE_TRY
  return UpdateMetaData() ? 0 : -1;
  CLIPSAVE_CATCH(kTag, -1)
}

// Serialises the metadata: `array` with its keyframe index, whose positions assume a tag
// `oldSize` bytes long is replaced by the new one, and `reserve` bytes of padding.
bool ClipSaver::BuildMetaData(Flash::AS_Value& a, int reserve, int64_t oldSize, std::vector<uint8_t>& body) {
  const std::string name = flv::kMetaDataName;
  std::vector<Flash::AS_Double*> positions;
  if (keyframeIndex_) {
    Flash::AS_Variable* kf = a.Find("keyframes");
    if (!kf || !kf->value || kf->value->type != amf0::kObject) a.Set("keyframes", new Flash::AS_Object());
    Flash::AS_Value* object = a.Find("keyframes")->value;
    auto* positionArray = new Flash::AS_Strict_Array();
    auto* times = new Flash::AS_Strict_Array();
    object->Set("filepositions", positionArray);
    object->Set("times", times);
    for (const auto& entry : keyFrames_) {
      times->Append(new Flash::AS_Double(entry.first / 1000.0));
      auto* d = new Flash::AS_Double(0);
      positions.push_back(d);
      positionArray->Append(d);
    }
  } else {
    a.Set("hasKeyframes", new Flash::AS_UInt8(0));
  }
  int content = 3 + static_cast<int>(name.size()) + a.Size();
  int bodySize = content + reserve;
  if (content <= 0 || bodySize > 0xFFFFFF) return false;
  // Key frames move by the change in the metadata tag's size.
  int64_t shift = bodySize + flv::kTagPrefixSize - oldSize;
  size_t i = 0;
  for (auto it = keyFrames_.begin(); keyframeIndex_ && it != keyFrames_.end(); ++it)
    positions[i++]->number = static_cast<double>(it->second + shift);
  body.assign(static_cast<size_t>(content), 0);
  Flash::Cursor out{body.data(), body.data() + body.size()};
  Flash::AS_String nameValue(name);
  if (nameValue.Write(out) < 0 || a.Write(out) < 0) {
    LogLine(kTag, "metadata does not serialise");
    return false;
  }
  if (reserve > 0) {
    // The padding goes last in the array, before its end marker; the array counts it.
    body.resize(body.size() - 3);
    AppendPadding(body, reserve);
    body.insert(body.end(), {0, 0, amf0::kObjectEnd});
    size_t count = 3 + name.size() + 1;
    flv::Put32(body.data() + count, flv::Get32(body.data() + count) + 1);
  }
  return true;
}

bool ClipSaver::UpdateMetaData() {
  MutexScope lock(lock_.get());
  int64_t oldSize = 0;
  std::unique_ptr<Flash::AS_Value> array;
  if (io_.isOpen()) {
    FlvTag old;
    if (io_.Seek(flv::kFirstTagOffset, SEEK_SET) >= 0 && old.ReadHdr(io_, 0) && old.GetType() == flv::kTagScript) {
      oldSize = old.GetDataSize() + flv::kTagPrefixSize;
      if (old.ReadBody(io_, 0)) {
        Flash::Cursor c{old.GetData(), old.GetData() + old.filled};
        Flash::AS_String name;
        if (c.pos && name.Read(c) == 0 && c.left() > 0 && *c.pos == amf0::kEcmaArray) {
          auto parsed = std::make_unique<Flash::AS_ECMA_Array>();
          if (parsed->Read(c) == 0) array = std::move(parsed);
        }
      }
    }
  }
  if (!array) array = std::make_unique<Flash::AS_ECMA_Array>();
  array->Remove(flv::kMetaPaddingKey);  // counted afresh below
  Flash::AS_Value& a = *array;
  a.Set("duration", new Flash::AS_Double(lastTimestamp_ / 1000.0));
  a.Set("hasVideo", new Flash::AS_UInt8(videoCodec_ != -1));
  a.Set("width", new Flash::AS_Double(width_));
  a.Set("height", new Flash::AS_Double(height_));
  a.Set("framerate", new Flash::AS_Double(frameRate_));
  a.Set("videocodecid", new Flash::AS_Double(videoCodec_));
  a.Set("videodatarate",
        new Flash::AS_Double(lastTimestamp_ ? static_cast<double>(videoBytes_) * 8 * 1000 / lastTimestamp_ : 0));
  a.Set("hasAudio", new Flash::AS_UInt8(audioCodec_ != -1));
  a.Set("audiocodecid", new Flash::AS_Double(audioCodec_));
  a.Set("audiosamplerate", new Flash::AS_Double(sampleRate_));
  a.Set("audiosamplesize", new Flash::AS_Double(16));
  a.Set("stereo", new Flash::AS_UInt8(channels_ >= 2));

  const int reserve = keyframeIndex_ ? kReservedIndexEntries * kIndexEntrySize : 0;
  int64_t dataStart = oldSize + flv::kFileHeaderSize;
  int64_t end = io_.HasFile() ? io_.Size() : 0;
  std::vector<uint8_t> body;
  if (!io_.HasFile() || end <= (oldSize ? dataStart : flv::kFileHeaderSize)) {
    // Nothing follows the metadata (a new file): write it with its room.
    if (!BuildMetaData(a, reserve, oldSize, body)) return false;
    WriteHeader();
    WriteTag(flv::kTagScript, 0, body.data(), static_cast<int>(body.size()), nullptr, 0);
    if (io_.HasFile()) {
      if (static_cast<int64_t>(body.size()) + flv::kTagPrefixSize < oldSize) io_.Truncate(io_.Pos());
      io_.Seek(0, SEEK_END);
    }
    return FlushFile() || !io_.HasFile();
  }
  // Tags follow: the new metadata fills the old tag when it fits, padding the rest.
  int64_t oldBody = oldSize ? oldSize - flv::kTagPrefixSize : -1;
  if (!BuildMetaData(a, 0, oldSize, body)) return false;
  int64_t room = oldBody - static_cast<int64_t>(body.size());
  if (room == 0 || room >= kPaddingMin) {
    if (room > 0 && !BuildMetaData(a, static_cast<int>(room), oldSize, body)) return false;
    return WriteMetaDataInPlace(body);
  }
  // The index outgrew the room: a copy with a larger metadata tag replaces the file.
  if (!BuildMetaData(a, reserve, oldSize, body)) return false;
  if (!writeFailed_ && RewriteWithMetaData(body.data(), static_cast<int>(body.size()), oldSize)) return true;
  // No room for a copy (a full disk, a folder that takes no new file): keep every n-th key
  // frame, as many as the tag in place holds; seeks land on an earlier key frame.
  size_t total = keyFrames_.size();
  for (size_t step = 2; oldBody > 0 && step <= total * 2 + 2; step *= 2) {
    std::map<uint64_t, int64_t> all;
    all.swap(keyFrames_);
    size_t i = 0;
    for (const auto& entry : all)
      if (i++ % step == 0) keyFrames_.insert(entry);
    bool built = BuildMetaData(a, 0, oldSize, body);
    room = oldBody - static_cast<int64_t>(body.size());
    bool fits = built && (room == 0 || room >= kPaddingMin);
    if (fits && room > 0) fits = BuildMetaData(a, static_cast<int>(room), oldSize, body);
    size_t kept = keyFrames_.size();
    keyFrames_.swap(all);
    if (fits) {
      LogLine(kTag, "the metadata of %s keeps %d of %d key frames in its index", io_.Path().c_str(),
              static_cast<int>(kept), static_cast<int>(total));
      return WriteMetaDataInPlace(body);
    }
  }
  LogLine(kTag, "metadata rewrite failed, %s keeps its old metadata", io_.Path().c_str());
  return false;
}

// Overwrites the metadata tag's body with one of the same size: no byte of the recording
// moves, whatever its length.
bool ClipSaver::WriteMetaDataInPlace(const std::vector<uint8_t>& body) {
  LogLine(kTag, "fill metadata in place: %d bytes", static_cast<int>(body.size()));
  if (!io_.Flush() && !writeFailed_) WriteFailed();
  const int bodyAt = flv::kFileHeaderSize + flv::kTagHeaderSize;
  uint8_t header[13];
  makeHeader(header);
  bool ok = io_.Seek(0, SEEK_SET) == 0 && io_.Write(header, 9) == 9 && io_.Seek(bodyAt, SEEK_SET) == bodyAt &&
            io_.Write(body.data(), static_cast<int>(body.size())) == static_cast<int>(body.size()) && io_.Flush();
  for (IWriteStream* sink : sinks_) {
    FlvTag& t = *workTag_;
    t.SetType(flv::kTagScript);
    t.SetTimeStamp(0);
    t.SetDataSize(static_cast<int>(body.size()));
    t.SetStreamID(0);
    if (!t.AllocData(static_cast<int>(body.size()))) break;
    std::memcpy(t.buffer + flv::kTagPrefixSize, body.data(), body.size());
    Put32(t.buffer + flv::kTagPrefixSize + body.size(), static_cast<uint32_t>(body.size() + flv::kTagHeaderSize));
    sink->Write(t.buffer + 4, static_cast<int>(body.size()) + flv::kTagHeaderSize + flv::kTrailerSize);
  }
  io_.Seek(writeFailed_ ? durableEnd_ : 0, writeFailed_ ? SEEK_SET : SEEK_END);
  if (!ok) LogLine(kTag, "writing the metadata of %s failed: %s", io_.Path().c_str(), std::strerror(io_.Error()));
  return ok;
}

// The file that a path names, through any links: a copy replaces it there.
std::string ClipSaver::TargetPath() const {
  const std::string& path = io_.Path();
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string target = real;
  std::free(real);
  return target;
}

// A copy that a process killed while closing left beside the recording goes.
void ClipSaver::RemoveLeftoverCopy() {
  if (!io_.HasFile()) return;
  const std::string leftover = TargetPath() + ".indexing";
  struct stat st;
  if (lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (unlink(leftover.c_str()) == 0) LogLine(kTag, "removed %s, left by an interrupted close", leftover.c_str());
}

bool ClipSaver::RewriteWithMetaData(const uint8_t* body, int bodySize, int64_t oldSize) {
  const std::string path = io_.Path();
  if (path.empty()) return false;
  // The copy lies beside the file the path leads to, and replaces it there: a link stays a link.
  const std::string target = TargetPath();
  const std::string temp = target + ".indexing";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) {
    LogLine(kTag, "unable to create %s: %s", temp.c_str(), std::strerror(errno));
    return false;
  }
  LogLine(kTag, "rewrite metadata into %s", temp.c_str());
  struct stat st;
  if (stat(target.c_str(), &st) == 0) fchmod(fileno(out), st.st_mode & 07777);
  bool ok = true;
  uint8_t header[13];
  makeHeader(header);
  ok &= std::fwrite(header, 1, 13, out) == 13;
  // The metadata tag goes to the sinks as every tag does; the file gets it in the new copy.
  FlvTag& t = *workTag_;
  t.SetType(flv::kTagScript);
  t.SetTimeStamp(0);
  t.SetDataSize(bodySize);
  t.SetStreamID(0);
  if (!t.AllocData(bodySize)) {
    std::fclose(out);
    std::remove(temp.c_str());
    return false;
  }
  std::memcpy(t.buffer + flv::kTagPrefixSize, body, static_cast<size_t>(bodySize));
  Put32(t.buffer + flv::kTagPrefixSize + bodySize, static_cast<uint32_t>(bodySize + flv::kTagHeaderSize));
  t.filled = bodySize;
  int total = bodySize + flv::kTagHeaderSize + flv::kTrailerSize;
  ok &= std::fwrite(t.buffer + 4, 1, static_cast<size_t>(total), out) == static_cast<size_t>(total);
  for (IWriteStream* sink : sinks_) sink->Write(t.buffer + 4, total);

  // The tags after the old metadata follow, copied by the kernel when it can.
  const int64_t from = oldSize + flv::kFileHeaderSize;
  io_.Flush();
  ok &= std::fflush(out) == 0;
  int copied = 0;
  if (ok) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
      copied = CopyTailInKernel(in, from, fileno(out));
      ::close(in);
    }
    ok &= copied >= 0;
  }
  if (ok && copied == 0) {
    std::vector<uint8_t> chunk(256 * 1024);
    ok &= io_.Seek(from, SEEK_SET) >= 0;
    while (ok) {
      int n = io_.Read(chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      ok &= std::fwrite(chunk.data(), 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    }
  }
  // Replacing by rename keeps the recording whole whenever the process dies. The copy is
  // not synced: the recording itself never is, and the system writes a file renamed
  // over another out before the rename.
  ok &= std::fflush(out) == 0;
  ok &= std::fclose(out) == 0;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    LogLine(kTag, "unable to write %s", temp.c_str());
    std::remove(temp.c_str());
    io_.Seek(0, SEEK_END);
    return false;
  }
  int mode = openMode_;
  if (!io_.Open(path.c_str(), FLVIO::ModeUpdate)) return false;
  openMode_ = mode;
  io_.Seek(0, SEEK_END);
  return true;
}
