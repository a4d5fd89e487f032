// ClipSaver reading and seeking: files written by ffmpeg (with and without a keyframe
// index), a caller's stream, and recordings cut off by a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "clipsave/ClipSaver.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

struct FfmpegFlv {
  std::string path;
  std::vector<unsigned> keyTimes;  // ms, from ffprobe
  std::vector<unsigned> allTimes;  // dts of every packet, ms
  size_t video = 0, audio = 0;
};

// ffmpeg encodes 4 s of 320x240 H.264 (a key frame each second) and AAC into an FLV.
const FfmpegFlv& FfmpegFile(bool indexed) {
  static FfmpegFlv files[2];
  // The folder goes when the test program ends.
  static const struct Folder {
    std::string path = cliptest::MakeTempDir("ffflv");
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  const std::string& dir = folder.path;
  FfmpegFlv& f = files[indexed];
  if (!f.path.empty()) return f;
  f.path = dir + (indexed ? "/indexed.flv" : "/plain.flv");
  std::string cmd = "timeout 120 ffmpeg -v error -nostdin -y -t 4 -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -f lavfi "
                    "-i sine=frequency=440:sample_rate=16000 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -bf 0 "
                    "-sc_threshold 0 -c:a aac -ac 1 -ar 16000 " +
                    std::string(indexed ? "-flvflags add_keyframe_index " : "") + "'" + f.path + "'";
  EXPECT_EQ(cliptest::Run(cmd), 0);
  for (auto& p : cliptest::ProbePackets(f.path)) {
    unsigned ms = static_cast<unsigned>(std::stod(p["dts_time"]) * 1000 + 0.5);
    f.allTimes.push_back(ms);
    if (p["codec_type"] == "video") {
      ++f.video;
      if (p["flags"].find('K') != std::string::npos) f.keyTimes.push_back(ms);
    } else {
      ++f.audio;
    }
  }
  return f;
}

struct MemoryStream : IReadStream {
  Bytes data;
  int64_t pos = 0;
  bool closed = false;
  bool Open(const char*) override { return true; }
  void Close() override { closed = true; }
  int Read(uint8_t* buffer, int length) override {
    int64_t n = std::min<int64_t>(length, static_cast<int64_t>(data.size()) - pos);
    if (n <= 0) return 0;
    std::memcpy(buffer, data.data() + pos, static_cast<size_t>(n));
    pos += n;
    return static_cast<int>(n);
  }
  int Seek(int64_t offset, int whence) override {
    int64_t base = whence == 0 ? 0 : whence == 1 ? pos : static_cast<int64_t>(data.size());
    if (base + offset < 0) return -1;
    pos = base + offset;
    return 0;
  }
  int64_t Pos() override { return pos; }
  int64_t Size() override { return static_cast<int64_t>(data.size()); }
};

struct WalkResult {
  size_t video = 0, audio = 0, script = 0, keys = 0, endOfSequence = 0;
  bool annexB = true, adts = true, endOfSequenceIsFrame = false;
  unsigned lastTs = 0;
};

WalkResult Walk(ClipSaver& r) {
  WalkResult w;
  FlvTag tag;
  while (r.ReadTag(tag)) {
    int offset = 0;
    unsigned ts = 0;
    uint8_t type = tag.GetType();
    uint8_t kind = r.ParseTag(tag, offset, type != 8 || true, &ts);
    w.lastTs = tag.GetTimeStamp();
    int length = 0;
    uint8_t* payload = tag.GetPayLoad(offset, length);
    if (type == 18) ++w.script;
    if (type == 8 && kind == 1) {
      ++w.audio;
      if (!payload || length < 7 || payload[0] != 0xFF || payload[1] != 0xF1 ||
          ((payload[3] & 3) << 11 | payload[4] << 3 | payload[5] >> 5) != length)
        w.adts = false;
    }
    // ffmpeg ends its streams with an AVC end-of-sequence packet (flagged as a key frame):
    // no picture, nothing to decode.
    bool endOfSequence = type == 9 && tag.filled >= 2 && tag.GetData()[1] == 2;
    if (endOfSequence) {
      ++w.endOfSequence;
      if (kind != 255) w.endOfSequenceIsFrame = true;
    }
    if (type == 9 && (kind == 2 || kind == 3)) {
      ++w.video;
      if (kind == 3) ++w.keys;
      if (!payload || length < 5 || payload[0] || payload[1] || payload[2] || payload[3] != 1) w.annexB = false;
    }
  }
  return w;
}

unsigned ExpectedKey(const std::vector<unsigned>& keys, unsigned t) {
  unsigned best = keys.empty() ? 0 : keys.front();
  for (unsigned k : keys)
    if (k <= t) best = k;
  return best;
}

}  // namespace

