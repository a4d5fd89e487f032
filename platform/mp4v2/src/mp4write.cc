// Writes samples into one mdat as they come and the moov box at the end.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "boxbuf.h"
#include "mp4file.h"

namespace mp4 {

namespace {

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void Descriptor(BoxBuffer& b, uint8_t tag, const BoxBuffer& body) {
  b.U8(tag);
  uint32_t n = static_cast<uint32_t>(body.bytes.size());
  // Four-byte length form, as most writers use.
  b.U8(0x80 | ((n >> 21) & 0x7F));
  b.U8(0x80 | ((n >> 14) & 0x7F));
  b.U8(0x80 | ((n >> 7) & 0x7F));
  b.U8(n & 0x7F);
  b.Bytes(body.bytes.data(), body.bytes.size());
}

void WriteEsds(BoxBuffer& b, const Track& t) {
  size_t esds = b.BeginFull("esds", 0, 0);
  BoxBuffer dsi;
  dsi.Bytes(t.esConfig.data(), t.esConfig.size());
  BoxBuffer dcd;
  dcd.U8(t.objectType);
  dcd.U8(0x15);  // audio stream, reserved bit
  dcd.U24(0);    // buffer size
  dcd.U32(0);    // max bit rate
  dcd.U32(0);    // average bit rate
  if (!t.esConfig.empty()) Descriptor(dcd, 0x05, dsi);
  BoxBuffer sl;
  sl.U8(0x02);
  BoxBuffer es;
  es.U16(t.id);
  es.U8(0);
  Descriptor(es, 0x04, dcd);
  Descriptor(es, 0x06, sl);
  Descriptor(b, 0x03, es);
  b.End(esds);
}

void WriteSampleEntry(BoxBuffer& b, const Track& t) {
  if (t.type == MP4_VIDEO_TRACK_TYPE) {
    size_t e = b.Begin("avc1");
    b.Zeros(6);
    b.U16(1);  // data reference index
    b.Zeros(16);
    b.U16(t.width);
    b.U16(t.height);
    b.U32(0x00480000);
    b.U32(0x00480000);
    b.U32(0);
    b.U16(1);
    b.Zeros(32);
    b.U16(0x18);
    b.U16(0xFFFF);
    size_t c = b.Begin("avcC");
    b.U8(1);
    // The profile fields follow the first SPS when there is one.
    if (!t.sps.empty() && t.sps[0].size() >= 4) {
      b.U8(t.sps[0][1]);
      b.U8(t.sps[0][2]);
      b.U8(t.sps[0][3]);
    } else {
      b.U8(t.avcProfile);
      b.U8(t.avcCompat);
      b.U8(t.avcLevel);
    }
    b.U8(0xFC | (t.lengthSizeMinusOne & 3));
    b.U8(0xE0 | std::min<size_t>(t.sps.size(), 31));
    for (size_t i = 0; i < t.sps.size() && i < 31; ++i) {
      b.U16(static_cast<uint32_t>(t.sps[i].size()));
      b.Bytes(t.sps[i].data(), t.sps[i].size());
    }
    b.U8(std::min<size_t>(t.pps.size(), 255));
    for (size_t i = 0; i < t.pps.size() && i < 255; ++i) {
      b.U16(static_cast<uint32_t>(t.pps[i].size()));
      b.Bytes(t.pps[i].data(), t.pps[i].size());
    }
    b.End(c);
    b.End(e);
    return;
  }
  bool opus = t.format == "Opus";
  size_t e = b.Begin(opus ? "Opus" : "mp4a");
  b.Zeros(6);
  b.U16(1);
  b.Zeros(8);
  b.U16(t.channels ? t.channels : 1);
  b.U16(16);
  b.U16(0);
  b.U16(0);
  uint32_t rate = opus ? 48000 : t.sampleRate;
  b.U32(rate <= 0xFFFF ? rate << 16 : 0);
  if (opus) {
    size_t d = b.Begin("dOps");
    b.U8(0);  // version
    b.U8(t.channels ? t.channels : 1);
    b.U16(312);  // pre-skip of the usual encoder delay
    b.U32(t.sampleRate);
    b.U16(0);  // output gain
    b.U8(0);   // mono or stereo, no mapping table
    b.End(d);
  } else {
    WriteEsds(b, t);
  }
  b.End(e);
}

// Run-length tables and chunk offsets for one track's `samples` (none in the first movie box
// of a fragmented file); every sample is its own chunk.
void WriteSampleTables(BoxBuffer& b, const Track& t, const std::vector<Sample>& samples) {
  size_t stbl = b.Begin("stbl");
  size_t stsd = b.BeginFull("stsd", 0, 0);
  b.U32(1);
  WriteSampleEntry(b, t);
  b.End(stsd);

  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const auto& s : samples) {
    if (!runs.empty() && runs.back().second == s.duration) ++runs.back().first;
    else runs.push_back({1, s.duration});
  }
  size_t stts = b.BeginFull("stts", 0, 0);
  b.U32(static_cast<uint32_t>(runs.size()));
  for (auto& r : runs) { b.U32(r.first); b.U32(r.second); }
  b.End(stts);

