// ClipSaver writing: tag bytes handed to live sinks, and files that ffprobe reads
// with the streams, frames, times and keyframe index written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "clipsave/ClipSaver.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

struct MemorySink : IWriteStream {
  std::vector<Bytes> writes;
  int Write(const void* data, int length) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + length);
    return length;
  }
  Bytes All() const {
    Bytes all;
    for (auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
};

// A parsed tag from a byte run of tags (header, body, trailing size).
struct Tag {
  uint8_t type;
  unsigned ts;
  Bytes body;
};

std::vector<Tag> ParseTags(const Bytes& b, size_t from) {
  std::vector<Tag> tags;
  size_t p = from;
  while (p + 11 <= b.size()) {
    size_t size = static_cast<size_t>(b[p + 1]) << 16 | b[p + 2] << 8 | b[p + 3];
    if (p + 11 + size + 4 > b.size()) break;
    unsigned ts = static_cast<unsigned>(b[p + 4]) << 16 | b[p + 5] << 8 | b[p + 6] | static_cast<unsigned>(b[p + 7]) << 24;
    tags.push_back({b[p], ts, Bytes(b.begin() + static_cast<long>(p + 11), b.begin() + static_cast<long>(p + 11 + size))});
    size_t trailer = static_cast<size_t>(b[p + 11 + size]) << 24 | b[p + 12 + size] << 16 | b[p + 13 + size] << 8 | b[p + 14 + size];
    EXPECT_EQ(trailer, size + 11);
    p += 11 + size + 4;
  }
  return tags;
}

const Bytes kSps{0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01};  // 10 bytes
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};

Bytes Frame(std::initializer_list<Bytes> units) {
  Bytes f;
  for (auto& u : units) {
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), u.begin(), u.end());
  }
  return f;
}

const Bytes kIdr{0x65, 0x88, 0x84, 0x00, 0x10};
const Bytes kInter{0x41, 0x9A, 0x02, 0x03};

}  // namespace

