// The HLS writer on synthetic frames: segment cuts, the playlist's text,
// descriptions, discontinuities and bad paths.
#include <gtest/gtest.h>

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

TEST_F(HlsWriterTest, EncoderStartCutsTheFirstSegment) {
  const struct {
    const char* name;
    bool audio_first;
    const char* expected;
  } cases[] = {
      {"nothing before the encoder started", false,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:"
       "10\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:1.000, no desc\nlive.m3u8-2.ts\n#EXT-X-ENDLIST\n"},
      {"sound before the first picture", true,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:"
       "10\n"
       "#EXTINF:0.100, no desc\nlive.m3u8-1.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:1.000, no desc\nlive.m3u8-2.ts\n#EXT-X-ENDLIST\n"},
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

TEST_F(HlsWriterTest, BadPathsAreRefused) {
  SrsHlsWriter w;
  EXPECT_FALSE(w.Open("live.m3u8"));  // no folder
  EXPECT_FALSE(w.Open(nullptr));
  EXPECT_FALSE(w.Open((dir_ + "/" + std::string(250, 'n') + ".m3u8").c_str()));
  EXPECT_FALSE(w.Open("/nonexistent-dir/live.m3u8"));
  EXPECT_FALSE(w.IsOpen());
}

}  // namespace