TEST(FlvReader, WalksFfmpegFilesIntoDecoderPayloads) {
  for (bool indexed : {false, true}) {
    const FfmpegFlv& f = FfmpegFile(indexed);
    ClipSaver r(false);
    ASSERT_TRUE(r.Open(f.path.c_str(), FLVIO::ModeUpdate)) << indexed;
    EXPECT_EQ(r.KeyFrames().size(), indexed ? f.keyTimes.size() : 0u);
    WalkResult w = Walk(r);
    EXPECT_EQ(w.video, f.video) << indexed;
    EXPECT_EQ(w.audio, f.audio) << indexed;
    EXPECT_EQ(w.keys, f.keyTimes.size());
    EXPECT_EQ(w.endOfSequence, 1u);
    EXPECT_FALSE(w.endOfSequenceIsFrame);
    EXPECT_TRUE(w.annexB);
    EXPECT_TRUE(w.adts);
    EXPECT_EQ(r.Width(), 320);
    EXPECT_EQ(r.Height(), 240);
    EXPECT_EQ(r.SampleRate(), 16000);
    EXPECT_EQ(r.Channels(), 1);
    uint8_t seq[100];
    int n = r.MakeSeqNal(seq, sizeof seq);
    ASSERT_GT(n, 8);
    EXPECT_EQ(seq[4] & 0x1F, 7);
    EXPECT_EQ(r.MakeSeqNal(seq, 5), 0);
  }
}

TEST(FlvReader, SeeksToKeyFramesWithAndWithoutIndex) {
  for (bool indexed : {false, true}) {
    const FfmpegFlv& f = FfmpegFile(indexed);
    ASSERT_EQ(f.keyTimes.size(), 4u);
    ClipSaver r(false);
    ASSERT_TRUE(r.Open(f.path.c_str(), FLVIO::ModeUpdate));
    cliptest::LogCapture log;
    // Before the first key frame (ffmpeg starts video at 64 ms) the seek lands at the start.
    // (With an index the entry at 0 s names that first key frame, which is returned.)
    EXPECT_EQ(r.SeekTag(10, 1), indexed ? 64 : 0);
    for (unsigned t : {64u, 500u, 1064u, 2500u, 3999u, 2040u, 100000u, 1500u}) {
      int got = r.SeekTag(t, 1);
      // With an index the entry times choose the key frame (ffmpeg's are 64 ms early here).
      unsigned expected = ExpectedKey(f.keyTimes, t);
      if (indexed) {
        size_t i = 0, chosen = 0;
        for (auto& [time, pos] : r.KeyFrames()) {
          if (time <= t) chosen = i;
          ++i;
        }
        expected = f.keyTimes[chosen];
      }
      EXPECT_EQ(got, static_cast<int>(expected)) << "indexed " << indexed << " t " << t;
      FlvTag tag;
      ASSERT_TRUE(r.ReadTag(tag));
      EXPECT_EQ(tag.GetType(), 9) << t;
      EXPECT_TRUE(tag.isKeyFrame()) << t;
      EXPECT_EQ(tag.GetTimeStamp(), static_cast<unsigned>(got));
    }
    // Nearest tag: the last one at or before the time.
    for (unsigned t : {2500u, 1234u, 3000u}) {
      unsigned nearest = 0;
      for (unsigned at : f.allTimes)
        if (at <= t) nearest = std::max(nearest, at);
      r.SeekTag(3900, 1);  // start the scan from elsewhere
      EXPECT_EQ(r.SeekTag(t, 0), static_cast<int>(nearest)) << t;
    }
    // Without an index in the file, the first key-frame seek builds one, once.
    std::string text = log.Text();
    size_t builds = 0;
    for (size_t at = text.find("build "); at != std::string::npos; at = text.find("build ", at + 1)) ++builds;
    EXPECT_EQ(builds, indexed ? 0u : 1u);
    EXPECT_TRUE(log.Contains(indexed ? "with keyframe return" : "build 4 keyframes"));
    EXPECT_EQ(r.KeyFrames().size(), f.keyTimes.size());
  }
}

