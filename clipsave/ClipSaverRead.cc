// ClipSaver, reading side: header and metadata checks, tags one by one, seeking with
// or without the keyframe index, and payloads in the form decoders take.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "clipsave/Amf0.h"
#include "clipsave/Bitstream.h"
#include "clipsave/ClipSaver.h"
#include "clipsave/FlvFormat.h"
#include "clipsave/Guard.h"
#include "clipsave/Logger.h"
#include "clipsave/SpsParser.h"

namespace {
using flv::Get24;
using flv::Get32;
const char kTag[] = "Flv";


// Numbers from a file may be anything: out-of-range values become 0 instead of undefined casts.
uint64_t ToUnsigned(double d) { return (d >= 0 && d < 1.8e19) ? static_cast<uint64_t>(d) : 0; }
int64_t ToSigned(double d) { return (d > -9.2e18 && d < 9.2e18) ? static_cast<int64_t>(d) : -1; }
int ToInt(double d) { return (d > -2.1e9 && d < 2.1e9) ? static_cast<int>(d) : 0; }
}  // namespace

bool ClipSaver::Open(const char* path, FLVIO::Mode mode) {
  CLIPSAVE_TRY
  if (!path) return false;
  if (mode == FLVIO::ModeCreate) return OpenCreate(path, mode);
  bool result = true;
  indexScanned_ = false;
  // Reading needs no write access: another user's file or a read-only mount plays.
  FLVIO::Mode fileMode = mode == FLVIO::ModeUpdate ? FLVIO::ModeRead : mode;
  if (std::strcmp(path, ".flv") != 0 && !io_.Open(path, fileMode)) return false;
  {
    MutexScope lock(lock_.get());
    lastTimestamp_ = 0;
    RestartTimeline(0);
  }
  openMode_ = fileMode == FLVIO::ModeRead ? 0 : mode;
  if (mode == FLVIO::ModeAppend) {
    RemoveLeftoverCopy();
    writeFailed_ = false;
    lastFlushMs_ = 0;
    if (Check(true) != 0) {
      // New, empty or not an FLV file: start it afresh.
      io_.Truncate(0);
      io_.Seek(0, SEEK_SET);
      durableEnd_ = durableTimestamp_ = bufferedTimestamp_ = 0;
      openMode_ = FLVIO::ModeCreate;
      WriteMetaData();
      openMode_ = mode;
    } else {
      // The streams already in the file stay announced by the header.
      heldStreams_ = static_cast<uint8_t>((audioCodec_ != -1 ? flv::kFlagAudio : 0) |
                                          (videoCodec_ != -1 ? flv::kFlagVideo : 0));
      if (keyframeIndex_ && keyFrames_.empty()) buildKeyFrame();
      // Frames written next continue the time line one millisecond after its end, so that
      // no two frames of a stream share a decode time.
      RestartTimeline(lastTimestamp_ ? lastTimestamp_ + 1 : 0);
      LogLine(kTag, "read duration %d from lastpos", lastTimestamp_);
      // A recording cut off inside a tag continues after its last complete tag.
      FlvTag last;
      int64_t size = io_.Size();
      if (LastTag(last)) {
        int64_t end = static_cast<int64_t>(last.TagPos(io_)) + flv::kTagPrefixSize + last.GetDataSize() + flv::kTrailerSize;
        if (end < size) {
          LogLine(kTag, "drop %lld bytes of an incomplete tag", static_cast<long long>(size - end));
          io_.Truncate(end);
        } else if (end > size) {
          // The last tag lacks only its trailing size.
          uint8_t trailer[4] = {static_cast<uint8_t>((last.GetDataSize() + 11) >> 24),
                                static_cast<uint8_t>((last.GetDataSize() + 11) >> 16),
                                static_cast<uint8_t>((last.GetDataSize() + 11) >> 8),
                                static_cast<uint8_t>(last.GetDataSize() + 11)};
          io_.Truncate(end - 4);
          io_.Seek(0, SEEK_END);
          io_.Write(trailer, 4);
        }
      }
      durableEnd_ = io_.Seek(0, SEEK_END);
      durableTimestamp_ = bufferedTimestamp_ = lastTimestamp_;
    }
  } else {
    result = Check(true) == 0;
    if (result) io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  }
  LogLine(kTag, "Open %s,%d return %d", path, static_cast<int>(mode), result);
  return result;
  CLIPSAVE_CATCH(kTag, false)
}

