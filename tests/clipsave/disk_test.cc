// Recordings on a disk that fills up and in folders that take no second copy: the writers
// say so, and the files end with what reached the disk, whole, with the right duration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "clipsave/ClipSaver.h"
#include "clipsave/Mp4Reader.h"
#include "clipsave/Mp4Writer.h"
#include "test_util.h"

using cliptest::Bytes;

namespace {

// What a recording in the child with its own small disk reported.
struct Outcome {
  long framesAccepted = -1;  // frames written before the first that reported a failure
  long closeResult = -1;
  long loggedFailure = 0;
};

void SaveOutcome(const std::string& path, const Outcome& o) {
  std::ofstream out(path);
  out << o.framesAccepted << ' ' << o.closeResult << ' ' << o.loggedFailure;
}

Outcome LoadOutcome(const std::string& path) {
  Outcome o;
  std::ifstream in(path);
  in >> o.framesAccepted >> o.closeResult >> o.loggedFailure;
  return o;
}

// Writes the test streams again and again (times going on) until a write reports a
// failure or `maxSeconds` of media are written; returns the frames accepted.
template <typename Writer>
long WriteUntilFull(Writer& w, unsigned maxSeconds) {
  const auto& s = cliptest::SmallStreams();
  const unsigned block = 4000;
  long accepted = 0;
  for (unsigned base = 1000; base < maxSeconds * 1000; base += block) {
    for (const auto& f : s.Interleaved(base)) {
      Bytes d = f.data;
      int rc = f.video ? w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0)
                       : w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
      if (rc != 0) return accepted;
      ++accepted;
    }
  }
  return accepted;
}

// Tiny key frames, one every 40 ms, until a write fails: an index longer than the room the
// metadata keeps for it, on a disk with no room for a copy.
long WriteKeyFramesUntilFull(ClipSaver& w) {
  const Bytes frame{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0x50, 0x05, 0xBB, 0x01,
                    0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
  long accepted = 0;
  for (unsigned t = 0; t < 1000000; t += 40) {
    Bytes d = frame;
    if (w.WriteVideo(d.data(), static_cast<int>(d.size()), t, true, 0) != 0) break;
    ++accepted;
  }
  return accepted;
}

// Runs a recording on a disk of its own of `size` ("1m"); the file and the outcome come back
// to `dir`.
template <typename Record>
int OnSmallDisk(const std::string& dir, const std::string& size, const std::string& name, Record record,
                std::string* why) {
  std::string disk = dir + "/disk";
  std::filesystem::create_directories(disk);
  return cliptest::InPrivateMounts(
      [&] {
        if (!cliptest::MountTmpfs(disk, size)) return 2;
        cliptest::LogCapture log;
        Outcome o = record(disk + "/" + name);
        o.loggedFailure = log.Contains("No space left on device") + 2 * log.Contains("key frames in its index");
        std::filesystem::copy_file(disk + "/" + name, dir + "/" + name);
        SaveOutcome(dir + "/outcome.txt", o);
        return 0;
      },
      why);
}

}  // namespace