TEST(FlvReader, ReadsAndSeeksThroughACallersStream) {
  const FfmpegFlv& f = FfmpegFile(true);
  MemoryStream stream;
  stream.data = cliptest::ReadFile(f.path);
  {
    ClipSaver r(false);
    ASSERT_TRUE(r.AttachOpen(&stream));
    EXPECT_EQ(r.SeekTag(2100, 1), 2064);
    WalkResult w = Walk(r);
    EXPECT_GT(w.video, 0u);
    EXPECT_LT(w.video, f.video);
  }
  EXPECT_TRUE(stream.closed);  // closed, never deleted
  MemoryStream junk;
  junk.data = Bytes(100, 'x');
  cliptest::LogCapture log;
  ClipSaver r(false);
  EXPECT_FALSE(r.AttachOpen(&junk));
  EXPECT_TRUE(log.Contains("flv header prase error"));
  EXPECT_EQ(r.SeekTag(10, 1) >= 0, true);  // open but not an FLV: settles somewhere, never crashes
}

TEST(FlvReader, SeeksInClipSaverFilesUsingAndDistrustingTheIndex) {
  std::string dir = cliptest::MakeTempDir("flvr");
  std::string path = dir + "/indexed.flv";
  const auto& s = cliptest::SmallStreams();
  {
    ClipSaver w(true);
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(w.Open(path.c_str()));
    for (const auto& fr : s.Interleaved(1000)) {
      Bytes d = fr.data;
      if (fr.video) w.WriteVideo(d.data(), static_cast<int>(d.size()), fr.ts, fr.key, 0);
      else w.WriteAudio(d.data(), static_cast<int>(d.size()), fr.ts);
    }
    w.Close();
  }
  cliptest::KeepArtifact(path);
  ASSERT_EQ(cliptest::ProbePackets(path).size(), s.video.size() + s.audio.size());
  ClipSaver r(false);
  ASSERT_TRUE(r.Open(path.c_str(), FLVIO::ModeUpdate));
  ASSERT_EQ(r.KeyFrames().size(), 4u);
  cliptest::LogCapture log;
  EXPECT_EQ(r.SeekTag(0, 1), 0);
  EXPECT_TRUE(log.Contains("SeekTag 0 with keyframe return 0"));
  EXPECT_EQ(r.SeekTag(2999, 1), 2000);
  EXPECT_EQ(r.SeekTag(60000, 1), 3000);  // beyond the last key frame

  // An index that no longer points at key frames makes the seek fall back to scanning.
  Bytes b = cliptest::ReadFile(path);
  auto second = std::next(r.KeyFrames().begin(), 2);
  size_t at = static_cast<size_t>(second->second);
  ASSERT_EQ(b[at + 11], 0x17);
  b[at + 11] = 0x27;  // the key frame at 2 s now says "inter frame"
  std::string changed = dir + "/changed.flv";
  cliptest::WriteFile(changed, b);
  ClipSaver r2(false);
  ASSERT_TRUE(r2.Open(changed.c_str(), FLVIO::ModeUpdate));
  EXPECT_EQ(r2.SeekTag(2500, 1), 1000);
  EXPECT_TRUE(log.Contains("SeekKey 2500 found tag 1000"));
  cliptest::FinishDir(dir);
}

namespace {

void WriteFrames(ClipSaver& w, const std::vector<cliptest::Frame>& frames, size_t from, size_t to) {
  for (size_t i = from; i < to && i < frames.size(); ++i) {
    Bytes d = frames[i].data;
    if (frames[i].video) w.WriteVideo(d.data(), static_cast<int>(d.size()), frames[i].ts, frames[i].key, 0);
    else w.WriteAudio(d.data(), static_cast<int>(d.size()), frames[i].ts);
  }
}

void KillOnLine(void* text, const char*, const char* line) {
  if (std::strstr(line, static_cast<const char*>(text))) raise(SIGKILL);
}

}  // namespace

