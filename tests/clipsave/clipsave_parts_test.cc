// The inner parts of the media library, on bytes in memory: AMF0 values, the H.264
// and AAC helpers, the SPS size parser, FlvTag, and the logger.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "clipsave/Amf0.h"
#include "clipsave/Bitstream.h"
#include "clipsave/ClipSaver.h"
#include "clipsave/FlvTag.h"
#include "clipsave/Logger.h"
#include "clipsave/SpsParser.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

// Writes a value into a buffer 16 bytes larger than its Size(), so that a Write that disagrees
// with Size() by a little shows up as a failed check rather than an overrun. The result is cut to
// where the cursor stopped.
Bytes Serialise(Flash::AS_Value& v) {
  Bytes out(static_cast<size_t>(v.Size()) + 16);
  Flash::Cursor c{out.data(), out.data() + out.size()};
  int n = v.Write(c);
  EXPECT_EQ(n, v.Size());
  out.resize(static_cast<size_t>(c.pos - out.data()));
  return out;
}

// The cursor only points into b, so b must outlive it and must not be resized while it is in use.
Flash::Cursor Over(Bytes& b) { return Flash::Cursor{b.data(), b.data() + b.size()}; }

// Writes H.264 bit fields, for building parameter sets in tests.
struct BitWriter {
  Bytes bytes;
  int bit = 0;
  // Bits fill each byte from the top down; a fresh zero byte is added at every eighth bit, so a
  // last partial byte is padded with zeros.
  void Bit(unsigned b) {
    if (bit % 8 == 0) bytes.push_back(0);
    if (b) bytes.back() |= static_cast<uint8_t>(0x80 >> (bit % 8));
    ++bit;
  }
  void Bits(unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For
  // v = 4, x is 101 and len is 2, which gives 00101.
  void Ue(unsigned v) {
    unsigned x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    Bits(x, len + 1);
  }
  // Signed values map to unsigned codes in the order 0, 1, -1, 2, -2, so 1 becomes 1, -1 becomes 2
  // and -3 becomes 6.
  void Se(int v) { Ue(v > 0 ? static_cast<unsigned>(2 * v - 1) : static_cast<unsigned>(-2 * v)); }
};

}  // namespace