  bool anyOffset = false, negative = false;
  for (const auto& s : samples) {
    anyOffset |= s.ctsOffset != 0;
    negative |= s.ctsOffset < 0;
  }
  if (anyOffset) {
    std::vector<std::pair<uint32_t, int64_t>> offs;
    for (const auto& s : samples) {
      if (!offs.empty() && offs.back().second == s.ctsOffset) ++offs.back().first;
      else offs.push_back({1, s.ctsOffset});
    }
    size_t ctts = b.BeginFull("ctts", negative ? 1 : 0, 0);
    b.U32(static_cast<uint32_t>(offs.size()));
    for (auto& o : offs) { b.U32(o.first); b.U32(static_cast<uint32_t>(o.second)); }
    b.End(ctts);
  }

  if (t.type == MP4_VIDEO_TRACK_TYPE) {
    std::vector<uint32_t> sync;
    for (size_t i = 0; i < samples.size(); ++i)
      if (samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
    if (sync.size() != samples.size()) {
      size_t stss = b.BeginFull("stss", 0, 0);
      b.U32(static_cast<uint32_t>(sync.size()));
      for (uint32_t id : sync) b.U32(id);
      b.End(stss);
    }
  }

  size_t stsc = b.BeginFull("stsc", 0, 0);
  if (samples.empty()) {
    b.U32(0);
  } else {
    b.U32(1);
    b.U32(1);
    b.U32(1);
    b.U32(1);
  }
  b.End(stsc);

  size_t stsz = b.BeginFull("stsz", 0, 0);
  b.U32(0);
  b.U32(static_cast<uint32_t>(samples.size()));
  for (const auto& s : samples) b.U32(s.size);
  b.End(stsz);

  bool big = !samples.empty() && samples.back().offset > 0xFFFFFFFFull;
  size_t stco = b.BeginFull(big ? "co64" : "stco", 0, 0);
  b.U32(static_cast<uint32_t>(samples.size()));
  for (const auto& s : samples) {
    if (big) b.U64(s.offset);
    else b.U32(static_cast<uint32_t>(s.offset));
  }
  b.End(stco);
  b.End(stbl);
}

uint64_t ToMovieTime(uint64_t ticks, uint32_t scale) { return scale ? ticks * 1000 / scale : 0; }

const uint64_t kMaxFragmentMs = 2000;              // a fragment at least this often
const uint64_t kInitWaitMs = 10000;                // how long the first fragment waits for every track
const size_t kMaxFragmentBytes = 32u << 20;        // and how much it may hold meanwhile
const uint32_t kSyncSampleFlags = 0x02000000;      // depends on no other sample
const uint32_t kNonSyncSampleFlags = 0x01010000;   // depends on others, not a sync sample

// The movie time at which a track's first sample shows: its leading empty edits.
uint64_t TrackDelay(const Track& t) {
  uint64_t delay = 0;
  for (const auto& e : t.edits) {
    if (e.mediaTime >= 0) break;
    delay += e.duration;
  }
  return delay;
}

// The track in movie ticks (ms), edits included; 0 for the first box of a fragmented file.
uint64_t TrackMovieDuration(const Track& t, bool init) {
  if (init) return 0;
  uint64_t media = ToMovieTime(t.duration, t.timeScale);
  if (t.edits.empty()) return media;
  uint64_t total = 0;
  for (const auto& e : t.edits) {
    if (e.mediaTime < 0 || e.duration) {
      total += e.duration;
    } else {
      uint64_t from = ToMovieTime(static_cast<uint64_t>(e.mediaTime), t.timeScale);
      total += media > from ? media - from : 0;
    }
  }
  return total;
}

void WriteEdits(BoxBuffer& b, const Track& t, bool init) {
  if (t.edits.empty()) return;
  size_t edts = b.Begin("edts");
  size_t elst = b.BeginFull("elst", 1, 0);
  b.U32(static_cast<uint32_t>(t.edits.size()));
  uint64_t media = ToMovieTime(t.duration, t.timeScale);
  for (const auto& e : t.edits) {
    uint64_t duration = e.duration;
    // An open-ended last edit runs to the end of the media; while fragments follow, its
    // length is not known yet and stays 0.
    if (duration == 0 && e.mediaTime >= 0 && !init) {
      uint64_t from = ToMovieTime(static_cast<uint64_t>(e.mediaTime), t.timeScale);
      duration = media > from ? media - from : 0;
    }
    b.U64(duration);
    b.U64(static_cast<uint64_t>(e.mediaTime));
    b.U16(1);
    b.U16(0);
  }
  b.End(elst);
  b.End(edts);
}

void WriteTrack(BoxBuffer& b, const Track& t, bool init) {
  bool video = t.type == MP4_VIDEO_TRACK_TYPE;
  uint64_t movieDuration = TrackMovieDuration(t, init);
  size_t trak = b.Begin("trak");
  size_t tkhd = b.BeginFull("tkhd", 1, 3);
  b.U64(0);
  b.U64(0);
  b.U32(t.id);
  b.U32(0);
  b.U64(movieDuration);
  b.Zeros(8);
  b.U16(0);
  b.U16(0);
  b.U16(video ? 0 : 0x0100);
  b.U16(0);
  for (uint32_t m : kMatrix) b.U32(m);
  b.U32(video ? static_cast<uint32_t>(t.width) << 16 : 0);
  b.U32(video ? static_cast<uint32_t>(t.height) << 16 : 0);
  b.End(tkhd);
  WriteEdits(b, t, init);

  size_t mdia = b.Begin("mdia");
  size_t mdhd = b.BeginFull("mdhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(t.timeScale);
  b.U64(init ? 0 : t.duration);
  b.U16(0x55C4);  // "und"
  b.U16(0);
  b.End(mdhd);
  size_t hdlr = b.BeginFull("hdlr", 0, 0);
  b.U32(0);
  b.FourCC(video ? "vide" : "soun");
  b.Zeros(12);
  const char* name = video ? "VideoHandler" : "SoundHandler";
  b.Bytes(name, std::strlen(name) + 1);
  b.End(hdlr);
  size_t minf = b.Begin("minf");
  if (video) {
    size_t vmhd = b.BeginFull("vmhd", 0, 1);
    b.Zeros(8);
    b.End(vmhd);
  } else {
    size_t smhd = b.BeginFull("smhd", 0, 0);
    b.Zeros(4);
    b.End(smhd);
  }
  size_t dinf = b.Begin("dinf");
  size_t dref = b.BeginFull("dref", 0, 0);
  b.U32(1);
  size_t url = b.BeginFull("url ", 0, 1);
  b.End(url);
  b.End(dref);
  b.End(dinf);
  static const std::vector<Sample> kNone;
  WriteSampleTables(b, t, init ? kNone : t.samples);
  b.End(minf);
  b.End(mdia);
  b.End(trak);
}

// The movie box: with `init`, the first box of a fragmented file (the tracks known now,
// no samples, and the fragment defaults); otherwise the whole movie.
void WriteMovie(BoxBuffer& b, const std::vector<Track>& tracks, uint32_t nextTrackId, bool init) {
  size_t moov = b.Begin("moov");
  uint64_t duration = 0;
  for (const auto& t : tracks) duration = std::max(duration, TrackMovieDuration(t, init));
  size_t mvhd = b.BeginFull("mvhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(1000);
  b.U64(duration);
  b.U32(0x00010000);
  b.U16(0x0100);
  b.Zeros(10);
  for (uint32_t m : kMatrix) b.U32(m);
  b.Zeros(24);
  b.U32(nextTrackId);
  b.End(mvhd);
  for (const auto& t : tracks)
    if (!init || t.inInit) WriteTrack(b, t, init);
  if (init) {
    size_t mvex = b.Begin("mvex");
    for (const auto& t : tracks) {
      if (!t.inInit) continue;
      size_t trex = b.BeginFull("trex", 0, 0);
      b.U32(t.id);
      b.U32(1);  // sample description
      b.U32(0);
      b.U32(0);
      b.U32(0);
      b.End(trex);
    }
    b.End(mvex);
  }
  b.End(moov);
}

}  // namespace

bool File::BeginWrite(const char* path) {
  if (!io.OpenFile(path, "wb+")) return false;
  writing = true;
  BoxBuffer b;
  size_t ftyp = b.Begin("ftyp");
  b.FourCC("isom");
  b.U32(0x200);
  b.FourCC("isom");
  b.FourCC("iso2");
  b.FourCC("avc1");
  b.FourCC("mp41");
  b.End(ftyp);
  if (!io.WriteAll(b.bytes.data(), b.bytes.size()) || !io.Flush()) return false;
  goodEnd_ = io.Pos();
  return true;
}

MP4TrackId File::AddTrack(const char* type, uint32_t timeScale) {
  if (!writing || timeScale == 0) return MP4_INVALID_TRACK_ID;
  Track t;
  t.id = nextTrackId++;
  t.type = type;
  t.timeScale = timeScale;
  tracks.push_back(std::move(t));
  return tracks.back().id;
}

bool File::Failed(const char* what) {
  int error = io.Error();
  if (!failed_)
    Log(MP4_LOG_ERROR, "%s failed at %llu: %s; the file ends with the fragment before", what,
        static_cast<unsigned long long>(goodEnd_), std::strerror(error ? error : EIO));
  failed_ = true;
  // What did not reach the file whole goes: the file ends with its last whole fragment.
  io.Truncate(goodEnd_);
  for (auto& t : tracks) {
    if (t.samples.size() > t.fragmentFirst) t.samples.resize(t.fragmentFirst);
    t.fragmentBytes.clear();
    t.duration = t.samples.empty() ? 0 : t.samples.back().dts + t.samples.back().duration;
  }
  return false;
}

bool File::AppendSample(Track& t, const uint8_t* bytes, uint32_t size, MP4Duration duration, MP4Duration offset,
                        bool sync) {
  if (failed_) return false;
  Sample s;
  s.size = size;
  if (duration == MP4_INVALID_DURATION) duration = t.defaultDuration == MP4_INVALID_DURATION ? 0 : t.defaultDuration;
  s.duration = static_cast<uint32_t>(duration);
  s.dts = t.samples.empty() ? 0 : t.samples.back().dts + t.samples.back().duration;
  s.ctsOffset = static_cast<int64_t>(offset);
  s.sync = sync;
  bool video = t.type == MP4_VIDEO_TRACK_TYPE;
  uint64_t ms = TrackDelay(t) + ToMovieTime(s.dts, t.timeScale);
  if (fragmentOpen_) {
    size_t held = 0;
    for (const auto& other : tracks) held += other.fragmentBytes.size();
    bool cut = (video && sync && fragmentHasVideo_) || ms >= fragmentStartMs_ + kMaxFragmentMs;
    // The first fragment fixes the tracks a reader of the unfinished file sees: it waits
    // for every track the caller announced, a while.
    if (cut && !initWritten_ && tracks.size() < expectedTracks && ms < kInitWaitMs) cut = false;
    if (held + size > kMaxFragmentBytes) cut = true;
    if (cut && !FlushFragment()) return false;
  }
  if (!fragmentOpen_) {
    fragmentOpen_ = true;
    fragmentHasVideo_ = false;
    fragmentStartMs_ = ms;
    for (auto& other : tracks) other.fragmentFirst = other.samples.size();
  }
  if (video) fragmentHasVideo_ = true;
  t.fragmentBytes.insert(t.fragmentBytes.end(), bytes, bytes + size);
  t.samples.push_back(s);
  t.duration = s.dts + s.duration;
  t.maxSampleSize = std::max(t.maxSampleSize, size);
  return true;
}

bool File::WriteInit() {
  for (auto& t : tracks) t.inInit = true;
  BoxBuffer b;
  WriteMovie(b, tracks, nextTrackId, true);
  initOffset_ = goodEnd_;
  if (!io.Seek(goodEnd_) || !io.WriteAll(b.bytes.data(), b.bytes.size()) || !io.Flush())
    return Failed("writing the movie header");
  initWritten_ = true;
  goodEnd_ = io.Pos();
  return true;
}

bool File::FlushFragment() {
  if (!fragmentOpen_) return !failed_;
  fragmentOpen_ = false;
  if (failed_) return false;
  if (!initWritten_ && !WriteInit()) return false;
  BoxBuffer b;
  size_t moof = b.Begin("moof");
  size_t mfhd = b.BeginFull("mfhd", 0, 0);
  b.U32(++sequence_);
  b.End(mfhd);
  std::vector<std::pair<const Track*, size_t>> dataOffsets;  // the trun field to fill in
  for (const auto& t : tracks) {
    if (!t.inInit || t.samples.size() <= t.fragmentFirst) continue;
    size_t traf = b.Begin("traf");
    size_t tfhd = b.BeginFull("tfhd", 0, 0x020000);  // data offsets count from the moof box
    b.U32(t.id);
    b.End(tfhd);
    size_t tfdt = b.BeginFull("tfdt", 1, 0);
    b.U64(t.samples[t.fragmentFirst].dts);
    b.End(tfdt);
    // Data offset, and duration, size, flags and composition offset of each sample.
    size_t trun = b.BeginFull("trun", 1, 0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800);
    b.U32(static_cast<uint32_t>(t.samples.size() - t.fragmentFirst));
    dataOffsets.push_back({&t, b.bytes.size()});
    b.U32(0);
    for (size_t i = t.fragmentFirst; i < t.samples.size(); ++i) {
      const Sample& s = t.samples[i];
      b.U32(s.duration);
      b.U32(s.size);
      b.U32(s.sync ? kSyncSampleFlags : kNonSyncSampleFlags);
      b.U32(static_cast<uint32_t>(static_cast<int32_t>(s.ctsOffset)));
    }
    b.End(trun);
    b.End(traf);
  }
  b.End(moof);
  uint64_t moofAt = goodEnd_;
  uint64_t dataAt = b.bytes.size() + 8;  // from the moof box: past it and the mdat header
  uint64_t total = 0;
  for (auto& t : tracks) {
    for (size_t i = t.fragmentFirst; i < t.samples.size(); ++i) {
      t.samples[i].offset = moofAt + dataAt + total;
      total += t.samples[i].size;
    }
    for (auto& [track, at] : dataOffsets) {
      if (track != &t) continue;
      uint32_t v = static_cast<uint32_t>(dataAt + (t.samples[t.fragmentFirst].offset - moofAt - dataAt));
      b.bytes[at] = static_cast<uint8_t>(v >> 24);
      b.bytes[at + 1] = static_cast<uint8_t>(v >> 16);
      b.bytes[at + 2] = static_cast<uint8_t>(v >> 8);
      b.bytes[at + 3] = static_cast<uint8_t>(v);
    }
  }
  BoxBuffer mdat;
  mdat.U32(static_cast<uint32_t>(total + 8));
  mdat.FourCC("mdat");
  bool ok = io.Seek(moofAt) && io.WriteAll(b.bytes.data(), b.bytes.size()) &&
            io.WriteAll(mdat.bytes.data(), mdat.bytes.size());
  for (auto& t : tracks) ok = ok && io.WriteAll(t.fragmentBytes.data(), t.fragmentBytes.size());
  // Each fragment reaches the system whole: a killed process loses only the open one.
  ok = ok && io.Flush();
  if (!ok) return Failed("writing a fragment");
  for (auto& t : tracks) {
    t.fragmentBytes.clear();
    t.fragmentFirst = t.samples.size();
  }
  fragmentOffsets_.push_back(moofAt);
  goodEnd_ = io.Pos();
  return true;
}

bool File::FinishWrite() {
  if (!FlushFragment() || failed_) {
    Log(MP4_LOG_ERROR, "MP4Close: the movie was not finished; the file plays up to its last whole fragment");
    return false;
  }
  BoxBuffer b;
  WriteMovie(b, tracks, nextTrackId, false);
  if (!io.Seek(goodEnd_) || !io.WriteAll(b.bytes.data(), b.bytes.size()) || !io.Flush()) {
    Failed("writing the movie box");
    Log(MP4_LOG_ERROR, "MP4Close: the movie was not finished; the file plays up to its last whole fragment");
    return false;
  }
  // The fragment boxes, then the first movie box, become free space: the last fragment
  // first, so that the file stays whole for a reader at every step.
  bool ok = true;
  for (auto it = fragmentOffsets_.rbegin(); ok && it != fragmentOffsets_.rend(); ++it)
    ok = io.Seek(*it + 4) && io.WriteAll("free", 4);
  if (ok && initWritten_) ok = io.Seek(initOffset_ + 4) && io.WriteAll("free", 4);
  ok = ok && io.Flush();
  if (!ok) Log(MP4_LOG_ERROR, "MP4Close: marking the fragments as free space failed: %s", std::strerror(io.Error()));
  return ok;
}

}  // namespace mp4