TEST(FlvWriter, SinkGetsSequenceHeadersThenFramesWithRebasedTimes) {
  cliptest::LogCapture log;
  ClipSaver w(false);
  MemorySink sink;
  EXPECT_EQ(w.SetAudio(10, 16000, 1, 2), 0);
  EXPECT_EQ(w.SetVideo(7, 1280, 720, 25), 0);
  EXPECT_EQ(w.SetVideo(7, 1, 1, 1), -1);
  EXPECT_TRUE(log.Contains("warning already set, skip SetVideo"));
  ASSERT_TRUE(w.Open(".flv"));
  EXPECT_EQ(w.WriterCount(), 0);
  ASSERT_TRUE(w.AddWriter(&sink));
  EXPECT_EQ(w.WriterCount(), 1);
  Bytes key = Frame({kSps, kPps, kIdr});
  Bytes inter = Frame({kInter});
  w.WriteVideo(key.data(), static_cast<int>(key.size()), 0, false, 0);
  w.WriteVideo(inter.data(), static_cast<int>(inter.size()), 40, true, -40);
  w.WriteVideo(inter.data(), static_cast<int>(inter.size()), 80, false, 0);

  Bytes all = sink.All();
  ASSERT_GE(all.size(), 13u);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 13), (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
  auto tags = ParseTags(all, 13);
  ASSERT_EQ(tags.size(), 5u);
  // AVC sequence header: SPS of 10 and PPS of 4 bytes give a 25-byte record in a 30-byte body.
  EXPECT_EQ(tags[0].type, 9);
  ASSERT_EQ(tags[0].body.size(), 30u);
  EXPECT_EQ(Bytes(tags[0].body.begin(), tags[0].body.begin() + 11),
            (Bytes{0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1}));
  // AAC sequence header before the first frame, same time.
  EXPECT_EQ(tags[1].type, 8);
  EXPECT_EQ(tags[1].body, (Bytes{0xA2, 0x00, 0x14, 0x08}));
  // Key frame recomputed from the IDR slice; all NAL units kept with 4-byte lengths.
  EXPECT_EQ(tags[2].body[0], 0x17);
  EXPECT_EQ(tags[2].body[1], 1);
  EXPECT_EQ(tags[2].body.size(), 5u + 3 * 4 + kSps.size() + kPps.size() + kIdr.size());
  // Caller's key flag ignored; composition time -40 written as 0.
  EXPECT_EQ(tags[3].body[0], 0x27);
  EXPECT_EQ(Bytes(tags[3].body.begin() + 2, tags[3].body.begin() + 5), (Bytes{0, 0, 0}));
  // Timestamps 0, 40, 80 keep their distance from the first frame: 0, 40, 80.
  EXPECT_EQ(tags[2].ts, 0u);
  EXPECT_EQ(tags[3].ts, 40u);
  EXPECT_EQ(tags[4].ts, 80u);

  // A late sink gets the header and both configurations, stamped with the last time.
  MemorySink late;
  ASSERT_TRUE(w.AddWriter(&late));
  ASSERT_EQ(late.writes.size(), 3u);
  auto lateTags = ParseTags(late.All(), 13);
  ASSERT_EQ(lateTags.size(), 2u);
  EXPECT_EQ(lateTags[0].type, 8);
  EXPECT_EQ(lateTags[1].type, 9);
  EXPECT_EQ(lateTags[0].ts, 80u);
  EXPECT_TRUE(w.AddWriter(&late));
  EXPECT_EQ(late.writes.size(), 3u);
  MemorySink unknown;
  EXPECT_FALSE(w.DelWriter(&unknown));
  EXPECT_TRUE(w.DelWriter(&late));
  EXPECT_FALSE(w.AddWriter(nullptr));

  // A changed SPS brings a new sequence header right before its frame.
  Bytes sps2 = kSps;
  sps2.push_back(0x20);
  Bytes key2 = Frame({sps2, kPps, kIdr});
  size_t before = ParseTags(sink.All(), 13).size();
  w.WriteVideo(key2.data(), static_cast<int>(key2.size()), 120, false, 0);
  EXPECT_TRUE(log.Contains("sps change 10->11"));
  auto after = ParseTags(sink.All(), 13);
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before].body[1], 0);
  EXPECT_EQ(after[before].ts, 120u);
  EXPECT_FALSE(w.Close());  // a sinks-only writer has no file
}

