// Stand-in camera and microphone captured to HLS: the playlist plays with
// ffmpeg, every segment with video opens on a key frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "capture_test_util.h"

namespace {

TEST(CaptureHls, CameraAndMicrophoneToAPlaylist) {
  webrtc::standin::ResetDevices();
  const std::string dir = cliptest::MakeTempDir("capture_hls");
  {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    ASSERT_TRUE(camera.Feed(&capture, tovel_rtc::ACM_MIC));
    ASSERT_EQ(capture.Start((dir + "/lesson.m3u8").c_str()), 0);
    EXPECT_EQ(capture.writer(), nullptr);  // HLS alone
    std::this_thread::sleep_for(std::chrono::milliseconds(13000));
    capture.Stop();
  }
  tovel_rtc::JanusDevice::GetInstance()->Shutdown();
  webrtc::standin::ResetDevices();

  const std::string playlist = dir + "/lesson.m3u8.m3u8";
  const cliptest::Bytes bytes = cliptest::ReadFile(playlist);
  const std::string text(bytes.begin(), bytes.end());
  ASSERT_EQ(text.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-MEDIA-SEQUENCE:", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n#EXT-X-TARGETDURATION:1"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 15), "#EXT-X-ENDLIST\n");
  // The encoder's start cuts the first segment only when sound is already in it (then a
  // discontinuity precedes the first segment with pictures): the recording starts with
  // its first segment, and every segment on disk is listed.
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << text;
  const size_t discontinuity = text.find("#EXT-X-DISCONTINUITY\n");
  if (discontinuity != std::string::npos) {
    EXPECT_GT(discontinuity, text.find("lesson.m3u8-1.ts\n")) << text;
  }
  std::vector<std::string> segments;
  const std::regex entry("#EXTINF:([0-9]+\\.[0-9]{3}), no desc\n(lesson\\.m3u8-[0-9]+\\.ts)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    segments.push_back((*it)[2]);
  ASSERT_GE(segments.size(), 2u) << text;
  size_t on_disk = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir))
    if (file.path().extension() == ".ts") {
      ++on_disk;
      EXPECT_NE(text.find(file.path().filename().string() + "\n"), std::string::npos) << file.path() << " not listed";
      EXPECT_GT(file.file_size(), 0u) << file.path();
    }
  EXPECT_EQ(on_disk, segments.size());

  // Frames carry the times they were encoded at, not a constant rate:
  // passthrough keeps ffmpeg from retiming them.
  std::string errors;
  EXPECT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -i '" + playlist +
                              "' -fps_mode passthrough -enc_time_base -1 -f null - 2>&1",
                          &errors),
            0);
  EXPECT_EQ(errors, "");
  const auto streams = cliptest::ProbeStreams(playlist);
  std::string codecs;
  for (const auto& s : streams) codecs += s.at("codec_name") + " ";
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  int with_video = 0;
  for (const std::string& name : segments) {
    bool first_video = true;
    for (const auto& p : cliptest::ProbePackets(dir + "/" + name)) {
      if (p.at("codec_type") != "video") continue;
      if (first_video) {
        EXPECT_EQ(p.at("flags").substr(0, 1), "K") << name;
      }
      first_video = false;
    }
    with_video += first_video ? 0 : 1;
  }
  EXPECT_GE(with_video, 2);
  cliptest::FinishDir(dir);
}

}  // namespace
