// Parses the moov box of a file into tracks and flat sample tables. Every count and
// size is checked against the bytes that are there: a hostile file fails to open,
// it never makes the reader run past a box or allocate without bound.
#include <algorithm>
#include <cstring>

#include "boxbuf.h"
#include "mp4file.h"

namespace mp4 {

namespace {

// Bounds one moov or moof body at 268,435,456 bytes, since each is loaded whole before it is
// parsed.
const uint64_t kMaxMoovSize = 256ull << 20;
// Caps a track at 67,108,864 samples, from tables and fragments together, because each becomes a
// full record in memory.
const uint32_t kMaxSamples = 1u << 26;
// ParseContainer recurses into mdia and minf, which a file can nest in each other, so this keeps
// the stack bounded.
const int kMaxDepth = 16;

// A borrowed byte range with an exclusive end. It owns nothing, so the moov or moof buffer has to
// outlive it. Parsers test left() before they advance p, since a p beyond end would make left()
// wrap to a huge value.
struct Span {
  const uint8_t* p;
  const uint8_t* end;
  size_t left() const { return static_cast<size_t>(end - p); }
};

// Walks the boxes inside a span; false at the end or on a malformed header.
bool NextBox(Span& s, char type[5], Span& body) {
  if (s.left() < 8) return false;
  uint64_t size = Be32(s.p);
  std::memcpy(type, s.p + 4, 4);
  type[4] = 0;
  size_t header = 8;
  // A size of 1 means that the real 64-bit size follows the type; 0 lets the box run to the end of
  // the span.
  if (size == 1) {
    if (s.left() < 16) return false;
    size = Be64(s.p + 8);
    header = 16;
  } else if (size == 0) {
    size = s.left();
  }
  // A size of 4, below its own 8-byte header, would give a body that ends before it starts; a size
  // above what is left would reach into bytes outside the parent.
  if (size < header || size > s.left()) return false;
  body = {s.p + header, s.p + size};
  s.p += size;
  return true;
}

// The sample tables of one track, still run-length coded as in the file. ParseStbl fills them and
// BuildSamples expands them after the whole trak is walked, because the tables need one another
// and their boxes can come in varying order. Pairs in stts and ctts are a run length and a value.
// Chunk numbers in stsc and sample ids in stss count from 1. sizes is filled only when constSize
// is 0.
struct Tables {
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  std::vector<std::pair<uint32_t, int64_t>> ctts;
  std::vector<uint32_t> stss;
  bool hasStss = false;
  struct Stsc { uint32_t firstChunk, perChunk; };
  std::vector<Stsc> stsc;
  uint32_t constSize = 0;
  uint32_t count = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> chunks;
};

// A length takes up to four bytes of seven bits each, with the high bit set when another follows:
// 0x81 0x05 gives 1 << 7 | 5 = 133. A length beyond the bytes left fails, so the caller can build
// a span from it without a further check.
bool ParseDescriptorLength(Span& s, uint32_t& len) {
  len = 0;
  for (int i = 0; i < 4; ++i) {
    if (s.left() < 1) return false;
    uint8_t b = *s.p++;
    len = len << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return len <= s.left();
}

// Descriptors nest, but the loop needs no recursion: on tags 0x03 and 0x04 it narrows the span to
// that descriptor's body, past the fixed fields, and goes on inside. Tag 0x05 carries the decoder
// setup bytes and ends the search. An esds without it still succeeds and leaves esConfig alone.
bool ParseEsds(Span s, Track& t) {
  if (s.left() < 4) return false;
  s.p += 4;  // version and flags
  while (s.left() >= 2) {
    uint8_t tag = *s.p++;
    uint32_t len;
    if (!ParseDescriptorLength(s, len)) return false;
    Span d{s.p, s.p + len};
    if (tag == 0x03) {
      if (d.left() < 3) return false;
      uint8_t flags = d.p[2];
      d.p += 3;
      // The flags announce optional fields in this order, and each must be stepped over exactly,
      // or the next tag would be read from the wrong byte.
      if (flags & 0x80) { if (d.left() < 2) return false; d.p += 2; }
      if (flags & 0x40) { if (d.left() < 1 || d.left() < 1u + d.p[0]) return false; d.p += 1 + d.p[0]; }
      if (flags & 0x20) { if (d.left() < 2) return false; d.p += 2; }
      s = d;  // descend into the ES descriptor
      continue;
    }
    if (tag == 0x04) {
      if (d.left() < 13) return false;
      t.objectType = d.p[0];
      d.p += 13;
      s = d;  // descend into the decoder configuration
      continue;
    }
    if (tag == 0x05) {
      t.esConfig.assign(d.p, d.end);
      return true;
    }
    s.p += len;
  }
  return true;
}

bool ParseAvcC(Span s, Track& t) {
  if (s.left() < 6) return false;
  t.avcProfile = s.p[1];
  t.avcCompat = s.p[2];
  t.avcLevel = s.p[3];
  t.lengthSizeMinusOne = s.p[4] & 3;
  // Only the low five bits count the parameter sets: 0xE1 means one.
  unsigned n = s.p[5] & 0x1F;
  s.p += 6;
  for (unsigned i = 0; i < n; ++i) {
    if (s.left() < 2) return false;
    uint16_t len = Be16(s.p);
    s.p += 2;
    if (s.left() < len) return false;
    t.sps.emplace_back(s.p, s.p + len);
    s.p += len;
  }
  if (s.left() < 1) return true;
  n = *s.p++;
  for (unsigned i = 0; i < n; ++i) {
    if (s.left() < 2) return false;
    uint16_t len = Be16(s.p);
    s.p += 2;
    if (s.left() < len) return false;
    t.pps.emplace_back(s.p, s.p + len);
    s.p += len;
  }
  return true;
}

// Reads the first sample entry only. The branch depends on t.type, so hdlr must have been walked
// before stbl; otherwise just the format is stored. An entry too short for its fixed fields is
// accepted in the same way, without codec details.
bool ParseStsd(Span s, Track& t) {
  if (s.left() < 8 || Be32(s.p + 4) < 1) return false;
  s.p += 8;
  char type[5];
  Span e;
  if (!NextBox(s, type, e)) return false;
  t.format = type;
  if (t.type == MP4_VIDEO_TRACK_TYPE) {
    if (e.left() < 78) return true;
    t.width = Be16(e.p + 24);
    t.height = Be16(e.p + 26);
    e.p += 78;
    Span b;
    while (NextBox(e, type, b))
      if (!std::strcmp(type, "avcC") && !ParseAvcC(b, t)) return false;
    return true;
  }
  if (t.type == MP4_AUDIO_TRACK_TYPE) {
    if (e.left() < 28) return true;
    uint16_t version = Be16(e.p + 8);
    t.channels = Be16(e.p + 16);
    // The rate is 16.16 fixed point: 0xBB800000 shifted down gives 48000.
    t.sampleRate = Be32(e.p + 24) >> 16;
    // QuickTime sound entries of version 1 and 2 carry 16 and 36 more bytes before the child
    // boxes; a wrong skip would make NextBox read field data as a header.
    size_t skip = version == 1 ? 44 : version == 2 ? 64 : 28;
    if (e.left() < skip) return true;
    e.p += skip;
    Span b;
    while (NextBox(e, type, b)) {
      if (!std::strcmp(type, "esds")) {
        if (!ParseEsds(b, t)) return false;
      } else if (!std::strcmp(type, "dOps") && b.left() >= 8) {
        t.channels = b.p[1];
        t.sampleRate = Be32(b.p + 4);
      } else if (!std::strcmp(type, "wave")) {
        // QuickTime wraps the esds in a "wave" box.
        Span w = b, in;
        while (NextBox(w, type, in))
          if (!std::strcmp(type, "esds") && !ParseEsds(in, t)) return false;
      }
    }
  }
  return true;
}

// Dividing the bytes left, instead of multiplying the count, keeps a huge count from overflowing
// the test. After success, callers read count entries without further checks. An entrySize of 0
// waives that promise: elst needs this, as its entry size depends on the version returned here,
// and it checks the count itself.
bool ParseFullCount(Span& s, uint32_t entrySize, uint32_t& count, uint8_t* version = nullptr) {
  if (s.left() < 8) return false;
  if (version) *version = s.p[0];
  count = Be32(s.p + 4);
  s.p += 8;
  return entrySize == 0 || count <= s.left() / entrySize;
}

bool ParseStbl(Span s, Tables& tb, Track& t) {
  char type[5];
  Span b;
  uint32_t n;
  while (NextBox(s, type, b)) {
    if (!std::strcmp(type, "stsd")) {
      if (!ParseStsd(b, t)) return false;
    } else if (!std::strcmp(type, "stts")) {
      if (!ParseFullCount(b, 8, n)) return false;
      for (uint32_t i = 0; i < n; ++i, b.p += 8) tb.stts.push_back({Be32(b.p), Be32(b.p + 4)});
    } else if (!std::strcmp(type, "ctts")) {
      uint8_t v;
      if (!ParseFullCount(b, 8, n, &v)) return false;
      for (uint32_t i = 0; i < n; ++i, b.p += 8) {
        uint32_t raw = Be32(b.p + 4);
        // Version 1 offsets are signed: 0xFFFFFFFF reads as -1 there, but as 4294967295 in version
        // 0.
        tb.ctts.push_back({Be32(b.p), v == 1 ? static_cast<int64_t>(static_cast<int32_t>(raw)) : raw});
      }
    } else if (!std::strcmp(type, "stss")) {
      if (!ParseFullCount(b, 4, n)) return false;
      tb.hasStss = true;
      for (uint32_t i = 0; i < n; ++i, b.p += 4) tb.stss.push_back(Be32(b.p));
    } else if (!std::strcmp(type, "stsc")) {
      if (!ParseFullCount(b, 12, n)) return false;
      for (uint32_t i = 0; i < n; ++i, b.p += 12) tb.stsc.push_back({Be32(b.p), Be32(b.p + 4)});
    } else if (!std::strcmp(type, "stsz")) {
      if (b.left() < 12) return false;
      tb.constSize = Be32(b.p + 4);
      tb.count = Be32(b.p + 8);
      b.p += 12;
      // Per-sample sizes can be checked against the box before memory is reserved. A constant size
      // leaves count unproven here; BuildSamples holds it against the file size.
      if (tb.constSize == 0) {
        if (tb.count > b.left() / 4) return false;
        tb.sizes.reserve(tb.count);
        for (uint32_t i = 0; i < tb.count; ++i, b.p += 4) tb.sizes.push_back(Be32(b.p));
      }
    } else if (!std::strcmp(type, "stco")) {
      if (!ParseFullCount(b, 4, n)) return false;
      for (uint32_t i = 0; i < n; ++i, b.p += 4) tb.chunks.push_back(Be32(b.p));
    } else if (!std::strcmp(type, "co64")) {
      if (!ParseFullCount(b, 8, n)) return false;
      for (uint32_t i = 0; i < n; ++i, b.p += 8) tb.chunks.push_back(Be64(b.p));
    }
  }
  return true;
}

// Turns the run-length tables into one record per sample.
bool BuildSamples(const Tables& tb, Track& t, uint64_t fileSize) {
  uint32_t count = tb.count;
  if (count > kMaxSamples) return false;
  // A constant sample size gives no per-sample bytes: bound the count by the data there is.
  if (tb.constSize != 0 && static_cast<uint64_t>(count) * tb.constSize > fileSize) return false;
  if (tb.constSize == 0 && count != tb.sizes.size()) return false;
  t.samples.resize(count);
  for (uint32_t i = 0; i < count; ++i) t.samples[i].size = tb.constSize ? tb.constSize : tb.sizes[i];
  // Chunk offsets.
  uint32_t sample = 0;
  // Each stsc entry holds from its first chunk up to the next entry's, the last one to the final
  // chunk. With entries (1, 3) and (3, 1) and four chunks, chunks 1 and 2 hold three samples each
  // and chunks 3 and 4 one each, eight in all. Within a chunk samples lie back to back, so each
  // offset is the previous one plus its size, which is why sizes are set first.
  for (size_t e = 0; e < tb.stsc.size() && sample < count; ++e) {
    uint32_t first = tb.stsc[e].firstChunk;
    uint32_t last = e + 1 < tb.stsc.size() ? tb.stsc[e + 1].firstChunk : static_cast<uint32_t>(tb.chunks.size() + 1);
    if (first == 0 || last < first) return false;
    for (uint32_t c = first; c < last && sample < count; ++c) {
      if (c > tb.chunks.size()) return false;
      uint64_t off = tb.chunks[c - 1];
      for (uint32_t k = 0; k < tb.stsc[e].perChunk && sample < count; ++k) {
        t.samples[sample].offset = off;
        off += t.samples[sample].size;
        ++sample;
      }
      if (tb.stsc[e].perChunk == 0) break;
    }
  }
  if (sample < count) return false;
  // Samples must lie inside the file. A file cut short (a partial download, a recording
  // that was not finished) keeps the samples before the first one that does not.
  for (uint32_t i = 0; i < count; ++i) {
    const Sample& s = t.samples[i];
    // Testing the offset first keeps the subtraction from wrapping; a sum of offset and size could
    // overflow.
    if (s.offset > fileSize || s.size > fileSize - s.offset) {
      Log(MP4_LOG_WARNING, "track %u: sample %u of %u lies outside the file, %u samples kept", t.id, i + 1, count, i);
      count = i;
      break;
    }
    t.maxSampleSize = std::max(t.maxSampleSize, s.size);
  }
  t.samples.resize(count);
  // Decode times.
  uint64_t dts = 0;
  sample = 0;
  // Runs of (3, 1024) and (1, 512) give decode times 0, 1024, 2048 and 3072. The count in the loop
  // test stops a run that claims more samples than there are.
  for (const auto& r : tb.stts) {
    for (uint32_t k = 0; k < r.first && sample < count; ++k, ++sample) {
      t.samples[sample].dts = dts;
      t.samples[sample].duration = r.second;
      dts += r.second;
    }
  }
  // Samples beyond the table all get the end time and keep a duration of 0.
  for (; sample < count; ++sample) t.samples[sample].dts = dts;
  sample = 0;
  for (const auto& r : tb.ctts)
    for (uint32_t k = 0; k < r.first && sample < count; ++k, ++sample) t.samples[sample].ctsOffset = r.second;
  // Without an stss box every sample stays a sync sample, the default. With one, all are cleared
  // and only the listed ids set again; ids past the kept samples are ignored.
  if (tb.hasStss) {
    t.hasSyncTable = true;
    for (auto& s : t.samples) s.sync = false;
    for (uint32_t id : tb.stss)
      if (id >= 1 && id <= count) t.samples[id - 1].sync = true;
  }
  return true;
}

bool ParseTrak(Span s, Track& t, uint64_t fileSize, int depth);

// Flattens the nesting: trak, mdia and minf are walked by the same code, and all levels write into
// one Track and one Tables. Unknown boxes are skipped, while a known one that is too short fails
// the whole track.
bool ParseContainer(Span s, Track& t, Tables& tb, uint64_t fileSize, int depth) {
  if (depth > kMaxDepth) return false;
  char type[5];
  Span b;
  while (NextBox(s, type, b)) {
    if (!std::strcmp(type, "tkhd")) {
      if (b.left() < 4) return false;
      bool v1 = b.p[0] == 1;
      size_t need = v1 ? 92 : 80;
      if (b.left() < need) return false;
      t.id = Be32(b.p + (v1 ? 20 : 12));
      t.width = static_cast<uint16_t>(Be32(b.p + need - 8) >> 16);
      t.height = static_cast<uint16_t>(Be32(b.p + need - 4) >> 16);
    } else if (!std::strcmp(type, "mdhd")) {
      if (b.left() < 4) return false;
      bool v1 = b.p[0] == 1;
      if (b.left() < (v1 ? 32u : 20u)) return false;
      // Version 1 widens the two dates ahead of the time scale from four to eight bytes each,
      // which moves it from 12 to 20.
      t.timeScale = Be32(b.p + (v1 ? 20 : 12));
      t.duration = v1 ? Be64(b.p + 24) : Be32(b.p + 16);
    } else if (!std::strcmp(type, "hdlr")) {
      if (b.left() < 12) return false;
      t.type.assign(reinterpret_cast<const char*>(b.p + 8), 4);
    } else if (!std::strcmp(type, "edts")) {
      Span e = b, elst;
      char inner[5];
      while (NextBox(e, inner, elst)) {
        if (std::strcmp(inner, "elst")) continue;
        uint8_t v = 0;
        uint32_t n;
        if (!ParseFullCount(elst, 0, n, &v)) return false;
        size_t entry = v == 1 ? 20 : 12;
        if (n > elst.left() / entry) return false;
        for (uint32_t i = 0; i < n; ++i, elst.p += entry) {
          Edit edit;
          if (v == 1) {
            edit.duration = Be64(elst.p);
            edit.mediaTime = static_cast<int64_t>(Be64(elst.p + 8));
          } else {
            edit.duration = Be32(elst.p);
            // The cast to a signed type turns 0xFFFFFFFF into -1, the mark of an empty edit.
            edit.mediaTime = static_cast<int32_t>(Be32(elst.p + 4));
          }
          t.edits.push_back(edit);
        }
      }
    } else if (!std::strcmp(type, "mdia") || !std::strcmp(type, "minf")) {
      if (!ParseContainer(b, t, tb, fileSize, depth + 1)) return false;
    } else if (!std::strcmp(type, "stbl")) {
      if (!ParseStbl(b, tb, t)) return false;
    }
  }
  return true;
}

bool ParseTrak(Span s, Track& t, uint64_t fileSize, int depth) {
  Tables tb;
  if (!ParseContainer(s, t, tb, fileSize, depth)) return false;
  return BuildSamples(tb, t, fileSize);
}

}  // namespace

// The samples of one "moof" box (at `moofOffset`, its body in `moof`) join their tracks.
bool File::ParseFragment(const uint8_t* moof, size_t size, uint64_t moofOffset, uint64_t fileSize) {
  Span s{moof, moof + size};
  char type[5];
  Span traf;
  // Tracks the end of the data placed so far. A traf that names no base of its own starts from
  // there, and the first one from the moof box.
  uint64_t nextBase = moofOffset;
  while (NextBox(s, type, traf)) {
    if (std::strcmp(type, "traf")) continue;
    Track* t = nullptr;
    uint64_t base = nextBase;
    uint32_t defDuration = 0, defSize = 0, defFlags = 0;
    bool haveDecodeTime = false;
    uint64_t decodeTime = 0;
    char inner[5];
    Span b;
    Span box = traf;
    while (NextBox(box, inner, b)) {
      if (!std::strcmp(inner, "tfhd")) {
        if (b.left() < 8) return false;
        uint32_t flags = Be24(b.p + 1);
        t = FindTrack(Be32(b.p + 4));
        // Fields of tfdt and trun count only once a tfhd has chosen the track, so those boxes are
        // passed over while t is null.
        if (!t) return false;
        defDuration = t->trexDuration;
        defSize = t->trexSize;
        defFlags = t->trexFlags;
        size_t at = 8;
        // Optional fields are packed in flag order with no gaps. Each one present must be
        // consumed, even the unused one behind flag 0x000002, or at would point to the wrong field
        // for the rest.
        auto field = [&](size_t n, uint64_t& out) {
          if (b.left() < at + n) return false;
          out = n == 8 ? Be64(b.p + at) : Be32(b.p + at);
          at += n;
          return true;
        };
        uint64_t v = 0;
        if (flags & 0x000001) {
          if (!field(8, v)) return false;
          base = v;
        } else if (flags & 0x020000) {
          base = moofOffset;
        }
        if ((flags & 0x000002) && !field(4, v)) return false;
        if (flags & 0x000008) { if (!field(4, v)) return false; defDuration = static_cast<uint32_t>(v); }
        if (flags & 0x000010) { if (!field(4, v)) return false; defSize = static_cast<uint32_t>(v); }
        if (flags & 0x000020) { if (!field(4, v)) return false; defFlags = static_cast<uint32_t>(v); }
      } else if (!std::strcmp(inner, "tfdt") && t) {
        if (b.left() < 8) return false;
        bool v1 = b.p[0] == 1;
        if (v1 && b.left() < 12) return false;
        decodeTime = v1 ? Be64(b.p + 4) : Be32(b.p + 4);
        haveDecodeTime = true;
      } else if (!std::strcmp(inner, "trun") && t) {
        if (b.left() < 8) return false;
        uint8_t version = b.p[0];
        uint32_t flags = Be24(b.p + 1);
        uint32_t count = Be32(b.p + 4);
        size_t at = 8;
        int64_t dataOffset = 0;
        uint32_t firstFlags = defFlags;
        bool haveFirstFlags = false;
        if (flags & 0x000001) {
          if (b.left() < at + 4) return false;
          dataOffset = static_cast<int32_t>(Be32(b.p + at));
          at += 4;
        }
        if (flags & 0x000004) {
          if (b.left() < at + 4) return false;
          firstFlags = Be32(b.p + at);
          haveFirstFlags = true;
          at += 4;
        }
        // Each of the four flags adds one 32-bit field per sample: 0x300 means a duration and a
        // size, so 8 bytes, and 80 bytes left allow at most 10 samples.
        size_t entry = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
        if (entry && count > (b.left() - at) / entry) return false;
        // Without sizes of their own, the samples share one that must be real.
        if (!(flags & 0x200) && (defSize == 0 || count > fileSize / defSize)) return false;
        if (count > kMaxSamples || t->samples.size() + count > kMaxSamples) return false;
        // With a moof at 1000 as base and a data offset of 120, the run starts at 1120. A negative
        // offset works too, through unsigned wraparound.
        uint64_t offset = (flags & 0x000001) ? base + static_cast<uint64_t>(dataOffset) : nextBase;
        uint64_t dts = haveDecodeTime ? decodeTime
                                      : (t->samples.empty() ? 0 : t->samples.back().dts + t->samples.back().duration);
        // The tfdt time applies to the first run only; later runs of the traf continue from the
        // last sample's end.
        haveDecodeTime = false;
        for (uint32_t i = 0; i < count; ++i) {
          Sample smp;
          smp.duration = defDuration;
          smp.size = defSize;
          // Flags are settled from general to specific: the track's default, then the value for
          // the first sample, then the sample's own field below. This lets a run mark just its key
          // frame.
          uint32_t sampleFlags = (i == 0 && haveFirstFlags) ? firstFlags : defFlags;
          if (flags & 0x100) { smp.duration = Be32(b.p + at); at += 4; }
          if (flags & 0x200) { smp.size = Be32(b.p + at); at += 4; }
          if (flags & 0x400) { sampleFlags = Be32(b.p + at); at += 4; }
          if (flags & 0x800) {
            uint32_t raw = Be32(b.p + at);
            smp.ctsOffset = version == 1 ? static_cast<int64_t>(static_cast<int32_t>(raw)) : raw;
            at += 4;
          }
          smp.offset = offset;
          smp.dts = dts;
          // This bit marks a sample that is not a sync sample, hence the negation.
          smp.sync = !(sampleFlags & 0x00010000);
          // A fragment cut short keeps the samples that are in the file.
          if (offset > fileSize || smp.size > fileSize - offset) {
            Log(MP4_LOG_WARNING, "track %u: a fragment runs past the end of the file", t->id);
            return true;
          }
          offset += smp.size;
          dts += smp.duration;
          t->maxSampleSize = std::max(t->maxSampleSize, smp.size);
          if (t->type == MP4_VIDEO_TRACK_TYPE && !smp.sync) t->hasSyncTable = true;
          t->samples.push_back(smp);
        }
        // Only ever raised, so a duration from mdhd that is longer stays.
        t->duration = std::max<uint64_t>(t->duration, dts);
        nextBase = offset;
      }
    }
  }
  return true;
}

// Works in two passes. The first hops over the top-level boxes by their headers, loading the movie
// box and noting where each fragment lies. The second builds the tracks from the movie box, then
// appends the fragments in file order, which needs the tracks and their defaults in place. A bad
// movie box or track fails the open; damage after it only ends the reading early.
bool File::Parse() {
  uint64_t size = io.Size();
  uint64_t pos = 0;
  std::vector<uint8_t> moov;
  // Fragments follow the movie box in a recording that was not finished; their boxes
  // become free space once it is.
  std::vector<std::pair<uint64_t, uint64_t>> fragments;  // offset, size of each "moof"
  while (pos + 8 <= size) {
    uint8_t h[16];
    if (!io.Seek(pos) || !io.ReadExact(h, 8)) break;
    uint64_t boxSize = Be32(h);
    size_t header = 8;
    if (boxSize == 1) {
      if (!io.ReadExact(h + 8, 8)) break;
      boxSize = Be64(h + 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - pos;
    }
    if (boxSize < header || boxSize > size - pos) {
      // The last box of a file cut short: what came before is read.
      Log(MP4_LOG_WARNING, "box at %llu has a bad size %llu", static_cast<unsigned long long>(pos),
          static_cast<unsigned long long>(boxSize));
      break;
    }
    // Only the first moov with a body counts; later ones are skipped like unknown boxes.
    if (!std::memcmp(h + 4, "moov", 4) && moov.empty()) {
      if (boxSize - header > kMaxMoovSize) {
        Log(MP4_LOG_ERROR, "moov box too large");
        return false;
      }
      moov.resize(boxSize - header);
      if (!io.ReadExact(moov.data(), moov.size())) return false;
    } else if (!std::memcmp(h + 4, "moof", 4) && !moov.empty() && header == 8) {
      // A moof ahead of the movie box is ignored. The 8-byte header is required because the
      // loading code below assumes the body starts at offset 8.
      fragments.push_back({pos, boxSize});
    }
    pos += boxSize;
  }
  if (moov.empty()) {
    Log(MP4_LOG_ERROR, "no moov box");
    return false;
  }
  Span s{moov.data(), moov.data() + moov.size()};
  char type[5];
  Span b;
  bool fragmented = false;
  std::vector<const uint8_t*> defaults;  // the "trex" boxes, which may come before the tracks
  while (NextBox(s, type, b)) {
    if (!std::strcmp(type, "mvhd")) {
      if (b.left() >= 24) {
        movieTimeScale = Be32(b.p + (b.p[0] == 1 ? 20 : 12));
        if (movieTimeScale == 0) movieTimeScale = 1000;
      }
      continue;
    }
    if (!std::strcmp(type, "mvex")) {
      fragmented = true;
      Span m = b, trex;
      char inner[5];
      // The stored pointers lead into moov, which must not be resized before the defaults are
      // applied.
      while (NextBox(m, inner, trex))
        if (!std::strcmp(inner, "trex") && trex.left() >= 24) defaults.push_back(trex.p);
      continue;
    }
    if (std::strcmp(type, "trak")) continue;
    Track t;
    if (!ParseTrak(b, t, size, 0)) {
      Log(MP4_LOG_ERROR, "malformed track %zu", tracks.size() + 1);
      return false;
    }
    // Fragments find their track by id alone, so a repeated id would send samples to the wrong
    // one, and FindTrack never returns id 0.
    if (t.id == 0 || FindTrack(t.id)) {
      Log(MP4_LOG_ERROR, "track id %u missing or repeated", t.id);
      return false;
    }
    if (t.timeScale == 0) t.timeScale = 1000;
    tracks.push_back(std::move(t));
  }
  if (!fragmented) return true;
  for (const uint8_t* trex : defaults) {
    if (Track* t = FindTrack(Be32(trex + 4))) {
      t->trexDuration = Be32(trex + 12);
      t->trexSize = Be32(trex + 16);
      t->trexFlags = Be32(trex + 20);
    }
  }
  for (const auto& [at, boxSize] : fragments) {
    // boxSize is at least 8 here, as the first pass checked it against the header, so the
    // subtraction cannot wrap.
    if (boxSize - 8 > kMaxMoovSize) break;
    std::vector<uint8_t> moof(boxSize - 8);
    if (!io.Seek(at + 8) || !io.ReadExact(moof.data(), moof.size())) break;
    if (!ParseFragment(moof.data(), moof.size(), at, size)) {
      Log(MP4_LOG_WARNING, "fragment at %llu is malformed: the samples before it are read",
          static_cast<unsigned long long>(at));
      // The loop stops instead of skipping ahead, because a later fragment without its own decode
      // time would continue from the wrong sample. The file still opens.
      break;
    }
  }
  return true;
}

}  // namespace mp4
