// Whole-file tools of ClipSaver: give a copy of a file a keyframe index, append
// another file, pad with silent audio.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "clipsave/Amf0.h"
#include "clipsave/ClipSaver.h"
#include "clipsave/FlvFormat.h"
#include "clipsave/Guard.h"
#include "clipsave/Logger.h"

namespace {
const char kTag[] = "Flv";
// Raw AAC-LC frames that decode to silence (all spectra zero), for one and two channels.
// A padding frame without payload would be dropped by players and demuxers, leaving a
// hole instead of sound.
const uint8_t kSilentMono[] = {0x01, 0x18, 0x20, 0x07};
const uint8_t kSilentStereo[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

// A Layer III frame that decodes to silence, shaped like the MP3 frame whose header is
// given: no CRC, no padding, side information and main data all zero (no bits to decode).
// Empty when the header is not a Layer III frame header.
std::vector<uint8_t> SilentMp3Frame(const uint8_t* h) {
  static const int kRatesV1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kRatesV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kSampleRates[3] = {44100, 48000, 32000};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {};
  int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layer = (h[1] >> 1) & 3;    // 1 Layer III
  int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return {};
  int rate = kSampleRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  int kbps = version == 3 ? kRatesV1[bitrateIndex] : kRatesV2[bitrateIndex];
  int length = (version == 3 ? 144000 : 72000) * kbps / rate;
  if (length < 4) return {};
  std::vector<uint8_t> frame(static_cast<size_t>(length), 0);
  frame[0] = h[0];
  frame[1] = static_cast<uint8_t>(h[1] | 1);     // no CRC
  frame[2] = static_cast<uint8_t>(h[2] & ~0x02);  // no padding
  frame[3] = h[3];
  return frame;
}
}  // namespace

bool ClipSaver::AddKeyFrame(const char* source, const char* destination, bool force) {
  CLIPSAVE_TRY
  LogLine(kTag, "AddKeyFrame");
  if (!source || !destination) return false;
  FLVIO in;
  if (!in.Open(source, FLVIO::ModeRead)) {
    LogLine(kTag, "unable to open src flv file %s", source);
    return false;
  }
  uint8_t header[9];
  if (in.Read(header, 9) < 9) {
    LogLine(kTag, "flv head too small %s", source);
    return false;
  }
  if (header[0] != 'F' || header[1] != 'L' || header[2] != 'V' || header[5] || header[6] || header[7] ||
      header[8] != 9) {
    LogLine(kTag, "flv header prase error");
    return false;
  }
  LogLine(kTag, "parse header audio:%d video:%d", header[4] & flv::kFlagAudio, header[4] & flv::kFlagVideo);
  if (!(header[4] & flv::kFlagVideo)) {
    LogLine(kTag, "without video noneed to make index");
    return false;
  }
  FlvTag tag;
  std::unique_ptr<Flash::AS_Value> array;
  bool haveMeta = false;
  if (tag.Read(in) && tag.GetType() == flv::kTagScript && tag.GetData()) {
    Flash::Cursor c{tag.GetData(), tag.GetData() + tag.filled};
    Flash::AS_String name;
    if (name.Read(c) == 0 && c.left() > 0 && *c.pos == amf0::kEcmaArray) {
      auto parsed = std::make_unique<Flash::AS_ECMA_Array>();
      if (parsed->Read(c) == 0) {
        name.Dump();
        parsed->Dump();
        array = std::move(parsed);
      }
    }
    haveMeta = true;
  }
  if (!haveMeta) in.Seek(flv::kFirstTagOffset, SEEK_SET);
  if (!array) array = std::make_unique<Flash::AS_ECMA_Array>();
  array->Remove(flv::kMetaPaddingKey);  // the copy's index has its exact room
  Flash::AS_Variable* kf = array->Find("keyframes");
  if (kf && kf->value && kf->value->Find("filepositions") && kf->value->Find("times") && !force) {
    LogLine(kTag, "%s already have keyframe, please use origin file", source);
    return false;
  }
  if (!kf || !kf->value || kf->value->type != amf0::kObject) array->Set("keyframes", new Flash::AS_Object());
  Flash::AS_Value* object = array->Find("keyframes")->value;

  FLVIO out;
  if (!out.Open(destination, FLVIO::ModeCreate)) {
    LogLine(kTag, "unable to open dst file %s for write", destination);
    return false;
  }
  int64_t start = in.Pos();
  std::map<uint64_t, int64_t> index;
  for (;;) {
    int64_t at = in.Pos();
    if (!tag.Read(in)) break;
    if (tag.isKeyFrame()) index[tag.GetTimeStamp()] = at + 4;
  }
  LogLine(kTag, "read %d keyframes", static_cast<int>(index.size()));
  const uint8_t zeros[4] = {0, 0, 0, 0};
  out.Write(header, 9);
  out.Write(zeros, 4);
  std::vector<Flash::AS_Double*> positions;
  if (!index.empty()) {
    auto* pos = new Flash::AS_Strict_Array();
    auto* times = new Flash::AS_Strict_Array();
    object->Set("filepositions", pos);
    object->Set("times", times);
    for (const auto& [time, at] : index) {
      times->Append(new Flash::AS_Double(time / 1000.0));
      auto* d = new Flash::AS_Double(0);
      positions.push_back(d);
      pos->Append(d);
    }
  }
  const std::string name = flv::kMetaDataName;
  int bodySize = 3 + static_cast<int>(name.size()) + array->Size();
  int64_t firstHeader = start + 4;
  size_t i = 0;
  for (const auto& [time, at] : index)
    positions[i++]->number = static_cast<double>(at - firstHeader + flv::kFileHeaderSize + flv::kTagHeaderSize + bodySize + 4);
  if (bodySize > 0xFFFFFF) {
    LogLine(kTag, "metadata of %d bytes does not fit a tag", bodySize);
    return false;
  }
  FlvTag meta(bodySize, 0);
  meta.SetType(flv::kTagScript);
  meta.SetDataSize(bodySize);
  meta.SetTimeStamp(0);
  meta.filled = bodySize;
  Flash::Cursor c{meta.GetData(), meta.GetData() + bodySize};
  Flash::AS_String nameValue(name);
  if (!meta.GetData() || nameValue.Write(c) < 0 || array->Write(c) < 0) {
    LogLine(kTag, "metadata does not serialise");
    return false;
  }
  meta.Write2(out);
  in.Seek(start, SEEK_SET);
  while (tag.Read(in)) tag.Write2(out);
  out.Close();
  in.Close();
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

bool ClipSaver::AddFlv(const char* path, int64_t gap) {
  CLIPSAVE_TRY
  LogLine(kTag, "AddFlv");
  ClipSaver source(false);
  if (!path || !source.Open(path, FLVIO::ModeUpdate)) {
    LogLine(kTag, "AddFlv unable to open flv %s", path ? path : "(null)");
    return false;
  }
  MutexScope lock(lock_.get());
  if (gap < 0) {
    LogLine(kTag, "Add space slice for %d", static_cast<int>(-gap));
    AddSpace(static_cast<unsigned>(-gap));
    // The silence already fills the gap: the file follows right after it.
    gap = 0;
  }
  // The source's time line starts at its first frame (stamped 0 or not) and goes on one
  // millisecond after this file's end, so that no two frames of a stream share a time.
  unsigned shift = static_cast<unsigned>(gap) + lastTimestamp_ + (lastTimestamp_ || gap ? 1 : 0);
  unsigned origin = 0;
  bool haveOrigin = false;
  io_.Seek(0, SEEK_END);
  FlvTag tag;
  while (source.ReadTag(tag)) {
    uint8_t type = tag.GetType();
    if (type != flv::kTagAudio && type != flv::kTagVideo) continue;
    unsigned t = tag.GetTimeStamp();
    if (!haveOrigin) {
      origin = t;
      haveOrigin = true;
    }
    unsigned stamped = (t < origin ? 0 : t - origin) + shift;
    if (writeFailed_) break;
    if (keyframeIndex_ && tag.isKeyFrame()) keyFrames_[stamped] = io_.Pos();
    tag.SetTimeStamp(stamped);
    if (!tag.Write2(io_)) {
      WriteFailed();
      break;
    }
    lastTimestamp_ = stamped;
    bufferedTimestamp_ = std::max(bufferedTimestamp_, stamped);
  }
  FlushFile();
  // Frames written next follow the appended material, one millisecond on.
  RestartTimeline(lastTimestamp_ + 1);
  return true;
  CLIPSAVE_CATCH(kTag, false)
}

int ClipSaver::AddSpace(unsigned milliseconds) {
  CLIPSAVE_TRY
  LogLine(kTag, "AddSpace %d", milliseconds);
  MutexScope lock(lock_.get());
  if (!io_.isOpen()) return 0;
  io_.Seek(flv::kFirstTagOffset, SEEK_SET);
  FlvTag tag;
  unsigned first = 0, second = 0;
  int step = 0;
  uint8_t silent[2] = {0, flv::kAacRaw};
  std::vector<uint8_t> mp3;  // a silent frame like the file's MP3 frames
  bool sawAudio = false;
  while (tag.Read(io_)) {
    if (tag.GetType() != flv::kTagAudio || tag.filled < 1) continue;
    int offset = 0;
    unsigned t = 0;
    ParseTag(tag, offset, 0, &t);
    silent[0] = tag.GetData()[0];
    if ((silent[0] >> 4) == flv::kSoundMp3 && tag.filled >= 5) mp3 = SilentMp3Frame(tag.GetData() + 1);
    sawAudio = true;
    if (t == 0) continue;
    if (first == 0) {
      first = t;
    } else if (t != first) {
      second = t;
      step = static_cast<int>(second - first);
      LogLine(kTag, "read delta %d from timestamp %d,%d", step, first, second);
      break;
    }
  }
  if (sawAudio && audioCodec_ == flv::kSoundAac && sampleRate_ > 0) {
    int aacStep = 1024000 / sampleRate_;
    LogLine(kTag, "reset aac delta from %d to %d", step, aacStep);
    step = aacStep;
  }
  int64_t end = io_.Seek(0, SEEK_END);
  if (step <= 0) return 0;
  unsigned n = milliseconds / static_cast<unsigned>(step);
  LogLine(kTag, "write %dx %dms mute audio frame from pos %lld", n, step, static_cast<long long>(end));
  bool aac = (silent[0] >> 4) == flv::kSoundAac;
  int bodyLength = aac ? 2 : 1;
  const uint8_t* frame = nullptr;
  int frameLength = 0;
  if (aac) {
    bool stereo = channels_ >= 2;
    frame = stereo ? kSilentStereo : kSilentMono;
    frameLength = stereo ? static_cast<int>(sizeof kSilentStereo) : static_cast<int>(sizeof kSilentMono);
  } else if ((silent[0] >> 4) == flv::kSoundMp3 && !mp3.empty()) {
    // An MP3 tag without a frame is dropped by demuxers: a frame of silence fills the time.
    frame = mp3.data();
    frameLength = static_cast<int>(mp3.size());
  }
  for (unsigned i = 0; i < n; ++i) {
    lastTimestamp_ += static_cast<unsigned>(step);
    WriteTag(flv::kTagAudio, lastTimestamp_, silent, bodyLength, frame, frameLength);
  }
  RestartTimeline(lastTimestamp_ + 1);
  return static_cast<int>(n * static_cast<unsigned>(step));
  CLIPSAVE_CATCH(kTag, 0)
}