bool ClipSaver::AttachOpen(IReadStream* stream) {
  CLIPSAVE_TRY
  if (!stream) return false;
  io_.Attach(stream);
  openMode_ = 0;
  bool ok = Check(true) == 0;
  if (ok) io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  return ok;
  CLIPSAVE_CATCH(kTag, false)
}

bool ClipSaver::CheckHeader() {
  uint8_t h[9];
  io_.Seek(0, SEEK_SET);
  if (io_.Read(h, 9) < 9) {
    LogLine(kTag, "head too small");
    return false;
  }
  if (h[0] != 'F' || h[1] != 'L' || h[2] != 'V' || Get32(h + 5) != 9) {
    LogLine(kTag, "flv header prase error");
    return false;
  }
  LogLine(kTag, "parse header audio:%d video:%d", h[4] & flv::kFlagAudio, h[4] & flv::kFlagVideo);
  if (h[4] & flv::kFlagAudio) audioCodec_ = 0;
  if (h[4] & flv::kFlagVideo) videoCodec_ = 0;
  return true;
}

int ClipSaver::Check(bool withHeader) {
  if (!io_.isOpen()) return -1;
  if (withHeader && !CheckHeader()) {
    LogLine(kTag, "header parse error");
    return -1;
  }
  FlvTag tag;
  io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  if (tag.Read(io_) && tag.GetType() == flv::kTagScript) {
    int offset = 0;
    ParseTag(tag, offset, 1, nullptr);
  }
  if (lastTimestamp_ == 0 && LastTag(tag)) lastTimestamp_ = tag.GetTimeStamp();
  return 0;
}

bool ClipSaver::FirstTag(FlvTag& tag) {
  if (!io_.isOpen()) return false;
  if (io_.Seek(flv::kFirstTagOffset, SEEK_SET) < 0) return false;
  return tag.ReadHdr(io_, 0);
}

bool ClipSaver::LastTag(FlvTag& tag) {
  if (!io_.isOpen()) return false;
  int64_t size = io_.Size();
  int64_t pos = io_.Seek(-4, SEEK_END);
  if (pos <= 9 || size < 0) {
    LogLine(kTag, "empty flv files");
    return false;
  }
  uint8_t trailer[4];
  if (io_.Read(trailer, 4) == 4) {
    int64_t s = Get32(trailer);
    int64_t prefix = size - 8 - s;
    if (s >= flv::kTagHeaderSize && prefix >= flv::kFirstTagOffset && io_.Seek(prefix, SEEK_SET) >= 0 &&
        tag.ReadHdr(io_, 0) && tag.GetDataSize() + flv::kTagHeaderSize == s &&
        (tag.GetType() == flv::kTagAudio || tag.GetType() == flv::kTagVideo || tag.GetType() == flv::kTagScript)) {
      LogLine(kTag, "last tag at %lld time %u", static_cast<long long>(prefix), tag.GetTimeStamp());
      return true;
    }
  }
  // The end is not a trailing size: the recording was cut off inside a tag.
  return LastTagByScan(tag);
}

