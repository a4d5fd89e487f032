// Writes samples into one mdat as they come and the moov box at the end.
#include <algorithm>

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

// Run-length tables and chunk offsets for one track; every sample is its own chunk.
void WriteSampleTables(BoxBuffer& b, const Track& t) {
  size_t stbl = b.Begin("stbl");
  size_t stsd = b.BeginFull("stsd", 0, 0);
  b.U32(1);
  WriteSampleEntry(b, t);
  b.End(stsd);

  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const auto& s : t.samples) {
    if (!runs.empty() && runs.back().second == s.duration) ++runs.back().first;
    else runs.push_back({1, s.duration});
  }
  size_t stts = b.BeginFull("stts", 0, 0);
  b.U32(static_cast<uint32_t>(runs.size()));
  for (auto& r : runs) { b.U32(r.first); b.U32(r.second); }
  b.End(stts);

  bool anyOffset = false, negative = false;
  for (const auto& s : t.samples) {
    anyOffset |= s.ctsOffset != 0;
    negative |= s.ctsOffset < 0;
  }
  if (anyOffset) {
    std::vector<std::pair<uint32_t, int64_t>> offs;
    for (const auto& s : t.samples) {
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
    for (size_t i = 0; i < t.samples.size(); ++i)
      if (t.samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
    if (sync.size() != t.samples.size()) {
      size_t stss = b.BeginFull("stss", 0, 0);
      b.U32(static_cast<uint32_t>(sync.size()));
      for (uint32_t id : sync) b.U32(id);
      b.End(stss);
    }
  }

  size_t stsc = b.BeginFull("stsc", 0, 0);
  if (t.samples.empty()) {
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
  b.U32(static_cast<uint32_t>(t.samples.size()));
  for (const auto& s : t.samples) b.U32(s.size);
  b.End(stsz);

  bool big = !t.samples.empty() && t.samples.back().offset > 0xFFFFFFFFull;
  size_t stco = b.BeginFull(big ? "co64" : "stco", 0, 0);
  b.U32(static_cast<uint32_t>(t.samples.size()));
  for (const auto& s : t.samples) {
    if (big) b.U64(s.offset);
    else b.U32(static_cast<uint32_t>(s.offset));
  }
  b.End(stco);
  b.End(stbl);
}

uint64_t ToMovieTime(uint64_t ticks, uint32_t scale) { return scale ? ticks * 1000 / scale : 0; }

void WriteTrack(BoxBuffer& b, const Track& t) {
  bool video = t.type == MP4_VIDEO_TRACK_TYPE;
  uint64_t movieDuration = ToMovieTime(t.duration, t.timeScale);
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

  size_t mdia = b.Begin("mdia");
  size_t mdhd = b.BeginFull("mdhd", 1, 0);
  b.U64(0);
  b.U64(0);
  b.U32(t.timeScale);
  b.U64(t.duration);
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
  WriteSampleTables(b, t);
  b.End(minf);
  b.End(mdia);
  b.End(trak);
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
  // A "free" box that becomes the large-size field of the mdat when it passes 4 GiB.
  b.U32(8);
  b.FourCC("free");
  mdatStart = b.bytes.size();
  b.U32(8);
  b.FourCC("mdat");
  return io.WriteAll(b.bytes.data(), b.bytes.size());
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

bool File::AppendSample(Track& t, const uint8_t* bytes, uint32_t size, MP4Duration duration, MP4Duration offset,
                        bool sync) {
  Sample s;
  s.offset = io.Pos();
  s.size = size;
  if (duration == MP4_INVALID_DURATION) duration = t.defaultDuration == MP4_INVALID_DURATION ? 0 : t.defaultDuration;
  s.duration = static_cast<uint32_t>(duration);
  s.dts = t.samples.empty() ? 0 : t.samples.back().dts + t.samples.back().duration;
  s.ctsOffset = static_cast<int64_t>(offset);
  s.sync = sync;
  if (!io.WriteAll(bytes, size)) return false;
  t.samples.push_back(s);
  t.duration = s.dts + s.duration;
  t.maxSampleSize = std::max(t.maxSampleSize, size);
  return true;
}

bool File::FinishWrite() {
  uint64_t end = io.Pos();
  uint64_t mdatSize = end - mdatStart;
  bool ok = true;
  // Patch the mdat size, taking the "free" box in front as a large-size header when needed.
  BoxBuffer h;
  if (mdatSize <= 0xFFFFFFFFull) {
    h.U32(static_cast<uint32_t>(mdatSize));
    h.FourCC("mdat");
    ok &= io.Seek(mdatStart) && io.WriteAll(h.bytes.data(), h.bytes.size());
  } else {
    h.U32(1);
    h.FourCC("mdat");
    h.U64(mdatSize + 8);
    ok &= io.Seek(mdatStart - 8) && io.WriteAll(h.bytes.data(), h.bytes.size());
  }
  ok &= io.Seek(end);

  BoxBuffer b;
  size_t moov = b.Begin("moov");
  uint64_t duration = 0;
  for (const auto& t : tracks) duration = std::max(duration, ToMovieTime(t.duration, t.timeScale));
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
  for (const auto& t : tracks) WriteTrack(b, t);
  b.End(moov);
  ok &= io.WriteAll(b.bytes.data(), b.bytes.size());
  ok &= io.Flush();
  if (!ok) Log(MP4_LOG_ERROR, "MP4Close: writing the movie header failed");
  return ok;
}

}  // namespace mp4