TEST(FullDisk, FlvRecordingReportsItAndEndsWithWhatReachedTheDisk) {
  // On the larger disk the index outgrows the room kept for it, and there is no room for
  // a copy either: the index keeps what fits.
  struct {
    bool indexed;
    const char* size;
    bool thinned;
  } cases[] = {{true, "1m", false}, {false, "1m", false}, {true, "160k", true}};
  for (auto& k : cases) {
    const bool indexed = k.indexed;
    std::string dir = cliptest::MakeTempDir("fullflv");
    std::string why;
    int rc = OnSmallDisk(
        dir, k.size, "rec.flv",
        [&](const std::string& path) {
          Outcome o;
          ClipSaver w(indexed);
          w.SetAudio(10, 16000, 1, 2);
          w.SetVideo(7, 320, 240, 25);
          if (!w.Open(path.c_str())) return o;
          o.framesAccepted = k.thinned ? WriteKeyFramesUntilFull(w) : WriteUntilFull(w, 3600);
          o.closeResult = w.Close();
          return o;
        },
        &why);
    if (rc == -1) {
      cliptest::FinishDir(dir);
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(rc, 0);
    Outcome o = LoadOutcome(dir + "/outcome.txt");
    std::string path = dir + "/rec.flv";
    cliptest::KeepArtifact(path, std::string(indexed ? "indexed-" : "plain-") + k.size + ".flv");
    EXPECT_GT(o.framesAccepted, k.thinned ? 2048 : 1000) << indexed;
    EXPECT_EQ(o.closeResult, 1) << "the file was finished in place";
    EXPECT_EQ(o.loggedFailure, k.thinned ? 3 : 1) << "the failure is logged with its reason";

    // The file ends with whole tags, and its metadata gives the duration on disk.
    auto packets = cliptest::ProbePackets(path);
    ASSERT_FALSE(packets.empty());
    EXPECT_LE(static_cast<long>(packets.size()), o.framesAccepted);
    EXPECT_GE(static_cast<long>(packets.size()), o.framesAccepted - 120);  // about a second may go
    double last = 0;
    for (auto& p : packets) last = std::max(last, std::stod(p["dts_time"]));
    ClipSaver r(false);
    ASSERT_TRUE(r.Open(path.c_str(), FLVIO::ModeUpdate));
    EXPECT_NEAR(r.LastTimestamp() / 1000.0, last, 0.001) << indexed;
    if (indexed) {
      // Every index entry names a key frame that is in the file.
      std::set<double> keys;
      for (auto& p : packets)
        if (p["codec_type"] == "video" && p["flags"].find('K') != std::string::npos) keys.insert(std::stod(p["pos"]));
      ASSERT_FALSE(r.KeyFrames().empty());
      for (auto& [t, pos] : r.KeyFrames()) EXPECT_EQ(keys.count(static_cast<double>(pos)), 1u) << t;
      if (k.thinned) {
        EXPECT_GT(keys.size(), 2048u);
        EXPECT_LT(r.KeyFrames().size(), keys.size());
        EXPECT_EQ(r.SeekTag(static_cast<unsigned>(last * 1000), 1) >= 0, true);
      } else {
        EXPECT_EQ(r.KeyFrames().size(), keys.size());
      }
    }
    std::string errors;
    if (!k.thinned) {  // real pictures only
      EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
    }
    cliptest::FinishDir(dir);
  }
}

TEST(FullDisk, Mp4RecordingReportsItAndKeepsItsWholeFragments) {
  std::string dir = cliptest::MakeTempDir("fullmp4");
  std::string why;
  int rc = OnSmallDisk(
      dir, "1m", "rec.mp4",
      [&](const std::string& path) {
        Outcome o;
        Mp4Writer w;
        w.SetAudio(10, 16000, 1, 2);
        w.SetVideo(7, 320, 240, 25);
        if (!w.Open(path.c_str())) return o;
        o.framesAccepted = WriteUntilFull(w, 3600);
        o.closeResult = w.Close();
        return o;
      },
      &why);
  if (rc == -1) {
    cliptest::FinishDir(dir);
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(rc, 0);
  Outcome o = LoadOutcome(dir + "/outcome.txt");
  std::string path = dir + "/rec.mp4";
  cliptest::KeepArtifact(path);
  EXPECT_GT(o.framesAccepted, 1000);
  EXPECT_EQ(o.closeResult, 0) << "the movie could not be finished";
  EXPECT_EQ(o.loggedFailure, 1);
  auto packets = cliptest::ProbePackets(path);
  EXPECT_GE(static_cast<long>(packets.size()), o.framesAccepted - 200);
  EXPECT_LE(static_cast<long>(packets.size()), o.framesAccepted);
  std::string errors;
  EXPECT_TRUE(cliptest::DecodesCleanly(path, &errors)) << errors;
  struct Count : IReader {
    size_t n = 0;
    void OnAudio(const uint8_t*, int, unsigned) override { ++n; }
    void OnVideo(const uint8_t*, int, unsigned, unsigned, bool) override { ++n; }
  } count;
  Mp4Reader r(&count);
  ASSERT_TRUE(r.Open(path.c_str()));
  while (r.ReadFrame() > 0) {
  }
  EXPECT_EQ(count.n, packets.size() + 2);  // and the two configurations
  cliptest::FinishDir(dir);
}

TEST(FullDisk, IndexedCloseSaysWhenItCannotWriteTheMetadata) {
  // A recording without a metadata tag (cut from a plain one), appended to with an index
  // on a disk that has no room left for the copy that would give it one.
  std::string dir = cliptest::MakeTempDir("nometa");
  std::string plain = dir + "/plain.flv";
  {
    ClipSaver w(false);
    w.SetAudio(10, 16000, 1, 2);
    w.SetVideo(7, 320, 240, 25);
    ASSERT_TRUE(w.Open(plain.c_str()));
    WriteUntilFull(w, 20);
    ASSERT_TRUE(w.Close());
  }
  Bytes b = cliptest::ReadFile(plain);
  ASSERT_EQ(b[13], 18);
  size_t metaEnd = 13 + 11 + (static_cast<size_t>(b[14]) << 16 | b[15] << 8 | b[16]) + 4;
  b.erase(b.begin() + 13, b.begin() + static_cast<long>(metaEnd));
  std::string disk = dir + "/disk";
  std::filesystem::create_directories(disk);
  std::string why;
  int rc = cliptest::InPrivateMounts(
      [&] {
        if (!cliptest::MountTmpfs(disk, "1m")) return 2;
        std::string path = disk + "/rec.flv";
        cliptest::WriteFile(path, b);
        // Fill the rest of the disk.
        Bytes filler(4096, 0);
        FILE* f = std::fopen((disk + "/filler").c_str(), "wb");
        while (f && std::fwrite(filler.data(), 1, filler.size(), f) == filler.size() && std::fflush(f) == 0) {
        }
        if (f) std::fclose(f);
        cliptest::LogCapture log;
        ClipSaver w(true);
        if (!w.Open(path.c_str(), FLVIO::ModeAppend)) return 3;
        bool closed = w.Close();
        bool logged = log.Contains("Close could not write the metadata of " + path);
        return closed ? 4 : logged ? 0 : 5;
      },
      &why);
  cliptest::FinishDir(dir);
  if (rc == -1) GTEST_SKIP() << why;
  EXPECT_EQ(rc, 0) << "4: Close said it finished; 5: it did not say why";
}