bool ClipSaver::LastTagByScan(FlvTag& tag) {
  int64_t size = io_.Size();
  int64_t pos = flv::kFirstTagOffset;
  int64_t last = -1;
  uint8_t prefix[flv::kTagPrefixSize];
  while (pos + flv::kTagPrefixSize <= size) {
    if (io_.Seek(pos, SEEK_SET) < 0 || io_.Read(prefix, flv::kTagPrefixSize) != flv::kTagPrefixSize) break;
    int64_t next = pos + flv::kTagPrefixSize + Get24(prefix + 5);
    if (next > size) break;
    last = pos;
    pos = next;
  }
  if (last < 0) {
    LogLine(kTag, "empty flv files");
    return false;
  }
  LogLine(kTag, "last complete tag at %lld of %lld bytes", static_cast<long long>(last), static_cast<long long>(size));
  return io_.Seek(last, SEEK_SET) >= 0 && tag.ReadHdr(io_, 0);
}

namespace {
bool KnownTagType(uint8_t type) { return type == flv::kTagAudio || type == flv::kTagVideo || type == flv::kTagScript; }
// The size field behind a tag: data size + 11, and two forms other writers use.
bool TrailerFits(uint32_t trailer, uint32_t size) { return trailer == size + 11 || trailer == size + 10 || (trailer == size && size); }
}  // namespace

bool ClipSaver::ReadTag(FlvTag& tag) {
  CLIPSAVE_TRY
  MutexScope lock(lock_.get());
  if (!io_.isOpen()) return false;
  int64_t pos = io_.Pos();
  if (pos < flv::kFirstTagOffset) pos = io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  while (tag.ReadHdr(io_, 0)) {
    // A header of an unknown type, or one whose body runs past the end of a file whose
    // size is known, is junk: look further. A body cut by the end is a growing file.
    if (KnownTagType(tag.GetType())) {
      if (tag.ReadBody(io_, 0)) {
        if (TagIsWhole(tag)) return true;
      } else if (!io_.HasFile() || FindNextTag(pos + flv::kTrailerSize + 1) < 0) {
        break;
      }
    }
    // A tag cut short inside the file (a recording resumed over a torn write): go on
    // from the next tag that stands whole.
    int64_t next = FindNextTag(pos + flv::kTrailerSize + 1);
    if (next < 0) break;
    LogLine(kTag, "torn tag at %lld: skipped %lld bytes to the next whole tag", static_cast<long long>(pos),
            static_cast<long long>(next - pos));
    if (io_.Seek(next, SEEK_SET) != next) break;
    pos = next;
  }
  // Leave the position at the incomplete tag, so a growing file can be read on later.
  if (pos >= 0) io_.Seek(pos, SEEK_SET);
  return false;
  CLIPSAVE_CATCH(kTag, false)
}

// A tag read from a file is whole when its type is known and the size field behind it
// matches (the end of the file may come in its place). Streams are taken as they come.
bool ClipSaver::TagIsWhole(const FlvTag& tag) {
  if (!KnownTagType(tag.GetType())) return false;
  if (!io_.HasFile()) return true;
  uint8_t trailer[4];
  int n = io_.Read(trailer, 4);
  if (n > 0) io_.Seek(-n, SEEK_CUR);
  return n < 4 || TrailerFits(Get32(trailer), static_cast<uint32_t>(tag.GetDataSize()));
}

// The prefix offset of the first tag from `from` on (header offset - 4) whose type is known
// and whose size field behind it matches; -1 when none follows.
int64_t ClipSaver::FindNextTag(int64_t from) {
  const int64_t size = io_.Size();
  const int kWindow = 64 * 1024;
  const int kRead = kWindow + 1024;  // a little more: short tags are checked from memory
  std::unique_ptr<uint8_t[]> window(new uint8_t[kRead]);
  for (int64_t base = from; base + flv::kTagHeaderSize <= size; base += kWindow) {
    if (io_.Seek(base, SEEK_SET) != base) return -1;
    int got = io_.Read(window.get(), kRead);
    for (int i = 0; i + flv::kTagHeaderSize <= got && i < kWindow; ++i) {
      const uint8_t* h = window.get() + i;
      if (!KnownTagType(h[0]) || Get24(h + 8) != 0) continue;  // stream id 0
      uint32_t dataSize = Get24(h + 1);
      int64_t end = base + i + flv::kTagHeaderSize + dataSize;
      if (end > size) continue;
      bool fits = end == size;  // the last tag, without its size field
      if (!fits && end + 4 <= base + got) {
        fits = TrailerFits(Get32(window.get() + (end - base)), dataSize);
      } else if (!fits) {
        uint8_t trailer[4];
        fits = io_.Seek(end, SEEK_SET) == end && io_.Read(trailer, 4) == 4 && TrailerFits(Get32(trailer), dataSize);
      }
      if (fits) return base + i - flv::kTrailerSize;
    }
  }
  return -1;
}