TEST(FlvWriter, AudioBytesAdtsResetAndLongTimes) {
  struct {
    int rate, channels;
    uint8_t first;
  } cases[] = {{16000, 1, 0xA2}, {16000, 2, 0xA3}, {44100, 2, 0xAF}, {48000, 1, 0xA2}, {22050, 1, 0xAA}};
  for (auto& c : cases) {
    ClipSaver w;
    w.SetAudio(10, c.rate, c.channels, 2);
    EXPECT_EQ(w.AudioType(), c.first) << c.rate << "x" << c.channels;
  }

  cliptest::LogCapture log;
  ClipSaver w;
  MemorySink sink;
  w.SetAudio(10, 16000, 1, 2);
  ASSERT_TRUE(w.Open(".flv"));
  w.AddWriter(&sink);
  uint8_t header[13];
  w.makeHeader(header);
  EXPECT_EQ(header[4], 0x04);  // audio only
  // An ADTS frame announcing 44100 Hz stereo: reset, new configuration, raw frame.
  Bytes adts{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xDE, 0xAD, 0xBE, 0xEF};
  w.WriteAudio(adts.data(), static_cast<int>(adts.size()), 1000);
  w.WriteAudio(adts.data(), static_cast<int>(adts.size()), 1000 + (1u << 24) + 5);
  EXPECT_TRUE(log.Contains("reset AAC param from atds header 16000x1 2 to 44100x2 2"));
  auto tags = ParseTags(sink.All(), 13);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].body, (Bytes{0xAF, 0x00, 0x12, 0x10}));
  EXPECT_EQ(tags[1].body, (Bytes{0xAF, 0x01, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(tags[2].ts, (1u << 24) + 5);
  Bytes raw = sink.All();
  size_t third = raw.size() - (11 + 6 + 4);
  EXPECT_EQ(Bytes(raw.begin() + static_cast<long>(third) + 4, raw.begin() + static_cast<long>(third) + 8),
            (Bytes{0x00, 0x00, 0x05, 0x01}));

  // Frames before any SPS and PPS are dropped with a log line.
  ClipSaver v;
  MemorySink vs;
  v.SetVideo(7, 0, 0, 25);
  v.Open(".flv");
  v.AddWriter(&vs);
  Bytes inter = Frame({kInter});
  v.WriteVideo(inter.data(), static_cast<int>(inter.size()), 5, false, 0);
  EXPECT_TRUE(log.Contains("*** unable to got sps and pps from x264 frame"));
  EXPECT_EQ(vs.writes.size(), 1u);  // the header only

  // Parameter sets too large for the old fixed buffer still get their sequence header.
  Bytes bigSps = kSps;
  bigSps.resize(120, 0x11);
  Bytes key = Frame({bigSps, kPps, kIdr});
  v.WriteVideo(key.data(), static_cast<int>(key.size()), 45, false, 0);
  auto vtags = ParseTags(vs.All(), 13);
  ASSERT_EQ(vtags.size(), 2u);
  EXPECT_EQ(vtags[0].body.size(), 5u + 120 + 4 + 11);
}

namespace {

// Writes the small test streams through a ClipSaver into a file.
void WriteStreams(ClipSaver& w, const std::string& path, unsigned base = 1000) {
  const auto& s = cliptest::SmallStreams();
  ASSERT_FALSE(s.video.empty());
  w.SetAudio(10, s.sampleRate, s.channels, 2);
  w.SetVideo(7, s.width, s.height, s.fps);
  ASSERT_TRUE(w.Open(path.c_str()));
  for (const auto& f : s.Interleaved(base)) {
    Bytes d = f.data;
    if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
    else w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
  }
}

struct Meta {
  std::vector<double> positions, times;
  bool hasKeyframesFalse = false;
  size_t tagSize = 0;
  double duration = -1;
};

// Reads the metadata tag at offset 13 of a file with a reading ClipSaver's AMF0 view:
// the keyframe index arrives through KeyFrames(), the rest from the raw bytes.
Meta ReadMeta(const std::string& path) {
  Meta m;
  Bytes b = cliptest::ReadFile(path);
  if (b.size() < 24 || b[13] != 18) return m;
  size_t size = static_cast<size_t>(b[14]) << 16 | b[15] << 8 | b[16];
  m.tagSize = size + 15;
  std::string body(b.begin() + 24, b.begin() + 24 + static_cast<long>(size));
  m.hasKeyframesFalse = body.find(std::string("\x00\x0chasKeyframes\x01\x00", 17)) != std::string::npos;
  ClipSaver r;
  if (r.Open(path.c_str(), FLVIO::ModeUpdate)) {
    for (auto& [t, pos] : r.KeyFrames()) {
      m.times.push_back(t / 1000.0);
      m.positions.push_back(static_cast<double>(pos));
    }
    m.duration = r.LastTimestamp() / 1000.0;
  }
  return m;
}

}  // namespace

TEST(FlvWriter, IndexedFileIsReadByFfprobeWithItsKeyframeIndex) {
  std::string dir = cliptest::MakeTempDir("flvw");
  std::string path = dir + "/indexed.flv";
  const auto& s = cliptest::SmallStreams();
  {
    ClipSaver w(true);
    WriteStreams(w, path);
    ASSERT_TRUE(w.Close());
  }
  cliptest::KeepArtifact(path);
  EXPECT_FALSE(cliptest::FileExists(path + ".indexing"));

  auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  std::set<std::string> codecs{streams[0]["codec_name"], streams[1]["codec_name"]};
  EXPECT_EQ(codecs, (std::set<std::string>{"h264", "aac"}));
  for (auto& st : streams) {
    if (st["codec_type"] == "video") {
      EXPECT_EQ(st["width"], "320");
      EXPECT_EQ(st["height"], "240");
    } else {
      EXPECT_EQ(st["sample_rate"], "16000");
      EXPECT_EQ(st["channels"], "1");
    }
  }
  auto packets = cliptest::ProbePackets(path);
  std::vector<double> videoPts, keyPos;
  size_t audio = 0;
  for (auto& p : packets) {
    if (p["codec_type"] == "video") {
      videoPts.push_back(std::stod(p["pts_time"]));
      if (p["flags"].find('K') != std::string::npos) keyPos.push_back(std::stod(p["pos"]));
    } else {
      ++audio;
    }
  }
  ASSERT_EQ(videoPts.size(), s.video.size());
  EXPECT_EQ(audio, s.audio.size());
  for (size_t i = 0; i < videoPts.size(); ++i) EXPECT_NEAR(videoPts[i], i * 0.040, 0.0005) << i;
  double duration = std::stod(cliptest::ProbeFormat(path)["duration"]);
  EXPECT_NEAR(duration, (s.video.size() - 1) * 0.040, 0.1);

  // The index in the metadata points exactly at the key frame tags.
  Meta m = ReadMeta(path);
  ASSERT_EQ(m.positions.size(), 4u);
  EXPECT_EQ(m.positions, keyPos);
  Bytes b = cliptest::ReadFile(path);
  for (size_t i = 0; i < m.positions.size(); ++i) {
    size_t at = static_cast<size_t>(m.positions[i]);
    ASSERT_LT(at + 13, b.size());
    EXPECT_EQ(b[at], 9);
    EXPECT_EQ(b[at + 11], 0x17);
    EXPECT_EQ(b[at + 12], 0x01);
    EXPECT_DOUBLE_EQ(m.times[i], static_cast<double>(i));
  }
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  cliptest::FinishDir(dir);
}

TEST(FlvWriter, UnindexedFileHasItsMetadataFromTheStart) {
  std::string dir = cliptest::MakeTempDir("flvw");
  std::string path = dir + "/plain.flv";
  ClipSaver w(false);
  WriteStreams(w, path);
  Meta early = ReadMeta(path);
  EXPECT_GT(early.tagSize, 0u);
  EXPECT_EQ(w.WriterCount(), 1);
  ASSERT_TRUE(w.Close());
  cliptest::KeepArtifact(path);
  Meta late = ReadMeta(path);
  EXPECT_EQ(late.tagSize, early.tagSize);
  EXPECT_TRUE(late.hasKeyframesFalse);
  EXPECT_TRUE(late.positions.empty());
  const auto& s = cliptest::SmallStreams();
  EXPECT_NEAR(late.duration, std::max(s.video.back().ts, s.audio.back().ts) / 1000.0, 0.001);
  auto packets = cliptest::ProbePackets(path);
  EXPECT_EQ(packets.size(), cliptest::SmallStreams().video.size() + cliptest::SmallStreams().audio.size());
  EXPECT_TRUE(cliptest::DecodesCleanly(path));

  // A sink that joined at the start received a stream ffprobe reads as well.
  MemorySink sink;
  ClipSaver live(false);
  live.AddWriter(&sink);
  std::string second = dir + "/second.flv";
  WriteStreams(live, second);
  live.Close();
  std::string sinkPath = dir + "/sink.flv";
  cliptest::WriteFile(sinkPath, sink.All());
  cliptest::KeepArtifact(sinkPath);
  auto sunk = cliptest::ProbePackets(sinkPath);
  EXPECT_EQ(sunk.size(), packets.size());
  cliptest::FinishDir(dir);
}

TEST(FlvWriter, OpenFailureKeepsWhatWasOpen) {
  cliptest::LogCapture log;
  std::string dir = cliptest::MakeTempDir("flvw");
  std::string path = dir + "/first.flv";
  ClipSaver w(true);
  w.SetVideo(7, 320, 240, 25);
  ASSERT_TRUE(w.Open(path.c_str()));
  EXPECT_FALSE(w.Open((dir + "/missing/dir/x.flv").c_str()));
  EXPECT_TRUE(log.Contains("OpenFile " + dir + "/missing/dir/x.flv,1 return 0"));
  EXPECT_TRUE(w.isOpen());
  EXPECT_EQ(w.WriterCount(), 1);
  EXPECT_TRUE(w.Close());
  cliptest::FinishDir(dir);
}

TEST(FlvWriter, StreamsShareOneTimeBaseThatNeverWrapsOrGoesBack) {
  std::string dir = cliptest::MakeTempDir("flvw");
  std::string path = dir + "/zero.flv";
  const auto& s = cliptest::SmallStreams();
  auto frames = s.Interleaved(0);  // both streams start at 0, as a capture that counts from its start
  // A stray audio frame from before the first one (a second device started a little early).
  cliptest::Frame early = s.audio[1];
  early.ts = 0;
  frames.insert(frames.begin() + 5, early);
  for (auto& f : frames)
    if (&f != &frames[5]) f.ts += 2000;
  frames[5].ts = 1990;
  auto write = [&](ClipSaver& w) {
    for (const auto& f : frames) {
      Bytes d = f.data;
      if (f.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
    }
  };
  {
    ClipSaver w(true);
    w.SetAudio(10, s.sampleRate, s.channels, 2);
    w.SetVideo(7, s.width, s.height, s.fps);
    ASSERT_TRUE(w.Open(path.c_str()));
    write(w);
    ASSERT_TRUE(w.Close());
  }
  auto packets = cliptest::ProbePackets(path);
  ASSERT_EQ(packets.size(), frames.size());
  for (auto& p : packets) EXPECT_LT(std::stod(p["dts_time"]), 5.0) << "a time wrapped";
  // Every frame keeps its distance from the first one.
  std::vector<double> video;
  for (auto& p : packets)
    if (p["codec_type"] == "video") video.push_back(std::stod(p["dts_time"]));
  ASSERT_EQ(video.size(), s.video.size());
  for (size_t i = 0; i < video.size(); ++i) EXPECT_NEAR(video[i], i * 0.040, 0.0005) << i;

  // Appending frames that count from 0 again continues after the end.
  {
    ClipSaver a(true);
    ASSERT_TRUE(a.Open(path.c_str(), FLVIO::ModeAppend));
    a.SetAudio(10, s.sampleRate, s.channels, 2);
    a.SetVideo(7, s.width, s.height, s.fps);
    for (auto& f : frames) f.ts = f.ts >= 2000 ? f.ts - 2000 : 0;
    write(a);
    ASSERT_TRUE(a.Close());
  }
  cliptest::KeepArtifact(path);
  packets = cliptest::ProbePackets(path);
  ASSERT_EQ(packets.size(), 2 * frames.size());
  double firstEnd = 0;
  for (size_t i = 0; i < frames.size(); ++i) firstEnd = std::max(firstEnd, std::stod(packets[i]["dts_time"]));
  for (size_t i = frames.size(); i < packets.size(); ++i) EXPECT_GT(std::stod(packets[i]["dts_time"]), firstEnd) << i;

  // A muxer that insists on rising times takes every packet without a word.
  std::string out;
  cliptest::Run("timeout 60 ffmpeg -v warning -nostdin -i '" + path + "' -c copy -f mp4 -y '" + dir +
                    "/copy.mp4' 2>&1",
                &out);
  EXPECT_EQ(out.find("non monotonically increasing dts"), std::string::npos) << out;
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
  cliptest::FinishDir(dir);
}
