// Stand-in camera and microphone captured to files, read back with ffprobe
// and ffmpeg: codecs, frame counts, the start of both streams and the
// microphone's tone.
#include <gtest/gtest.h>

#include "capture_test_util.h"

namespace {

using capture_test::Packets;

class CaptureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::standin::ResetDevices();
    dir_ = cliptest::MakeTempDir("capture_file");
  }
  void TearDown() override {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
    cliptest::FinishDir(dir_);
  }

  // Camera and microphone for `ms` into `path`; the capture's statistics.
  tovel_rtc::ScreenCapture::Stats Capture(const std::string& path, int audio_mode, int ms,
                                          bool fallback = false) {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    capture.set_force_fallback_encoder(fallback);
    EXPECT_TRUE(camera.Feed(&capture, audio_mode));
    EXPECT_EQ(capture.Start(path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    capture.Stop();
    return capture.stats();
  }

  std::string dir_;
};

class CaptureToFile : public CaptureFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CaptureToFile, CameraAndMicrophone) {
  const std::string path = dir_ + "/lesson" + GetParam();
  const auto stats = Capture(path, tovel_rtc::ACM_MIC, 3000);
  ASSERT_GT(stats.encoded, 20u);

  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  std::string codecs;
  for (const auto& s : streams) {
    codecs += s.at("codec_name") + " ";
    if (s.at("codec_type") == "video") {
      EXPECT_EQ(s.at("width"), "320");
      EXPECT_EQ(s.at("height"), "240");
    }
  }
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  const auto start = Packets(path);
  // Every encoded frame is written (the encoder skips none); the frame being
  // encoded while Stop ran may come too late for the writer.
  EXPECT_LE(start.video_packets, static_cast<int>(stats.encoded));
  EXPECT_GE(start.video_packets, static_cast<int>(stats.encoded) - 1);
  EXPECT_GT(start.audio_packets, 30);  // about 15 AAC frames per second at 16 kHz
  // Within 100 ms on an idle machine; the first picture waits for the
  // encoder's start, which a loaded machine (sanitizer build) delays further.
  EXPECT_NEAR(start.first_video, start.first_audio, 0.3);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  EXPECT_NEAR(capture_test::ToneOf(path), capture_test::kToneHz, 20);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureToFile, ::testing::Values(".flv", ".mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 1);
                         });

TEST_F(CaptureFileTest, FallbackEncoderWithoutSound) {
  const std::string path = dir_ + "/fallback.flv";
  const auto stats = Capture(path, tovel_rtc::ACM_NONE, 1500, true);
  ASSERT_GT(stats.encoded, 5u);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  // The fallback encoder's rate control may skip a frame under load.
  const int packets = Packets(path).video_packets;
  EXPECT_LE(packets, static_cast<int>(stats.encoded));
  EXPECT_GE(packets, static_cast<int>(stats.encoded) * 3 / 4);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
}

}  // namespace