TEST(Amf0, WritesTheDocumentedBytes) {
  Flash::AS_Double one(1.0);
  // The number marker 0x00, then the IEEE double in big-endian order.
  EXPECT_EQ(Serialise(one), (Bytes{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));

  Flash::AS_ECMA_Array array;
  array.Set("a", new Flash::AS_UInt8(1));
  // 1 marker, 4 for the count, 3 for the key with its length, 2 for the value and 3 for the end
  // marker make 13. The UInt8 value goes out under the boolean marker 0x01.
  EXPECT_EQ(array.Size(), 13);
  EXPECT_EQ(Serialise(array), (Bytes{0x08, 0, 0, 0, 1, 0, 1, 0x61, 0x01, 0x01, 0, 0, 9}));

  Flash::AS_Strict_Array strict;
  strict.Append(new Flash::AS_Double(1));
  strict.Append(new Flash::AS_Double(2));
  strict.Append(nullptr);  // ignored
  // 1 marker, 4 for the count and two numbers of 9 bytes each make 23; the null adds nothing, and
  // a strict array has no end marker.
  EXPECT_EQ(strict.Size(), 23);
  Bytes s = Serialise(strict);
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ(s[5], 0x00);  // the first element starts with its marker: no key
}

TEST(Amf0, SetKeepsPlaceAndAppendsNewKeys) {
  Flash::AS_ECMA_Array a;
  a.Set("x", new Flash::AS_Double(1));
  a.Set("y", new Flash::AS_Double(2));
  // Setting an existing key replaces its value where it stands, so x stays first and the array
  // grows only to three members.
  a.Set("x", new Flash::AS_Double(3));
  a.Set("z", new Flash::AS_Double(4));
  ASSERT_EQ(a.members.size(), 3u);
  EXPECT_EQ(a.members[0]->name, "x");
  EXPECT_EQ(a.members[0]->ToNumber(), 3);
  EXPECT_EQ(a.members[2]->name, "z");
  EXPECT_EQ(a.Find("q"), nullptr);
}

TEST(Amf0, ReadsContainersAndRoundTrips) {
  // An object whose data ends right after its first entry's end marker.
  Bytes object{0x03, 0, 1, 'k', 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  Flash::AS_Object o;
  Flash::Cursor c = Over(object);
  ASSERT_EQ(o.Read(c), 0);
  // The end marker 00 00 09 must be consumed too, or a value following the object would be read
  // from the wrong place.
  EXPECT_EQ(c.pos, c.end);
  ASSERT_EQ(o.members.size(), 1u);
  EXPECT_EQ(o.Find("k")->ToNumber(), 2.0);

  // A count with its top bit set yields no entries.
  Bytes topBit{0x08, 0x80, 0, 0, 1, 0, 1, 'a', 0x01, 0x01, 0, 0, 9};
  Flash::AS_ECMA_Array a;
  c = Over(topBit);
  // The count here is 0x80000001, negative as a signed number. Read still reports success, so
  // callers see an empty array and not an error.
  EXPECT_EQ(a.Read(c), 0);
  EXPECT_TRUE(a.members.empty());

  // A metadata-like array round-trips byte for byte.
  Flash::AS_ECMA_Array meta;
  meta.Set("duration", new Flash::AS_Double(12.5));
  meta.Set("name", new Flash::AS_String("clip"));
  // An object holding a strict array inside the outer array covers all three container kinds at
  // once, in the shape a keyframe index has.
  auto* kf = new Flash::AS_Object();
  auto* times = new Flash::AS_Strict_Array();
  times->Append(new Flash::AS_Double(0));
  kf->Set("times", times);
  meta.Set("keyframes", kf);
  Bytes bytes = Serialise(meta);
  Flash::AS_ECMA_Array back;
  c = Over(bytes);
  ASSERT_EQ(back.Read(c), 0);
  // Comparing the serialised bytes checks names, types, order and values in one step.
  EXPECT_EQ(Serialise(back), bytes);
  EXPECT_EQ(back.Find("name")->ToString(), "clip");
}

TEST(Amf0, HostileDataFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"string longer than data", {0x02, 0x00, 0x10, 'a'}},
      {"long string longer than data", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"truncated number", {0x00, 0x3F, 0xF0}},
      {"object without end", {0x03, 0, 1, 'k', 0x01}},
      {"undefined marker inside object", {0x03, 0, 1, 'k', 0x06, 0, 0, 9}},
      {"strict array claiming 2^31 elements", {0x0A, 0x7F, 0xFF, 0xFF, 0xFF, 0x06}},
      {"ecma array claiming many entries", {0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0, 1, 'a'}},
  };
  for (auto& cs : cases) {
    Flash::AS_Value* v = nullptr;
    Flash::AS_Double factory;
    // Create picks the class from the marker byte. The cursor below starts at that same byte,
    // because Read expects the marker to be there.
    factory.Create(cs.data[0], &v);
    ASSERT_NE(v, nullptr) << cs.what;
    std::unique_ptr<Flash::AS_Value> owned(v);
    Flash::Cursor c = Over(cs.data);
    v->Read(c);  // may fail or yield a partial value; must stay inside the data
    EXPECT_LE(c.pos, c.end) << cs.what;
  }
  // Deeply nested objects stop at a bounded depth instead of exhausting the stack.
  Bytes deep;
  // Every group of four bytes opens an object whose entry "k" has the next object as its value,
  // which gives 100000 levels and no end marker. One recursive call per level without a limit
  // could use up the stack.
  for (int i = 0; i < 100000; ++i) {
    deep.insert(deep.end(), {0x03, 0, 1, 'k'});
  }
  Flash::AS_Object o;
  Flash::Cursor c = Over(deep);
  EXPECT_LT(o.Read(c), 0);
  Flash::AS_Value* none = nullptr;
  // Marker 6 succeeds without producing a value, so a caller has to check the pointer as well as
  // the return code.
  EXPECT_EQ(o.Create(6, &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(o.Create(9, nullptr), -1);
}

TEST(Bitstream, ConvertsAnnexBAndFindsParameterSets) {
  // One unit follows a 4-byte start code and one a 3-byte code. Each becomes a 4-byte big-endian
  // length and the unit, so the second grows by a byte and 11 bytes become 12.
  Bytes in{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB};
  Bytes out(MaxLengthPrefixedSize(static_cast<unsigned>(in.size())));
  unsigned n = 0;
  ByteString sps, pps;
  // Starts as true so that the check below proves the call clears it when there is no IDR unit.
  bool idr = true;
  SplitAccessUnit(in.data(), static_cast<int>(in.size()), out.data(), &n, &sps, &pps, &idr);
  out.resize(n);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB}));
  EXPECT_EQ(sps, (ByteString{0x67, 0xAA}));
  EXPECT_EQ(pps, (ByteString{0x68, 0xBB}));
  EXPECT_FALSE(idr);

  // The low five bits of a unit's first byte give its type: 0x65 is 5 (IDR), 0x67 is 7 (SPS) and
  // 0x68 is 8 (PPS).
  Bytes idrOnly{0, 0, 1, 0x65, 1, 2, 3};
  out.assign(MaxLengthPrefixedSize(7), 0);
  SplitAccessUnit(idrOnly.data(), 7, out.data(), &n, &sps, &pps, &idr);
  EXPECT_TRUE(idr);
  // The parameter sets found by the earlier call survive an access unit that has none; they are
  // not cleared.
  EXPECT_EQ(sps, (ByteString{0x67, 0xAA}));

  Bytes none{1, 2, 3, 4, 5};
  // Input without a start code counts as success with no output, so callers must look at the
  // length as well.
  EXPECT_TRUE(AnnexBToLengthPrefixed(none.data(), 5, out.data(), &n));
  EXPECT_EQ(n, 0u);

  // A zero before a 3-byte start code belongs to the start code: only one zero is dropped.
  Bytes trailing{0, 0, 1, 0x41, 0x10, 0, 0, 0, 1, 0x41, 0x20};
  out.assign(MaxLengthPrefixedSize(11), 0);
  AnnexBToLengthPrefixed(trailing.data(), 11, out.data(), &n);
  out.resize(n);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 2, 0x41, 0x10, 0, 0, 0, 2, 0x41, 0x20}));

  // Many 3-byte start codes fit the documented bound.
  Bytes many;
  // Every 4-byte group grows to 5 bytes, so 800 bytes of input need 1000 of output. Sizing the
  // output buffer by the input length would be too small.
  for (int i = 0; i < 200; ++i) many.insert(many.end(), {0, 0, 1, 0x41});
  out.assign(MaxLengthPrefixedSize(static_cast<unsigned>(many.size())), 0);
  AnnexBToLengthPrefixed(many.data(), static_cast<unsigned>(many.size()), out.data(), &n);
  EXPECT_EQ(n, 200u * 5);
  EXPECT_LE(n, out.size());
}