bool ClipSaver::TestKeyFrameAt(int64_t offset, FlvTag& tag) {
  if (offset < flv::kFileHeaderSize) return false;
  if (io_.Seek(offset - 4, SEEK_SET) < 0) return false;
  bool ok = tag.ReadHdr(io_, 1);
  io_.Seek(offset - 4, SEEK_SET);
  return ok && tag.isKeyFrame();
}

int ClipSaver::SeekTag(unsigned t, int mode) {
  CLIPSAVE_TRY
  MutexScope lock(lock_.get());
  if (!io_.isOpen()) {
    LogLine(kTag, "SeekTag %d without io", t);
    return -1;
  }
  LogLine(kTag, "begin SeekTag %d,mode %d", t, mode);
  FlvTag tag;
  // A file without an index gets one at its first key-frame seek, from one pass over the
  // tag headers: later seeks cost a lookup instead of a scan.
  if (keyFrames_.empty() && mode != 0 && !indexScanned_ && io_.HasFile()) {
    indexScanned_ = true;
    buildKeyFrame();
  }
  // The index serves key-frame seeks; mode 0 wants the nearest tag of any kind.
  if (!keyFrames_.empty() && mode != 0) {
    auto later = keyFrames_.upper_bound(t);
    if (later == keyFrames_.begin()) {
      io_.Seek(flv::kFirstTagOffset, SEEK_SET);
      return 0;
    }
    auto found = std::prev(later);
    if (later != keyFrames_.end()) {
      // The key frame's own time is returned: an index written elsewhere may round it.
      if (TestKeyFrameAt(found->second, tag)) {
        LogLine(kTag, "SeekTag %d with keyframe return %d", t, static_cast<int>(tag.GetTimeStamp()));
        return static_cast<int>(tag.GetTimeStamp());
      }
    } else {
      for (auto r = keyFrames_.rbegin(); r != keyFrames_.rend(); ++r) {
        if (TestKeyFrameAt(r->second, tag)) {
          LogLine(kTag, "SeekTag %d with keyframe return %d", t, static_cast<int>(tag.GetTimeStamp()));
          return static_cast<int>(tag.GetTimeStamp());
        }
      }
      io_.Seek(flv::kFirstTagOffset, SEEK_SET);
    }
  }
  // Scan from where we are.
  int64_t pos = io_.Pos();
  if (pos < flv::kFirstTagOffset || t <= 9) {
    LogLine(kTag, "reset to begin %d->%d", static_cast<int>(pos), flv::kFirstTagOffset);
    io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  }
  if (!tag.ReadHdr(io_, 0)) {
    if (LastTag(tag)) {
      LogLine(kTag, "reach end reset to last %d", tag.GetTimeStamp());
    } else if (FirstTag(tag)) {
      LogLine(kTag, "reach end reset to begin");
    } else {
      io_.Seek(flv::kFirstTagOffset, SEEK_SET);
      LogLine(kTag, "SeekTag %d return %d", t, 0);
      return 0;
    }
  }
  tag.ReadBody(io_, 0);
  while (tag.GetTimeStamp() < t) {
    if (!tag.Read(io_)) {
      LogLine(kTag, "seek %d reach end of file", t);
      if (!LastTag(tag)) FirstTag(tag);
      break;
    }
  }
  while (tag.GetTimeStamp() > t) {
    if (!tag.Prev(io_)) {
      LogLine(kTag, "seek %d reach begin of file", t);
      FirstTag(tag);
      break;
    }
  }
  LogLine(kTag, "seek %d found nearest tag %d", t, tag.GetTimeStamp());
  int64_t nearest = static_cast<int64_t>(tag.TagPos(io_));
  int64_t chosen = nearest;
  if (mode != 0) {
    for (;;) {
      if (tag.GetType() == flv::kTagVideo) {
        if (tag.filled == 0) tag.ReadBody(io_, 1);
        if (tag.isKeyFrame()) {
          LogLine(kTag, "SeekKey %d found tag %d", t, tag.GetTimeStamp());
          chosen = static_cast<int64_t>(tag.TagPos(io_));
          break;
        }
      }
      if (!tag.Prev(io_)) {
        LogLine(kTag, "SeekKey %d reach begin of file, reset to nearest", t);
        io_.Seek(nearest, SEEK_SET);
        tag.ReadHdr(io_, 0);
        chosen = nearest;
        break;
      }
    }
  }
  io_.Seek(chosen, SEEK_SET);
  LogLine(kTag, "SeekTag %d return %d", t, tag.GetTimeStamp());
  return static_cast<int>(tag.GetTimeStamp());
  CLIPSAVE_CATCH(kTag, -1)
}