TEST(FlvReader, RecordingOfAKilledProcessStaysReadable) {
  const auto frames = cliptest::SmallStreams().Interleaved(1000);
  size_t half = frames.size() / 2;
  std::string dir = cliptest::MakeTempDir("killed");
  for (bool indexed : {true, false}) {
    std::string path = dir + (indexed ? "/indexed.flv" : "/plain.flv");
    EXPECT_TRUE(cliptest::InKilledChild([&] {
      ClipSaver w(indexed);
      w.SetAudio(10, 16000, 1, 2);
      w.SetVideo(7, 320, 240, 25);
      w.Open(path.c_str());
      WriteFrames(w, frames, 0, half);
      raise(SIGKILL);  // while the writer is open: no Close, no destructor
    }));
    cliptest::KeepArtifact(path);
    // Tags reach the file before each key frame (every second here) and once a second:
    // everything before the last key frame written is there.
    size_t lastKey = 0;
    for (size_t i = 0; i < half; ++i)
      if (frames[i].video && frames[i].key) lastKey = i;
    size_t kept = cliptest::ProbePackets(path).size();
    EXPECT_GE(kept, lastKey) << indexed;
    EXPECT_LE(kept, half) << indexed;
    ASSERT_GE(kept, 2u);
    ClipSaver r(false);
    ASSERT_TRUE(r.Open(path.c_str(), FLVIO::ModeUpdate));
    EXPECT_EQ(r.LastTimestamp(), frames[kept - 1].ts - 1000);
    WalkResult all = Walk(r);
    EXPECT_EQ(all.video + all.audio, kept);

    // Cut inside the last tag as well: reading ends at the last complete tag.
    Bytes b = cliptest::ReadFile(path);
    b.resize(b.size() - 10);
    std::string cut = dir + "/cut.flv";
    cliptest::WriteFile(cut, b);
    ClipSaver c(false);
    ASSERT_TRUE(c.Open(cut.c_str(), FLVIO::ModeUpdate));
    EXPECT_EQ(c.LastTimestamp(), frames[kept - 2].ts - 1000);
    EXPECT_GE(c.SeekTag(100000, 1), 0);
    c.SeekTag(0, 0);
    WalkResult partial = Walk(c);
    EXPECT_EQ(partial.video + partial.audio, kept - 1);

    // Appending continues after the last complete tag, and the result is whole.
    {
      ClipSaver a(true);
      ASSERT_TRUE(a.Open(cut.c_str(), FLVIO::ModeAppend));
      a.SetAudio(10, 16000, 1, 2);
      a.SetVideo(7, 320, 240, 25);
      WriteFrames(a, frames, half, frames.size());
      EXPECT_TRUE(a.Close());
    }
    cliptest::KeepArtifact(cut);
    std::string errors;
    EXPECT_TRUE(cliptest::DecodesCleanly(cut, &errors)) << errors;
    auto packets = cliptest::ProbePackets(cut);
    EXPECT_EQ(packets.size(), kept - 1 + frames.size() - half);
    double lastDts = std::stod(packets.back()["dts_time"]);
    EXPECT_GT(lastDts, (frames.back().ts - frames[half].ts) / 1000.0);
  }
  cliptest::FinishDir(dir);
}