TEST(Bitstream, FindStartCodeMatchesAByteScan) {
  Bytes data(300, 0x55);
  // The positions cover the start, odd and even offsets, and 296. With 300 bytes, a code at 296
  // ends at 298 and leaves one byte after it, so 296 is the last place where a code can be found.
  for (size_t at : {0u, 1u, 7u, 64u, 150u, 296u}) {
    Bytes d = data;
    d[at] = 0;
    d[at + 1] = 0;
    d[at + 2] = 1;
    const uint8_t* end = d.data() + d.size();
    const uint8_t* found = FindStartCode(d.data(), end);
    EXPECT_EQ(found - d.data(), static_cast<long>(at)) << at;
  }
  Bytes tail{0x55, 0, 0, 1};  // no byte after the code
  // The end pointer is the "not found" result.
  EXPECT_EQ(FindStartCode(tail.data(), tail.data() + 4), tail.data() + 4);
}

TEST(Bitstream, AacHeaders) {
  struct {
    int rate, channels;
    // The two bytes pack 5 bits of object type, 4 of rate index and 4 of channels. Type 2, index 8
    // and 1 channel give 00010 1000 0001 000, or 14 08. The rate 50000 has no index of its own and
    // gets index 7, which stands for 22050 Hz.
    uint8_t b0, b1;
  } configs[] = {{16000, 1, 0x14, 0x08}, {44100, 2, 0x12, 0x10}, {50000, 1, 0x13, 0x88}};
  for (auto& c : configs) {
    uint8_t out[2];
    EXPECT_EQ(MakeAudioSpecificConfig(out, c.rate, c.channels, 2), 2);
    EXPECT_EQ(out[0], c.b0) << c.rate;
    EXPECT_EQ(out[1], c.b1) << c.rate;
  }
  int rate = 0, channels = 0;
  unsigned type = 0;
  uint8_t cfg[2] = {0x12, 0x10};
  ParseAudioSpecificConfig(cfg, &rate, &channels, &type);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(type, 2u);

  uint8_t adts[7];
  MakeAdtsHeader(adts, 100, 16000, 1, 2);
  // The header's frame length counts the header itself: 100 + 7 = 107, stored across bytes 3 to 5
  // as 0x0D << 3 | 3. In 0x60 the profile field is the object type minus one, followed by rate
  // index 8.
  EXPECT_EQ(Bytes(adts, adts + 7), (Bytes{0xFF, 0xF1, 0x60, 0x40, 0x0D, 0x7F, 0xFC}));
  unsigned r = 0, ch = 0, t = 0;
  EXPECT_TRUE(ParseAdtsHeader(adts, &r, &ch, &t));
  EXPECT_EQ(r, 16000u);
  EXPECT_EQ(ch, 1u);
  EXPECT_EQ(t, 2u);
  // 0xF9 sets the MPEG-2 bit. 0xF0 clears the "no CRC" bit, which means a checksum would follow
  // the 7 header bytes. The parser refuses both forms.
  uint8_t mpeg2[7] = {0xFF, 0xF9, 0x60, 0x40, 0x0D, 0x7F, 0xFC};
  uint8_t crc[7] = {0xFF, 0xF0, 0x60, 0x40, 0x0D, 0x7F, 0xFC};
  EXPECT_FALSE(ParseAdtsHeader(mpeg2, &r, &ch, &t));
  EXPECT_FALSE(ParseAdtsHeader(crc, &r, &ch, &t));
}

