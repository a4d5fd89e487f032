// Truncated, corrupt and hostile FLV, AMF0 and MP4 input: a logged reason and a
// failure result, or reading that ends early; never a crash or a hang.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "clipsave/ClipSaver.h"
#include "clipsave/Mp4Reader.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

std::string Corpus(const std::string& name) { return std::string(TOVEL_SOURCE_DIR) + "/tests/clipsave/corpus/" + name; }

// Writes v big-endian, the byte order of FLV and MP4 fields. It does not check bounds, so callers
// must keep at + 4 within the buffer.
void Put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// Opens, walks, parses and seeks a file; returns the number of tags read.
int Exercise(const std::string& path, bool* opened) {
  ClipSaver r(false);
  *opened = r.Open(path.c_str(), FLVIO::ModeUpdate);
  int tags = 0;
  FlvTag tag;
  // The cap turns a reader that never reaches the end of a damaged file into a finite run.
  // ParseTag is called with conversion on (1), so script tags go through the AMF0 parser too.
  while (r.ReadTag(tag) && tags < 100000) {
    int offset = 0;
    unsigned ts = 0;
    r.ParseTag(tag, offset, 1, &ts);
    ++tags;
  }
  // Seeks to the start, to ordinary times and to the largest unsigned value, with both values of
  // the second argument. This runs even when Open failed, so seeking without an open file is
  // exercised as well.
  for (unsigned t : {0u, 100u, 5000u, 0xFFFFFFFFu}) {
    r.SeekTag(t, 1);
    r.SeekTag(t, 0);
  }
  return tags;
}

}  // namespace

TEST(BadInput, FlvFilesFailCleanlyWithAReason) {
  std::string dir = cliptest::MakeTempDir("bad");
  Bytes good = cliptest::ReadFile(Corpus("flv_reader/ffmpeg_indexed.flv"));
  // The fixed offsets used below (cuts at 13 and 40 bytes, the patched byte 14) need a sample of
  // reasonable length.
  ASSERT_GT(good.size(), 200u);
  struct Case {
    const char* what;
    Bytes bytes;
    bool opens;
    const char* log;
  };
  // Each change is applied to a fresh copy, so every case differs from the good file in one
  // respect only.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // Offset 13 is where the first tag starts, after the 9-byte header and the 4-byte previous tag
  // size. Byte 14 is the top byte of that tag's 24-bit data size, so 0x7F there claims more than 8
  // million bytes. An empty log text means the case only checks whether the file opens.
  std::vector<Case> cases = {
      {"empty file", {}, false, "head too small"},
      {"short header", {'F', 'L', 'V', 1}, false, "head too small"},
      {"not an FLV", with([](Bytes& b) { b[0] = 'G'; }), false, "flv header prase error"},
      {"header length not 9", with([](Bytes& b) { b[8] = 10; }), false, "flv header prase error"},
      {"header alone", Bytes(good.begin(), good.begin() + 13), true, "empty flv files"},
      {"cut inside the metadata", Bytes(good.begin(), good.begin() + 40), true, ""},
      {"metadata size beyond the file", with([](Bytes& b) { b[14] = 0x7F; }), true, ""},
      {"garbage trailing sizes", with([](Bytes& b) {
         // The stride of 97 ignores tag boundaries, so the pattern can land in sizes, headers or
         // payload. As a signed 32-bit number 0xFFFFFFF0 is -16, which would move a careless walk
         // the wrong way.
         for (size_t i = 13 + 300; i + 4 < b.size(); i += 97) Put32(b, i, 0xFFFFFFF0u);
       }),
       true, ""},
      {"garbage after the header", with([](Bytes& b) {
         // A fixed formula rather than random bytes keeps a failure repeatable; offset 13, for
         // example, becomes 0xA7.
         for (size_t i = 13; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131);
       }),
       true, ""},
  };
  for (auto& c : cases) {
    cliptest::LogCapture log;
    std::string path = dir + "/case.flv";
    cliptest::WriteFile(path, c.bytes);
    bool opened = false;
    Exercise(path, &opened);
    EXPECT_EQ(opened, c.opens) << c.what;
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << c.what << "\n" << log.Text().substr(0, 2000);
    }
  }

  // A hostile keyframe index (positions outside the file, huge times) falls back to scanning.
  cliptest::LogCapture log;
  bool opened = false;
  Exercise(Corpus("flv_reader/hostile_index.flv"), &opened);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(log.Contains("load 1 keyframes"));  // both pairs land on time 0

  // Opening a damaged file for appending leaves the readable part readable.
  std::string damaged = dir + "/damaged.flv";
  // Keeps the first two thirds by byte count, with no regard for tag boundaries.
  cliptest::WriteFile(damaged, Bytes(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3)));
  {
    // Nothing is written between Open and Close, so the checks below see what append mode alone
    // does to the damaged end.
    ClipSaver a(true);
    ASSERT_TRUE(a.Open(damaged.c_str(), FLVIO::ModeAppend));
    a.Close();
  }
  cliptest::KeepArtifact(damaged);
  EXPECT_GE(cliptest::ProbePackets(damaged).size(), 3u);
  EXPECT_TRUE(cliptest::DecodesCleanly(damaged));
  cliptest::FinishDir(dir);
}