uint8_t ClipSaver::ParseTag(FlvTag& tag, int& offset, uint8_t convert, unsigned* time) {
  CLIPSAVE_TRY
  if (time) *time = tag.GetTimeStamp();
  int size = tag.GetDataSize();
  uint8_t* body = tag.GetData();
  int have = body ? std::min(tag.filled, size) : 0;
  switch (tag.GetType()) {
    case flv::kTagAudio: {
      if (have < 1) return 255;
      audioCodec_ = body[0] >> 4;
      offset = 16;
      if (sampleRate_ == 0) {
        static const int kRates[4] = {5500, 11025, 22050, 44100};
        sampleRate_ = kRates[(body[0] >> 2) & 3];
        channels_ = (body[0] & 1) ? 2 : 1;
      }
      if (audioCodec_ != flv::kSoundAac) return 1;
      offset = 17;
      if (have < 2) return 1;
      if (body[1] == flv::kAacSequenceHeader) {
        LogHex(kTag, body, static_cast<unsigned>(have), "ignore audio sequence header");
        if (size < 4) {
          tag.SetDataSize(4);
          if (!tag.AllocData(4)) return 0;
          body = tag.GetData();
          tag.filled = 4;
          MakeAudioSpecificConfig(body + 2, sampleRate_, channels_, aacObjectType_);
          LogLine(kTag, "Got sampleRate=%d, channel=%d profile=%d from flv header", sampleRate_, channels_,
                  aacObjectType_);
        } else if (have >= 4) {
          unsigned type = 0;
          ParseAudioSpecificConfig(body + 2, &sampleRate_, &channels_, &type);
          aacObjectType_ = static_cast<int>(type);
          LogLine(kTag, "Got sampleRate=%d, channel=%d profile=%d from aac seq header", sampleRate_, channels_,
                  aacObjectType_);
        }
        return 0;
      }
      if (convert) {
        MakeAdtsHeader(tag.buffer + 10, static_cast<unsigned>(size - 2), sampleRate_, channels_, aacObjectType_);
        offset = 10;
      }
      return 1;
    }
    case flv::kTagVideo: {
      if (have < 1) return 255;
      videoCodec_ = body[0] & 0x0F;
      offset = 17;
      uint8_t kind = (body[0] & flv::kFrameKey) ? 3 : 2;
      if (videoCodec_ != flv::kVideoH264) return kind;
      offset = 20;
      if (have < 2) return kind;
      if (body[1] == flv::kAvcSequenceHeader) {
        LogHex(kTag, body, static_cast<unsigned>(have), "ignore video sequence header");
        if (have >= 11) ParseAVCc(body + 5, have - 5);
        return 0;
      }
      // The end-of-sequence marker carries no picture, whatever its frame-type bits say.
      if (body[1] == flv::kAvcEndOfSequence) {
        offset = flv::kTagPrefixSize + size;
        return 255;
      }
      if (have < 5) return kind;
      uint32_t cts = Get24(body + 2);
      if (cts != 0 && time) *time += cts;
      if (convert) {
        uint8_t* p = body + 5;
        int length = have - 5;
        if (!(length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)) {
          int pos = 0;
          while (pos + 4 <= length) {
            uint32_t n = Get32(p + pos);
            if (n > static_cast<uint32_t>(length - pos - 4)) break;  // runs past the body: stop here
            p[pos] = p[pos + 1] = p[pos + 2] = 0;
            p[pos + 3] = 1;
            if (n > 0) {
              int type = p[pos + 4] & 0x1F;
              if (type == 7) sps_.assign(p + pos + 4, n);
              else if (type == 8) pps_.assign(p + pos + 4, n);
            }
            pos += 4 + static_cast<int>(n);
          }
        }
      }
      return kind;
    }
    case flv::kTagScript:
      if (!convert) return 255;
      LogLine(kTag, "Dump MetaData");
      offset = 15;
      LoadMetaData(tag);
      return 0;
    default:
      offset = 0;
      return 255;
  }
  CLIPSAVE_CATCH(kTag, 255)
}