TEST(SpsParser, PictureSizes) {
  // Complete parameter sets, including the 00 00 03 sequences in which the 03 is an escape byte
  // and not part of the fields.
  const Bytes baseline720{0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x00, 0x00,
                          0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x83, 0x24, 0x80};
  const Bytes high1080{0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0xC0, 0x44, 0x00,
                       0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x60, 0xC6, 0x58};
  int w = 0, h = 0;
  ASSERT_TRUE(ParseSpsSize(baseline720.data(), static_cast<unsigned>(baseline720.size()), &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  ASSERT_TRUE(ParseSpsSize(high1080.data(), static_cast<unsigned>(high1080.size()), &w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);  // coded as 1088 rows, 8 cropped

  // Built SPSs: High profile with scaling lists, and picture order count type 1.
  auto build = [](int profile, bool scaling, unsigned pocType, unsigned cropRight = 0, unsigned cropBottom = 0,
                  bool field = false) {
    // The fixed start of an SPS: unit header, profile, constraint flags and level, then the set's
    // id. The fields are not labelled in the stream, so the order of the calls below is the
    // format.
    BitWriter b;
    b.Bits(0x67, 8);
    b.Bits(static_cast<unsigned>(profile), 8);
    b.Bits(0, 8);
    b.Bits(30, 8);
    b.Ue(0);
    // Only the High profile branch carries the chroma format (1 is 4:2:0), the two bit depths, the
    // transform bypass flag and the scaling matrix flag. A parser that missed this branch would
    // misread all that follows.
    if (profile == 100) {
      b.Ue(1);
      b.Ue(0);
      b.Ue(0);
      b.Bit(0);
      b.Bit(scaling);
      if (scaling)
        for (int i = 0; i < 8; ++i) {
          b.Bit(1);
          // The first six lists are for 4x4 blocks and the last two for 8x8 blocks.
          int size = i < 6 ? 16 : 64;
          for (int j = 0; j < size; ++j) b.Se(j == 3 ? -8 : 1);  // ends early when the scale reaches 0
        }
    }
    b.Ue(0);
    b.Ue(pocType);
    if (pocType == 0) b.Ue(2);
    // Type 1 has a flag, two signed offsets and a count, and then that many signed offsets, so the
    // 3 must match the three Se calls after it. Type 2 adds no fields.
    if (pocType == 1) {
      b.Bit(0);
      b.Se(-3);
      b.Se(2);
      b.Ue(3);
      b.Se(1);
      b.Se(-1);
      b.Se(5);
    }
    b.Ue(4);
    b.Bit(0);
    // The width is stored as macroblocks minus one: (39 + 1) * 16 = 640.
    b.Ue(39);                  // 640 wide
    // For field coding each counted row stands for two macroblock rows: (14 + 1) * 2 * 16 = 480.
    b.Ue(field ? 14u : 29u);   // 480 high: 30 macroblock rows, or 15 pairs of field rows
    b.Bit(!field);             // frame_mbs_only_flag
    if (field) b.Bit(0);       // mb_adaptive_frame_field_flag
    b.Bit(1);                  // direct_8x8_inference_flag
    b.Bit(cropRight || cropBottom);
    if (cropRight || cropBottom) {
      // The offsets come in the order left, right, top, bottom. With 4:2:0 frames one unit is 2
      // pixels, so 1 and 1 turn 640x480 into 638x478. With field coding a vertical unit is 4 rows,
      // so a bottom crop of 2 removes 8 and leaves 472.
      b.Ue(0);
      b.Ue(cropRight);
      b.Ue(0);
      b.Ue(cropBottom);
    }
    b.Bits(0xFF, 8);
    return b.bytes;
  };
  struct {
    const char* what;
    Bytes sps;
    int width, height;
  } cases[] = {{"baseline", build(66, false, 0), 640, 480},
               {"high without scaling", build(100, false, 0), 640, 480},
               {"high with scaling lists", build(100, true, 0), 640, 480},
               {"poc type 1", build(66, false, 1), 640, 480},
               {"poc type 2", build(66, false, 2), 640, 480},
               {"cropped to 638x478", build(66, false, 0, 1, 1), 638, 478},
               {"high cropped to 638x478", build(100, true, 0, 1, 1), 638, 478},
               {"field coded", build(66, false, 0, 0, 0, true), 640, 480},
               {"field coded and cropped", build(66, false, 0, 0, 2, true), 640, 472}};
  for (auto& c : cases) {
    // Cleared for each case, so that a size left by the previous one cannot pass.
    w = h = 0;
    ASSERT_TRUE(ParseSpsSize(c.sps.data(), static_cast<unsigned>(c.sps.size()), &w, &h)) << c.what;
    EXPECT_EQ(w, c.width) << c.what;
    EXPECT_EQ(h, c.height) << c.what;
  }
  // A PPS is refused and the outputs stay untouched; a cut SPS reports nothing.
  const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  // 7 is a marker value that would show any write to the outputs on failure.
  w = h = 7;
  EXPECT_FALSE(ParseSpsSize(pps.data(), 4, &w, &h));
  EXPECT_EQ(w, 7);
  // Six bytes end in the middle of the width field, before any height is known.
  EXPECT_FALSE(ParseSpsSize(baseline720.data(), 6, &w, &h));
  EXPECT_EQ(h, 7);
}

TEST(FlvTag, PrefixFieldsAndPayload) {
  // The prefix takes 15 bytes: previous tag size (4), type (1), data size (3), time (3 + 1) and
  // stream id (3). The body follows it in the same buffer.
  FlvTag t(20, 4);
  t.SetType(8);
  t.SetDataSize(20);
  // FLV stores the low 24 bits of the time first and the top byte after them. 0x01000005 therefore
  // puts 00 00 05 in bytes 8 to 10 and 01 in byte 11.
  t.SetTimeStamp((1u << 24) + 5);
  EXPECT_EQ(t.buffer[8], 0);
  EXPECT_EQ(t.buffer[10], 5);
  EXPECT_EQ(t.buffer[11], 1);
  EXPECT_EQ(t.GetTimeStamp(), (1u << 24) + 5);
  t.filled = 20;
  int length = 0;
  EXPECT_EQ(t.GetPayLoad(10, length), t.buffer + 10);
  // Offsets count from the start of the prefix: 15 + 20 filled bytes - 10 = 25. Offset 35 is the
  // end itself and already gives null.
  EXPECT_EQ(length, 25);
  EXPECT_EQ(t.GetPayLoad(35, length), nullptr);
  EXPECT_EQ(t.GetPayLoad(-1, length), nullptr);

  // A tag made without a size has no body room until AllocData grows it to the data size in its
  // header.
  FlvTag grow;
  grow.SetDataSize(300);
  cliptest::LogCapture log;
  EXPECT_TRUE(grow.AllocData(0));
  EXPECT_EQ(grow.capacity, 300);
  EXPECT_TRUE(log.Contains("AllocData reset size 0->300"));
  FlvTag copy(t);
  EXPECT_EQ(copy.GetTimeStamp(), t.GetTimeStamp());
  EXPECT_EQ(copy.capacity, 20);
}

TEST(FlvTag, ASizeFieldBeyondTheDataCostsNoLargeAllocation) {
  std::string dir = cliptest::MakeTempDir("flvtag");
  std::string path = dir + "/huge.bin";
  // A tag header claiming a 16 MiB body, followed by 100 bytes.
  Bytes b(15 + 100, 0x5A);
  const uint8_t prefix[15] = {0, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b.data(), prefix, sizeof prefix);
  cliptest::WriteFile(path, b);
  FLVIO io;
  ASSERT_TRUE(io.Open(path.c_str(), FLVIO::ModeUpdate));
  FlvTag tag;
  // The body size from the header must be compared with what the file still holds before memory is
  // reserved; the capacity of 0 shows that nothing was allocated.
  EXPECT_FALSE(tag.Read(io));
  EXPECT_EQ(tag.capacity, 0);
  io.Seek(0, SEEK_SET);
  // The same check through the separate steps: the header alone is complete and reads well, and
  // the refusal comes from ReadBody.
  ASSERT_TRUE(tag.ReadHdr(io, 0));
  EXPECT_FALSE(tag.ReadBody(io, 1));
  EXPECT_EQ(tag.capacity, 0);
  // A body that is all there still grows the tag, however large.
  Bytes whole(15 + 200000 + 4, 0x11);
  std::memcpy(whole.data(), prefix, sizeof prefix);
  // 0x030D40 is 200000. The same tag object is used again, so the earlier failures must not have
  // spoiled it.
  whole[5] = 0x03;
  whole[6] = 0x0D;
  whole[7] = 0x40;  // 200000 bytes
  cliptest::WriteFile(path, whole);
  FLVIO io2;
  ASSERT_TRUE(io2.Open(path.c_str(), FLVIO::ModeUpdate));
  ASSERT_TRUE(tag.Read(io2));
  EXPECT_EQ(tag.filled, 200000);
  cliptest::FinishDir(dir);
}

TEST(FlvTag, FileLayerReadsWritesAndWalksBack) {
  std::string dir = cliptest::MakeTempDir("flvtag");
  std::string path = dir + "/tags.bin";
  {
    // The inner scope closes the file before it is read back by path.
    FLVIO io;
    ASSERT_TRUE(io.Open(path.c_str(), FLVIO::ModeCreate));
    const uint8_t head[9] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9};
    io.Write(head, 9);
    FlvTag t(5, 0);
    t.SetType(9);
    t.SetDataSize(5);
    std::memset(t.GetData(), 0x17, 5);
    ASSERT_TRUE(t.WriteHdr(io));  // the leading previous-tag-size 0 and the header
    io.Write(t.GetData(), 5);
    // The trailer is the size of the tag before it, header included: 11 + 5 = 16. It also serves
    // as the leading field of the next tag's 15-byte prefix, which is why the next tag can be
    // written without one.
    const uint8_t trailer[4] = {0, 0, 0, 16};
    io.Write(trailer, 4);
    FlvTag empty(0, 0);
    empty.SetType(8);
    empty.SetPrevTagSize(16);
    ASSERT_TRUE(empty.Write2(io));  // 11 header bytes and the trailing size
  }
  cliptest::Bytes bytes = cliptest::ReadFile(path);
  // File header, first prefix, body, trailer, second tag's header and its trailing size, 48 bytes
  // in all.
  ASSERT_EQ(bytes.size(), 9u + 15 + 5 + 4 + 11 + 4);
  EXPECT_EQ(bytes[29 + 3], 16);  // Write2 of a 5-byte tag ends with 00 00 00 10

  FLVIO io;
  ASSERT_TRUE(io.Open(path.c_str(), FLVIO::ModeAppend));
  EXPECT_EQ(io.Pos(), static_cast<int64_t>(bytes.size()));
  // Append mode starts at the end, so the walk has to go back to the first tag, just after the
  // file header.
  io.Seek(9, SEEK_SET);
  FlvTag t;
  ASSERT_TRUE(t.Read(io));
  EXPECT_EQ(t.GetDataSize(), 5);
  // TagPos gives the start of the tag's prefix although the file position has already moved past
  // the body.
  EXPECT_EQ(t.TagPos(io), 9u);
  FlvTag second;
  ASSERT_TRUE(second.Read(io));  // data size 0: 15 bytes and no body
  EXPECT_EQ(second.GetDataSize(), 0);
  // Prev steps back by the previous tag size and loads that tag into the same object, so second
  // now holds the first tag. Its own previous size is 0, which ends the next step.
  ASSERT_TRUE(second.Prev(io));
  EXPECT_EQ(second.GetType(), 9);
  cliptest::LogCapture log;
  EXPECT_FALSE(second.Prev(io));
  EXPECT_TRUE(log.Contains("reach begin of file"));
  std::string missing = dir + "/new.flv";
  FLVIO created;
  // Append mode creates a file that is not there yet, but not a missing folder.
  EXPECT_TRUE(created.Open(missing.c_str(), FLVIO::ModeAppend));
  EXPECT_EQ(created.Pos(), 0);
  FLVIO bad;
  EXPECT_FALSE(bad.Open((dir + "/no/such/dir.flv").c_str(), FLVIO::ModeUpdate));
  cliptest::FinishDir(dir);
}

TEST(Logger, LinesHexAndLimits) {
  cliptest::LogCapture log;
  LogLine("Flv", "hello %d", 42);
  EXPECT_TRUE(log.Contains("(Flv:0): hello 42\n"));
  std::string big(5000, 'x');
  LogLine("Flv", "%s", big.c_str());
  EXPECT_FALSE(log.Contains("xxxxxxxxxx"));  // dropped whole, not cut
  // There is nothing to compare here; a null tag must simply do no harm.
  LogLine(nullptr, "ignored");
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  LogHex("Flv", bytes, 20, "title%d", 1);
  // Rows hold 16 bytes in upper-case hex, so 20 bytes make one full row and one of four. The title
  // is formatted like a log line.
  EXPECT_TRUE(log.Contains("title1\n 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n 10 11 12 13\n"));
}

namespace {

// A viewer socket bound in `dir`, owned by `owner`, as a listening log viewer has it.
struct ViewerSocket {
  int fd = -1;
  explicit ViewerSocket(const std::string& dir, uid_t owner) {
    // A datagram socket keeps message boundaries, so each log line arrives as one receive.
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/Drenic_LogView", dir.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << addr.sun_path;
    // The owner is changed after bind, because bind is what creates the socket file. Giving it to
    // another user needs root.
    EXPECT_EQ(chown(addr.sun_path, owner, owner), 0);
  }
  ~ViewerSocket() { close(fd); }
  // Empties the queue and returns the count, so a second call counts only newer lines. It does not
  // wait, so the sender must have finished first.
  int Received() {
    int lines = 0;
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++lines;
    return lines;
  }
};

}  // namespace

// Lines reach only a viewer socket of this user in a folder of this user. Each case
// logs from a fresh run of this program (the viewer's lookup is kept for ten seconds),
// which finds the folder as the library finds it, in its environment.
TEST(Logger, LinesReachOnlyAViewerOfThisUser) {
  // The fresh run lands here: the same test, chosen by the filter below, logs three lines and
  // returns before it could start further runs.
  if (std::getenv("CLIPSAVE_TEST_LOG_THREE_LINES")) {
    cliptest::LogCapture quiet;
    for (int i = 0; i < 3; ++i) LogLine("Flv", "line %d", i);
    return;
  }
  if (getuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // readlink adds no terminator, so the buffer starts zeroed and its last byte is kept out of
  // reach.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const uid_t other = 65534;
  struct Case {
    const char* name;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t socket_owner;
    // Each refused case changes only one owner. The other user's folder has mode 0777, so that its
    // owner and not a lack of access is the reason for the refusal.
    int lines;
  } cases[] = {
      {"ours", getuid(), 0700, getuid(), 3},
      {"socket of another user", getuid(), 0700, other, 0},
      {"folder of another user", other, 0777, getuid(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = cliptest::MakeTempDir("viewer");
    ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
    // The socket is bound while the folder still belongs to this user; the folder changes hands
    // afterwards. The viewer must stay open until its lines have been counted.
    ViewerSocket viewer(dir, c.socket_owner);
    ASSERT_EQ(chown(dir.c_str(), c.folder_owner, c.folder_owner), 0);
    EXPECT_EQ(cliptest::Run("XDG_RUNTIME_DIR='" + dir + "' CLIPSAVE_TEST_LOG_THREE_LINES=1 '" + self +
                            "' --gtest_filter=Logger.LinesReachOnlyAViewerOfThisUser >/dev/null 2>&1"),
              0);
    EXPECT_EQ(viewer.Received(), c.lines);
    // Takes the folder back before the clean-up.
    ASSERT_EQ(chown(dir.c_str(), getuid(), getgid()), 0);
    cliptest::FinishDir(dir);
  }
}

namespace {

// The metadata tag a writer left at offset 13 of its file, as AMF0 values.
struct FileMeta {
  std::string name;
  Flash::AS_ECMA_Array array;
  std::vector<std::string> keys;
};

bool ReadFileMeta(const std::string& path, FileMeta& m) {
  Bytes b = cliptest::ReadFile(path);
  // The tag starts at 13 and has 11 header bytes, so its body starts at 24. Type 18 is script data
  // and bytes 14 to 16 hold the body size. The size is checked against the file before a cursor is
  // laid over the body.
  if (b.size() < 24 || b[13] != 18) return false;
  size_t size = static_cast<size_t>(b[14]) << 16 | b[15] << 8 | b[16];
  if (24 + size > b.size()) return false;
  Flash::Cursor c{b.data() + 24, b.data() + 24 + size};
  Flash::AS_String name;
  // The body is a name followed by an array, so the two reads share one cursor and must run in
  // this order.
  if (name.Read(c) != 0 || m.array.Read(c) != 0) return false;
  m.name = name.ToString();
  for (auto* v : m.array.members) m.keys.push_back(v->name);
  return true;
}

double Number(FileMeta& m, const char* key) {
  auto* v = m.array.Find(key);
  // A missing entry gives a value that no check expects, so it cannot be taken for a real 0 or -1.
  return v ? v->ToNumber() : -12345;
}

bool Boolean(FileMeta& m, const char* key) {
  auto* v = m.array.Find(key);
  // A missing entry and a false one look the same here; the audio case tells them apart by
  // comparing the whole list of keys.
  return v && v->ToBool();
}

}  // namespace

TEST(FlvMetadata, CarriesTheDocumentedEntriesInOrder) {
  std::string dir = cliptest::MakeTempDir("meta");
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01};
  const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  // Joins units into one Annex B frame, with a 4-byte start code before each.
  auto unit = [](std::initializer_list<Bytes> nals) {
    Bytes f;
    for (auto& n : nals) {
      f.insert(f.end(), {0, 0, 0, 1});
      f.insert(f.end(), n.begin(), n.end());
    }
    return f;
  };
  Bytes aac(20, 0x21);

  // Audio only, without the index: no video, "hasKeyframes" false.
  std::string audioPath = dir + "/audio.flv";
  {
    ClipSaver w(false);
    w.SetAudio(10, 16000, 1, 2);
    ASSERT_TRUE(w.Open(audioPath.c_str()));
    // One AAC frame of 1024 samples lasts 64 ms at 16000 Hz. The times run from 1000 to 2280, and
    // the duration counts from the first frame: 1.28 seconds.
    for (unsigned t = 1000; t <= 2280; t += 64) w.WriteAudio(aac.data(), static_cast<int>(aac.size()), t);
    ASSERT_TRUE(w.Close());
  }
  FileMeta a;
  ASSERT_TRUE(ReadFileMeta(audioPath, a));
  EXPECT_EQ(a.name, "onMetaData");
  EXPECT_EQ(a.keys, (std::vector<std::string>{"duration", "hasVideo", "width", "height", "framerate", "videocodecid",
                                              "videodatarate", "hasAudio", "audiocodecid", "audiosamplerate",
                                              "audiosamplesize", "stereo", "hasKeyframes"}));
  EXPECT_DOUBLE_EQ(Number(a, "duration"), 1.28);
  EXPECT_FALSE(Boolean(a, "hasVideo"));
  EXPECT_EQ(Number(a, "width"), 0);
  EXPECT_EQ(Number(a, "height"), 0);
  // Without video the codec entry is still written, with -1 as its value.
  EXPECT_EQ(Number(a, "videocodecid"), -1);
  EXPECT_EQ(Number(a, "videodatarate"), 0);
  EXPECT_TRUE(Boolean(a, "hasAudio"));
  EXPECT_EQ(Number(a, "audiocodecid"), 10);
  EXPECT_EQ(Number(a, "audiosamplerate"), 16000);
  EXPECT_EQ(Number(a, "audiosamplesize"), 16);
  EXPECT_FALSE(Boolean(a, "stereo"));
  EXPECT_FALSE(Boolean(a, "hasKeyframes"));
  // Byte 4 of the file header holds the stream flags: 0x04 for audio and 0x01 for video, so the
  // file with both has 0x05.
  EXPECT_EQ(cliptest::ReadFile(audioPath)[4], 0x04);

  // Video and stereo audio with the index: "keyframes" in place of "hasKeyframes". The
  // writer is deleted through its interface without Close: the destructor closes.
  std::string avPath = dir + "/av.flv";
  int64_t videoBytes = 0;
  {
    IAvWriter* w = new ClipSaver(true);
    w->SetAudio(10, 44100, 2, 2);
    w->SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(w->Open(avPath.c_str()));
    for (unsigned i = 0; i < 50; ++i) {
      // Every 25th frame carries the parameter sets and an IDR unit. At 40 ms a frame these are
      // frames 0 and 25, one second apart, which gives the two index times checked at the end.
      Bytes f = i % 25 == 0 ? unit({sps, pps, Bytes{0x65, 0x88, 0x84, static_cast<uint8_t>(i)}})
                            : unit({Bytes{0x41, 0x9A, static_cast<uint8_t>(i)}});
      videoBytes += static_cast<int64_t>(f.size());
      w->WriteVideo(f.data(), static_cast<int>(f.size()), 1000 + i * 40, false, 0);
      w->WriteAudio(aac.data(), static_cast<int>(aac.size()), 1000 + i * 40 + 20);
    }
    delete w;
  }
  FileMeta v;
  ASSERT_TRUE(ReadFileMeta(avPath, v));
  ASSERT_GE(v.keys.size(), 2u);
  EXPECT_EQ(v.keys[v.keys.size() - 2], "keyframes");
  // The rest of the room kept for the index: an entry of nulls that readers pass over,
  // filling the tag to the byte.
  EXPECT_EQ(v.keys.back(), "reserved");
  Flash::AS_Value* reserved = v.array.Find("reserved")->Value();
  ASSERT_NE(reserved, nullptr);
  EXPECT_EQ(reserved->type, 10);
  EXPECT_GT(reserved->members.size(), 30000u);
  // A member may hold its value inside a named entry or be the value itself, so both shapes are
  // accepted; type 5 is null.
  for (auto* m : reserved->members) ASSERT_EQ(m->Value() ? m->Value()->type : m->type, 5);
  EXPECT_EQ(v.array.Find("hasKeyframes"), nullptr);
  // The last audio frame is the latest one: 49 * 40 + 20 = 1980 ms after the first video frame, so
  // the duration is 1.98 seconds.
  const unsigned last = 49 * 40 + 20;
  EXPECT_DOUBLE_EQ(Number(v, "duration"), last / 1000.0);
  EXPECT_TRUE(Boolean(v, "hasVideo"));
  // The size is the one given to SetVideo. The SPS in the frames starts with the same bytes as the
  // 1280x720 set used for the parser above, and does not override it.
  EXPECT_EQ(Number(v, "width"), 320);
  EXPECT_EQ(Number(v, "height"), 240);
  EXPECT_EQ(Number(v, "framerate"), 25);
  EXPECT_EQ(Number(v, "videocodecid"), 7);
  // Two key frames of 30 bytes and 48 others of 7 make 396 bytes; over 1980 ms that is 1600 bits
  // per second. Start codes count, since each gives way to a length field of the same 4 bytes.
  EXPECT_NEAR(Number(v, "videodatarate"), videoBytes * 8.0 * 1000 / last, 1.0);
  EXPECT_EQ(Number(v, "audiosamplerate"), 44100);
  EXPECT_TRUE(Boolean(v, "stereo"));
  Flash::AS_Value* kf = v.array.Find("keyframes")->Value();
  ASSERT_NE(kf->Find("filepositions"), nullptr);
  ASSERT_NE(kf->Find("times"), nullptr);
  Flash::AS_Value* times = kf->Find("times")->Value();
  ASSERT_EQ(times->members.size(), 2u);
  EXPECT_EQ(times->members[0]->ToNumber(), 0);
  EXPECT_EQ(times->members[1]->ToNumber(), 1);
  EXPECT_EQ(cliptest::ReadFile(avPath)[4], 0x05);
  cliptest::FinishDir(dir);
}
