// The HLS writer on synthetic frames: segment cuts, the playlist's text,
// descriptions, discontinuities and bad paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "tovel_rtc/capture/srs_hls_writer.h"

namespace {

using tovel_rtc::SrsHlsWriter;

std::string Text(const std::string& path) {
  const cliptest::Bytes b = cliptest::ReadFile(path);
  return std::string(b.begin(), b.end());
}

class HlsWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("hls_writer"); }
  void TearDown() override { cliptest::FinishDir(dir_); }

  // One frame of bytes; the writer does not look inside.
  int Video(SrsHlsWriter& w, unsigned ts, bool key) {
    return w.WriteVideo(frame_, sizeof(frame_), ts, key, 0);
  }
  int Audio(SrsHlsWriter& w, unsigned ts) { return w.WriteAudio(frame_, sizeof(frame_), ts); }

  std::string dir_;
  uint8_t frame_[32] = {0, 0, 0, 1, 0x65};
};

TEST_F(HlsWriterTest, SegmentsOfTenSecondsAndTheirPlaylist) {
  SrsHlsWriter w;
  // A backslash separates like a slash; files are joined with "/".
  ASSERT_TRUE(w.Open((dir_ + "\\live.m3u8").c_str()));
  EXPECT_EQ(Video(w, 1000, true), 0);
  for (unsigned ts = 1040; ts < 11000; ts += 40) EXPECT_EQ(Video(w, ts, ts % 2000 == 0), 0) << ts;
  // Past ten seconds a key frame cuts; other frames still go in, asking for one.
  EXPECT_EQ(Video(w, 11500, false), 1);
  EXPECT_EQ(Video(w, 11540, true), 0);
  EXPECT_EQ(Video(w, 14740, false), 0);
  ASSERT_TRUE(w.Close());
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(Text(dir_ + "/live.m3u8.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-TARGETDURATION:11\n"
            "#EXTINF:10.500, no desc\nlive.m3u8-1.ts\n"
            "#EXTINF:3.200, no desc\nlive.m3u8-2.ts\n"
            "#EXT-X-ENDLIST\n");
  EXPECT_TRUE(cliptest::FileExists(dir_ + "/live.m3u8-1.ts"));
  EXPECT_EQ(cliptest::ReadFile(dir_ + "/live.m3u8-1.ts").size() % 188, 0u);
}

// The encoder's start asks for a new segment: only a segment that holds pictures is cut,
// so that no recording starts with an empty segment file or one of a few sound frames.
TEST_F(HlsWriterTest, EncoderStartCutsOnlyASegmentWithFrames) {
  const struct {
    const char* name;
    bool audio_first;
    const char* expected;
  } cases[] = {
      {"nothing before the encoder started", false,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:"
       "10\n"
       "#EXTINF:1.000, no desc\nlive.m3u8-1.ts\n#EXT-X-ENDLIST\n"},
      {"sound before the first picture", true,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:"
       "10\n"
       "#EXTINF:1.200, no desc\nlive.m3u8-1.ts\n#EXT-X-ENDLIST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SrsHlsWriter w;
    ASSERT_TRUE(w.Open((dir_ + "/live.m3u8").c_str()));
    if (c.audio_first) {
      Audio(w, 100);
      Audio(w, 200);
    }
    ASSERT_TRUE(w.NewSegment(true, nullptr));
    Video(w, 300, true);
    Video(w, 1300, false);
    ASSERT_TRUE(w.Close());
    EXPECT_EQ(Text(dir_ + "/live.m3u8.m3u8"), c.expected);
    // Every segment on disk is listed, and none is empty.
    EXPECT_FALSE(cliptest::FileExists(dir_ + "/live.m3u8-2.ts"));
    EXPECT_GT(cliptest::ReadFile(dir_ + "/live.m3u8-1.ts").size(), 0u);
    std::remove((dir_ + "/live.m3u8-2.ts").c_str());
  }
}

TEST_F(HlsWriterTest, DescriptionsLabelTheNextSegmentsOnOneLine) {
  SrsHlsWriter w;
  ASSERT_TRUE(w.Open((dir_ + "/live.m3u8").c_str()));
  Video(w, 1000, true);
  Video(w, 2000, false);
  ASSERT_TRUE(w.NewSegment(false, "part two\n#EXT-X-ENDLIST\r\x01"));
  Video(w, 2040, true);
  Video(w, 3040, false);
  ASSERT_TRUE(w.NewSegment(false, nullptr));
  Video(w, 3080, true);
  Video(w, 3580, false);
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(
      Text(dir_ + "/live.m3u8.m3u8"),
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:10\n"
      "#EXTINF:1.000, no desc\nlive.m3u8-1.ts\n"
      "#EXTINF:1.000, part two #EXT-X-ENDLIST  \nlive.m3u8-2.ts\n"
      "#EXTINF:0.500, part two #EXT-X-ENDLIST  \nlive.m3u8-3.ts\n"
      "#EXT-X-ENDLIST\n");
}

TEST_F(HlsWriterTest, FramesBeforeAKeyFrameAndSoundAlone) {
  SrsHlsWriter w;
  EXPECT_EQ(Video(w, 10, true), -1);  // not open
  EXPECT_EQ(Audio(w, 10), -1);
  EXPECT_FALSE(w.NewSegment(false, "x"));
  ASSERT_TRUE(w.Open((dir_ + "/live.m3u8").c_str()));
  EXPECT_EQ(Video(w, 10, false), 1);  // waits for a key frame
  EXPECT_EQ(Video(w, 50, true), 0);
  ASSERT_TRUE(w.Close());

  SrsHlsWriter sound;
  ASSERT_TRUE(sound.Open((dir_ + "/sound.m3u8").c_str()));
  for (unsigned ts = 64; ts < 25000; ts += 64) EXPECT_EQ(Audio(sound, ts), 0);
  ASSERT_TRUE(sound.Close());
  const std::string text = Text(dir_ + "/sound.m3u8.m3u8");
  EXPECT_NE(text.find("sound.m3u8-3.ts"), std::string::npos) << text;  // cut every ten seconds
  EXPECT_EQ(text.find("sound.m3u8-4.ts"), std::string::npos) << text;
}

// Real H.264 and AAC frames (made by ffmpeg) written to a recording in a child process,
// which ends as `end` says after `limit` bytes of any one file or a kill.
enum class ChildEnd { kKilled, kFullDisk };

int WriteRealFramesInAChild(const std::string& path, ChildEnd end, unsigned kill_after_ms = 3500) {
  const auto frames = cliptest::SmallStreams().Interleaved(0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (end == ChildEnd::kFullDisk) {
      // A file-size limit stands in for a full disk: writes past it fail.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {60000, 60000};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    SrsHlsWriter w;
    if (!w.Open(path.c_str())) _exit(2);
    int failed = 0;
    for (const auto& f : frames) {
      if (end == ChildEnd::kKilled && f.ts > kill_after_ms) raise(SIGKILL);  // no Close
      cliptest::Bytes d = f.data;
      const int r = f.video ? w.WriteVideo(d.data(), static_cast<int>(d.size()), f.ts, f.key, 0)
                            : w.WriteAudio(d.data(), static_cast<int>(d.size()), f.ts);
      if (r < 0) ++failed;
    }
    const bool closed = w.Close();
    // Every write after the failure reports it, and so do Close and the writer.
    _exit(failed > 0 && !closed && w.failed() ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// The durations a playlist lists, summed.
double ListedSeconds(const std::string& text) {
  double sum = 0;
  for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1))
    sum += std::atof(text.c_str() + at + 8);
  return sum;
}

// What a killed recording or a full disk leaves is a playlist of whole segments that
// ffmpeg plays without an error, and that lists every segment holding frames.
TEST_F(HlsWriterTest, AKilledOrFullRecordingListsWhatIsOnDiskWhole) {
  for (ChildEnd end : {ChildEnd::kKilled, ChildEnd::kFullDisk}) {
    const bool killed = end == ChildEnd::kKilled;
    SCOPED_TRACE(killed ? "killed" : "full disk");
    const std::string path = dir_ + (killed ? "/killed.m3u8" : "/full.m3u8");
    ASSERT_EQ(WriteRealFramesInAChild(path, end), killed ? -SIGKILL : 0);
    const std::string playlist = path + ".m3u8";
    cliptest::KeepArtifact(playlist);
    cliptest::KeepArtifact(path + "-1.ts");
    const std::string text = Text(playlist);
    ASSERT_NE(text.find(killed ? "-1.ts" : ".m3u8-1.ts"), std::string::npos) << text;
    EXPECT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;  // plays to its end
    std::string errors;
    EXPECT_TRUE(cliptest::DecodesCleanly(playlist, &errors)) << errors;
    const cliptest::Bytes segment = cliptest::ReadFile(path + "-1.ts");
    EXPECT_EQ(segment.size() % 188, 0u);
    // The list covers what the segment holds: up to a second less after a kill.
    double last = 0;
    for (const auto& p : cliptest::ProbePackets(path + "-1.ts")) last = std::max(last, std::atof(p.at("pts_time").c_str()));
    const double listed = ListedSeconds(text);
    EXPECT_GT(listed, killed ? 2.4 : 0.5) << text;
    EXPECT_LE(listed, last + 0.05) << text;
    EXPECT_GE(listed, last - 1.1) << text;
    EXPECT_FALSE(cliptest::FileExists(path + "-2.ts"));
  }
}

// Killed early in its first segment, a recording lists that segment with about the time it
// holds (never as holding nothing), a quarter of a second behind at most.
TEST_F(HlsWriterTest, AKilledRecordingListsItsOpenSegmentWithTheTimeItHolds) {
  for (unsigned kill_after : {300u, 700u, 1700u}) {
    SCOPED_TRACE(kill_after);
    const std::string path = dir_ + "/early" + std::to_string(kill_after) + ".m3u8";
    ASSERT_EQ(WriteRealFramesInAChild(path, ChildEnd::kKilled, kill_after), -SIGKILL);
    const std::string text = Text(path + ".m3u8");
    EXPECT_EQ(text.find("#EXTINF:0.000"), std::string::npos) << text;
    double held = 0;
    for (const auto& p : cliptest::ProbePackets(path + "-1.ts")) held = std::max(held, std::atof(p.at("pts_time").c_str()));
    const double listed = ListedSeconds(text);
    EXPECT_LE(listed, held + 0.05) << text;
    EXPECT_GE(listed, held - 0.26) << text;
  }
}

TEST_F(HlsWriterTest, BadPathsAreRefused) {
  SrsHlsWriter w;
  EXPECT_FALSE(w.Open("live.m3u8"));  // no folder
  EXPECT_FALSE(w.Open(nullptr));
  EXPECT_FALSE(w.Open((dir_ + "/" + std::string(250, 'n') + ".m3u8").c_str()));
  EXPECT_FALSE(w.Open("/nonexistent-dir/live.m3u8"));
  EXPECT_FALSE(w.IsOpen());
}

}  // namespace