TEST(FlvReader, CrashWhileClosingAnIndexedRecordingLosesNothing) {
  const auto frames = cliptest::SmallStreams().Interleaved(1000);
  std::string dir = cliptest::MakeTempDir("closing");
  // A new recording has room for its index and is finished in place; one appended to a
  // file without that room is finished by a copy that replaces it.
  struct {
    const char* line;
    bool appended;
  } cases[] = {{"Stop with duration", false}, {"fill metadata in place", false}, {"rewrite metadata into", true}};
  for (auto& k : cases) {
    std::string path = dir + "/rec.flv";
    std::filesystem::remove(path);
    if (k.appended) {
      ClipSaver plain(false);
      plain.SetAudio(10, 16000, 1, 2);
      plain.SetVideo(7, 320, 240, 25);
      ASSERT_TRUE(plain.Open(path.c_str()));
      WriteFrames(plain, frames, 0, frames.size() / 2);
      ASSERT_TRUE(plain.Close());
    }
    EXPECT_TRUE(cliptest::InKilledChild([&] {
      ClipSaver w(true);
      if (k.appended) w.Open(path.c_str(), FLVIO::ModeAppend);
      w.SetAudio(10, 16000, 1, 2);
      w.SetVideo(7, 320, 240, 25);
      if (!k.appended) w.Open(path.c_str());
      WriteFrames(w, frames, k.appended ? frames.size() / 2 : 0, frames.size());
      ClipSaveSetLogHook(&KillOnLine, const_cast<char*>(k.line));
      w.Close();
    }));
    cliptest::KeepArtifact(path, std::string("killed-at-") + k.line + ".flv");
    EXPECT_EQ(cliptest::ProbePackets(path).size(), frames.size()) << k.line;
    EXPECT_TRUE(cliptest::DecodesCleanly(path)) << k.line;
    // The copy a killed close left behind goes at the next open for writing.
    EXPECT_EQ(cliptest::FileExists(path + ".indexing"), k.appended) << k.line;
    cliptest::LogCapture log;
    ClipSaver again(true);
    ASSERT_TRUE(again.Open(path.c_str(), FLVIO::ModeAppend));
    EXPECT_FALSE(cliptest::FileExists(path + ".indexing")) << k.line;
    EXPECT_EQ(log.Contains("left by an interrupted close"), k.appended);
    EXPECT_TRUE(again.Close());
    EXPECT_EQ(cliptest::ProbePackets(path).size(), frames.size()) << k.line;
  }
  cliptest::FinishDir(dir);
}