void ClipSaver::LoadMetaData(FlvTag& tag) {
  uint8_t* body = tag.GetData();
  if (!body) return;
  Flash::Cursor c{body, body + std::min(tag.filled, tag.GetDataSize())};
  Flash::AS_String name;
  if (name.Read(c) < 0) {
    LogLine(kTag, "metadata without a name");
    return;
  }
  name.Dump();
  if (c.left() < 1) return;
  Flash::AS_Value* raw = nullptr;
  name.Create(*c.pos, &raw);
  std::unique_ptr<Flash::AS_Value> array(raw);
  if (!array || (array->type != amf0::kEcmaArray && array->type != amf0::kObject) || array->Read(c) < 0) {
    LogLine(kTag, "metadata is not an array");
    return;
  }
  Flash::AS_Value& a = *array;
  if (auto* v = a.Find("duration")) {
    // A recording cut off before its close says 0 here: the duration its last tag gave
    // stays.
    const unsigned duration = static_cast<unsigned>(ToUnsigned(v->ToNumber() * 1000));
    if (duration != 0 || lastTimestamp_ == 0) lastTimestamp_ = duration;
    LogLine(kTag, "read duration %d", lastTimestamp_);
  }
  if (auto* v = a.Find("width")) {
    width_ = ToInt(v->ToNumber());
    LogLine(kTag, "read width %d", width_);
  }
  if (auto* v = a.Find("height")) {
    height_ = ToInt(v->ToNumber());
    LogLine(kTag, "read height %d", height_);
  }
  if (auto* v = a.Find("framerate")) {
    double fps = v->ToNumber();
    frameRate_ = (fps > 0 && fps < 1e6) ? static_cast<float>(fps) : 0;
    LogLine(kTag, "read framerate %f", static_cast<double>(frameRate_));
  }
  if (auto* v = a.Find("audiosamplerate")) LogLine(kTag, "read audiosamplerate %d", ToInt(v->ToNumber()));
  if (auto* v = a.Find("stereo")) LogLine(kTag, "read stereo %d", v->ToBool());
  if (auto* v = a.Find("audiocodecid")) LogLine(kTag, "read audiocodecid %d", ToInt(v->ToNumber()));
  if (auto* v = a.Find("videocodecid")) LogLine(kTag, "read videocodecid %d", ToInt(v->ToNumber()));
  Flash::AS_Variable* kf = a.Find("keyframes");
  Flash::AS_Value* object = kf ? kf->value : nullptr;
  Flash::AS_Variable* positions = object ? object->Find("filepositions") : nullptr;
  Flash::AS_Variable* times = object ? object->Find("times") : nullptr;
  if (positions && times && positions->value && times->value) {
    keyFrames_.clear();
    const auto& p = positions->value->members;
    const auto& tm = times->value->members;
    size_t n = std::min(p.size(), tm.size());
    for (size_t i = 0; i < n; ++i) {
      uint64_t ms = ToUnsigned(tm[i]->ToNumber() * 1000);
      int64_t at = ToSigned(p[i]->ToNumber());
      keyFrames_[ms] = at;
      LogLine(kTag, "[%d] %lld pos %lld", static_cast<int>(i), static_cast<long long>(ms), static_cast<long long>(at));
    }
    LogLine(kTag, "load %d keyframes", static_cast<int>(keyFrames_.size()));
  }
  a.Dump();
}