TEST(BadInput, MetadataThatIsNotAmf0IsIgnoredWithALogLine) {
  // One capture spans all the cases; this works because each expected line has its own text.
  cliptest::LogCapture log;
  ClipSaver r(false);
  struct {
    const char* what;
    Bytes body;
    const char* line;
  } cases[] = {
      {"no name", {0x05}, "metadata without a name"},
      {"name then a number", {0x02, 0, 1, 'x', 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, "metadata is not an array"},
      {"array cut short", {0x02, 0, 1, 'x', 0x08, 0, 0, 0, 9, 0, 8, 'd', 'u', 'r'}, ""},
      {"duration of NaN", {0x02, 0, 1, 'x', 0x08, 0, 0, 0, 1, 0, 8, 'd', 'u', 'r', 'a', 't', 'i', 'o', 'n',
                           0x00, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "read duration 0"},
  };
  // The tag is built in memory: type 18 marks script data, and filled is set by hand because
  // memcpy bypasses the reading code that would record it. Even unusable metadata must give 0, so
  // that a bad script tag does not stop playback of the rest.
  for (auto& c : cases) {
    FlvTag tag(static_cast<int>(c.body.size()), 0);
    tag.SetType(18);
    tag.SetDataSize(static_cast<int>(c.body.size()));
    std::memcpy(tag.GetData(), c.body.data(), c.body.size());
    tag.filled = static_cast<int>(c.body.size());
    int offset = 0;
    EXPECT_EQ(r.ParseTag(tag, offset, 1, nullptr), 0) << c.what;
    if (*c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << c.what;
    }
  }
  // Without conversion a script tag is left alone.
  FlvTag tag(4, 0);
  tag.SetType(18);
  // 77 is an arbitrary marker value that shows the offset was not written.
  int offset = 77;
  EXPECT_EQ(r.ParseTag(tag, offset, 0, nullptr), 255);
  EXPECT_EQ(offset, 77);
}

TEST(BadInput, Mp4FilesFailCleanlyWithAReason) {
  std::string dir = cliptest::MakeTempDir("bad");
  Bytes good = cliptest::ReadFile(Corpus("mp4_reader/ffmpeg.mp4"));
  ASSERT_GT(good.size(), 1000u);
  // A box's type follows its 4-byte size, so a match at i means the box starts at i - 4. The
  // result 0 stands for "not found", which the assertions below rely on.
  auto find = [&](const char* box) {
    for (size_t i = 4; i + 4 <= good.size(); ++i)
      if (std::memcmp(good.data() + i, box, 4) == 0) return i - 4;
    return static_cast<size_t>(0);
  };
  size_t stsz = find("stsz"), stco = find("stco"), moov = find("moov");
  ASSERT_GT(stsz, 0u);
  ASSERT_GT(stco, 0u);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    bool opens;
  };
  // In stsz the sample count sits at +16, after size, type, version and flags, and the common
  // sample size. The last case still opens: its tables are well formed and only the data they
  // point to is absent, so the trouble must surface while reading.
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"not an MP4", Bytes(500, 'x'), false},
      {"cut before the movie header", Bytes(good.begin(), good.begin() + static_cast<long>(moov)), false},
      {"cut inside the movie header", Bytes(good.begin(), good.begin() + static_cast<long>(moov + 100)), false},
      {"box size beyond the file", with([&](Bytes& b) { Put32(b, moov, 0x7FFFFFF0u); }), false},
      {"sample count beyond the table", with([&](Bytes& b) { Put32(b, stsz + 16, 0x7FFFFFFFu); }), false},
      {"chunk offsets beyond the file", with([&](Bytes& b) {
         // The stco entry count is at +12 and its 32-bit offsets start at +16; the loop also stops
         // at the end of the buffer.
         uint32_t n = static_cast<uint32_t>(b[stco + 12]) << 24 | b[stco + 13] << 16 | b[stco + 14] << 8 | b[stco + 15];
         for (uint32_t i = 0; i < n && stco + 16 + 4 * i + 4 <= b.size(); ++i) Put32(b, stco + 16 + 4 * i, 0x7FFFFF00u);
       }),
       true},
  };
  for (auto& c : cases) {
    cliptest::LogCapture log;
    std::string path = dir + "/case.mp4";
    cliptest::WriteFile(path, c.bytes);
    Mp4Reader r(nullptr);
    bool opened = r.Open(path.c_str());
    EXPECT_EQ(opened, c.opens) << c.what;
    if (!opened) {
      EXPECT_TRUE(log.Contains("unable to open file")) << c.what;
    }
    // Reading and seeking also run after a failed Open. No result is checked here: the test passes
    // if the calls return.
    for (int i = 0; i < 10000 && r.ReadFrame() > 0; ++i) {
    }
    r.Seek(100, false);
    r.Seek(100000, true);
  }
  cliptest::FinishDir(dir);
}