TEST(FlvReader, IndexedCloseFillsTheMetadataInPlaceOrCopiesThroughLinks) {
  const auto frames = cliptest::SmallStreams().Interleaved(1000);
  std::string dir = cliptest::MakeTempDir("inplace");
  // A new indexed recording: Close writes into the room kept at the start, the file stays
  // the same file and nothing is copied, however long the recording.
  std::string path = dir + "/rec.flv";
  {
    cliptest::LogCapture log;
    ClipSaver w(true);
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(w.Open(path.c_str()));
    WriteFrames(w, frames, 0, frames.size());
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(w.Close());
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(log.Contains("fill metadata in place"));
    EXPECT_FALSE(log.Contains("rewrite metadata into"));
  }
  ClipSaver r(false);
  ASSERT_TRUE(r.Open(path.c_str(), FLVIO::ModeUpdate));
  EXPECT_EQ(r.KeyFrames().size(), 4u);
  EXPECT_EQ(r.SeekTag(2500, 1), 2000);

  // Appended to a recording without that room, through a link to a file of mode 0640: the
  // copy replaces the file the link leads to, keeps its mode, and the link stays a link.
  std::string real = dir + "/real";
  std::filesystem::create_directories(real);
  std::string target = real + "/rec.flv", link = dir + "/link.flv";
  {
    ClipSaver plain(false);
    plain.SetAudio(10, 16000, 1, 2);
    plain.SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(plain.Open(target.c_str()));
    WriteFrames(plain, frames, 0, frames.size() / 2);
    ASSERT_TRUE(plain.Close());
  }
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::filesystem::create_symlink(target, link);
  {
    cliptest::LogCapture log;
    ClipSaver w(true);
    ASSERT_TRUE(w.Open(link.c_str(), FLVIO::ModeAppend));
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    WriteFrames(w, frames, frames.size() / 2, frames.size());
    ASSERT_TRUE(w.Close());
    EXPECT_TRUE(log.Contains("rewrite metadata into " + target + ".indexing"));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(cliptest::FileExists(target + ".indexing"));
  auto packets = cliptest::ProbePackets(link);
  EXPECT_EQ(packets.size(), frames.size());
  std::vector<double> keyPos;
  for (auto& p : packets)
    if (p["codec_type"] == "video" && p["flags"].find('K') != std::string::npos) keyPos.push_back(std::stod(p["pos"]));
  ClipSaver lr(false);
  ASSERT_TRUE(lr.Open(link.c_str(), FLVIO::ModeUpdate));
  std::vector<double> indexed;
  for (auto& [t, pos] : lr.KeyFrames()) indexed.push_back(static_cast<double>(pos));
  EXPECT_EQ(indexed, keyPos);
  cliptest::FinishDir(dir);
}

TEST(FlvReader, ReadOnlyFilesPlayAndCopy) {
  const FfmpegFlv& f = FfmpegFile(false);
  std::string dir = cliptest::MakeTempDir("readonly");
  std::string src = dir + "/src", ro = dir + "/ro";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(ro);
  std::filesystem::copy_file(f.path, src + "/plain.flv");
  std::string copy = dir + "/indexed-copy.flv";
  std::string result = dir + "/result.txt";
  std::string why;
  // Root may write to any file; only a read-only mount refuses it.
  int rc = cliptest::InPrivateMounts(
      [&] {
        if (!cliptest::BindReadOnly(src, ro)) return 2;
        ClipSaver r(false);
        if (!r.Open((ro + "/plain.flv").c_str(), FLVIO::ModeUpdate)) return 3;
        WalkResult w = Walk(r);
        int seek = r.SeekTag(2500, 1);
        bool copied = ClipSaver::AddKeyFrame((ro + "/plain.flv").c_str(), copy.c_str(), false);
        cliptest::WriteFile(result, Bytes({static_cast<uint8_t>(w.video), static_cast<uint8_t>(w.video >> 8),
                                           static_cast<uint8_t>(w.audio), static_cast<uint8_t>(w.audio >> 8),
                                           static_cast<uint8_t>(seek / 1000), copied}));
        return r.Close() ? 0 : 4;  // nothing to write back: closes without a word
      },
      &why);
  if (rc == -1) {
    cliptest::FinishDir(dir);
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(rc, 0);
  Bytes r = cliptest::ReadFile(result);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(static_cast<size_t>(r[0] | r[1] << 8), f.video);
  EXPECT_EQ(static_cast<size_t>(r[2] | r[3] << 8), f.audio);
  EXPECT_EQ(r[4], 2);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(cliptest::ProbePackets(copy).size(), f.video + f.audio);
  cliptest::FinishDir(dir);
}

TEST(FlvReader, ResyncsAfterATornTag) {
  const FfmpegFlv& f = FfmpegFile(false);
  Bytes b = cliptest::ReadFile(f.path);
  // The tags' header offsets.
  std::vector<size_t> tags;
  for (size_t p = 13; p + 11 <= b.size();) {
    tags.push_back(p);
    p += 11 + (static_cast<size_t>(b[p + 1]) << 16 | b[p + 2] << 8 | b[p + 3]) + 4;
  }
  ASSERT_GT(tags.size(), 100u);
  // A video tag in the middle loses the second half of its body; junk sits between two
  // later tags.
  size_t torn = tags.size() / 3;
  while (b[tags[torn]] != 9) ++torn;
  size_t junkAt = tags[2 * tags.size() / 3];
  Bytes damaged(b.begin(), b.begin() + static_cast<long>(junkAt));
  damaged.insert(damaged.end(), 37, 0x5A);
  damaged.insert(damaged.end(), b.begin() + static_cast<long>(junkAt), b.end());
  size_t size = static_cast<size_t>(b[tags[torn] + 1]) << 16 | b[tags[torn] + 2] << 8 | b[tags[torn] + 3];
  size_t cutFrom = tags[torn] + 11 + size / 2, cutTo = tags[torn + 1];
  damaged.erase(damaged.begin() + static_cast<long>(cutFrom), damaged.begin() + static_cast<long>(cutTo));
  std::string dir = cliptest::MakeTempDir("torn");
  std::string path = dir + "/torn.flv";
  cliptest::WriteFile(path, damaged);
  cliptest::KeepArtifact(path);

  cliptest::LogCapture log;
  ClipSaver r(false);
  ASSERT_TRUE(r.Open(path.c_str(), FLVIO::ModeUpdate));
  WalkResult w = Walk(r);
  EXPECT_EQ(w.video, f.video - 1);  // only the torn one is gone
  EXPECT_EQ(w.audio, f.audio);
  EXPECT_TRUE(w.annexB);
  EXPECT_TRUE(w.adts);
  EXPECT_TRUE(log.Contains("torn tag at"));
  EXPECT_GE(w.video + w.audio + 1, cliptest::ProbePackets(path).size());
  cliptest::FinishDir(dir);
}