int ClipSaver::ParseAVCc(uint8_t* record, int length) {
  if (!record || length < 8) return 0;
  CLIPSAVE_TRY
  int consumed = 6;
  int n = record[6] << 8 | record[7];
  consumed = 8;
  if (8 + n <= length) {
    sps_.assign(record + 8, static_cast<size_t>(n));
    consumed = 8 + n;
    int w = 0, h = 0;
    if (ParseSpsSize(sps_.data(), static_cast<unsigned>(sps_.size()), &w, &h)) {
      width_ = w;
      height_ = h;
      LogLine(kTag, "got VideoSize %dx%d from sps info", w, h);
    } else {
      LogHex(kTag, sps_.data(), static_cast<unsigned>(sps_.size()), "got sps");
    }
    // One count byte, then the first PPS.
    if (8 + n + 3 <= length) {
      int m = record[9 + n] << 8 | record[10 + n];
      if (11 + n + m <= length) {
        pps_.assign(record + 11 + n, static_cast<size_t>(m));
        consumed = 11 + n + m;
        LogHex(kTag, pps_.data(), static_cast<unsigned>(pps_.size()), "got pps");
      }
    }
  }
  return consumed;
  CLIPSAVE_CATCH(kTag, 0)
}

int ClipSaver::MakeSeqNal(uint8_t* out, int outLength) {
  if (sps_.empty() || pps_.empty()) return 0;
  int need = static_cast<int>(sps_.size() + pps_.size() + 8);
  if (!out) return need;  // the size a caller needs, as the MP4 reader answers
  if (outLength < need) {
    LogLine(kTag, "MakeSeqNal buffer too small %d", outLength);
    return 0;
  }
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  std::memcpy(out, kStart, 4);
  std::memcpy(out + 4, sps_.data(), sps_.size());
  std::memcpy(out + 4 + sps_.size(), kStart, 4);
  std::memcpy(out + 8 + sps_.size(), pps_.data(), pps_.size());
  return need;
}

bool ClipSaver::hasSeqVideo() const { return !sps_.empty() && !pps_.empty(); }

int ClipSaver::genAdtsHeader(uint8_t* out, int payloadLength) {
  MakeAdtsHeader(out, static_cast<unsigned>(payloadLength), sampleRate_, channels_, aacObjectType_);
  return 0;
}

void ClipSaver::buildKeyFrame() {
  keyFrames_.clear();
  int64_t saved = io_.Pos();
  io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  FlvTag tag;
  for (;;) {
    int64_t at = io_.Pos();
    if (!tag.ReadHdr(io_, 2)) break;
    if (tag.isKeyFrame() && !tag.isCfgFrame()) keyFrames_[tag.GetTimeStamp()] = at + 4;
    if (!tag.SkipBody(io_)) break;
  }
  LogLine(kTag, "build %d keyframes", static_cast<int>(keyFrames_.size()));
  io_.Seek(saved, SEEK_SET);
}
