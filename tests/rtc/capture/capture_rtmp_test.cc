// Publishing over RTMP into a real nginx-rtmp: what nginx records, and the
// reconnects after the server goes away and comes back.
#include <gtest/gtest.h>

#include "capture_test_util.h"
#include "support/janus_gateway.h"
#include "support/nginx_rtmp.h"

namespace {

using capture_test::LogLines;
using capture_test::Packets;

class CaptureRtmpTest : public ::testing::Test {
 protected:
  void SetUp() override { webrtc::standin::ResetDevices(); }
  void TearDown() override {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
  }
};

TEST_F(CaptureRtmpTest, CameraAndMicrophoneReachTheServer) {
  tovel_test::NginxRtmp nginx({.record = true});
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  if (nginx.recording("cam").empty()) GTEST_SKIP() << "needs its own nginx to read the recording back";
  LogLines log;
  uint32_t encoded = 0;
  std::vector<int64_t> clicks;
  {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    ASSERT_TRUE(camera.Feed(&capture, tovel_rtc::ACM_MIC));
    ASSERT_EQ(capture.Start(nginx.url("cam").c_str()), 0);
    ASSERT_TRUE(log.WaitFor("OnOpen ", 5000));
    clicks = capture_test::ClickFor(3000, 400);
    capture.Stop();
    encoded = capture.stats().encoded;
  }
  ASSERT_GT(encoded, 20u);
  // nginx closes the recording when the publisher has gone.
  const std::string path = nginx.recording("cam");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cliptest::KeepArtifact(path);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u) << nginx.LogTail();
  const auto start = Packets(path);
  // Frames queued at Stop may be cut off: nearly all reach the server.
  EXPECT_LE(start.video_packets, static_cast<int>(encoded));
  EXPECT_GE(start.video_packets, static_cast<int>(encoded) - 5);
  EXPECT_GT(start.audio_packets, 30);
  // The first picture waits for the encoder's start, which a loaded machine
  // (the publish runs beside nginx and ffmpeg) can delay past 100 ms.
  EXPECT_NEAR(start.first_video, start.first_audio, 0.3);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  EXPECT_NEAR(capture_test::ToneOf(path), capture_test::kToneHz, 20);
  // Sound and picture reach the server as they were captured: each click within 20 ms
  // of the pictures taken with it.
  const auto sync = capture_test::MeasureSync(path, clicks);
  ASSERT_GT(sync.stamped_frames, 20);
  // A publish that lags drops sound by its policy: most clicks reach the server.
  ASSERT_GE(sync.click_offsets_ms.size() * 2, clicks.size());
  EXPECT_TRUE(capture_test::AllWithin(sync.click_offsets_ms, 0, 20))
      << "click offsets (ms, + sound late): " << capture_test::Joined(sync.click_offsets_ms);
}

TEST_F(CaptureRtmpTest, ARefusingServerIsRetriedWithGrowingDelays) {
  const int port = tovel_test::FreeLoopbackPort();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
  LogLines log;
  tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
  // Start answers before any connection is tried.
  ASSERT_EQ(capture.Start(url.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  capture.Stop();
  EXPECT_TRUE(log.Contains("unable to connect to " + url));
  // Attempts after 1 s, then 2 s more: two in 3.6 s, not a tight loop.
  const auto attempts = log.Times("RtmpReconnect ");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_GE(attempts[0], 900);
  EXPECT_GE(attempts[1] - attempts[0], 1900);
  EXPECT_EQ(log.Times("OnClose ").size(), 3u);
  // Stop cancelled the waiting attempt: nothing more after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(log.Times("RtmpReconnect ").size(), 2u);
}

TEST_F(CaptureRtmpTest, PublishingResumesWhenTheServerComesBack) {
  tovel_test::NginxRtmp nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  if (nginx.external()) GTEST_SKIP() << "needs its own nginx to stop and restart it";
  LogLines log;
  capture_test::Camera camera;
  tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
  ASSERT_TRUE(camera.Feed(&capture, tovel_rtc::ACM_MIC));
  ASSERT_EQ(capture.Start(nginx.url("cam").c_str()), 0);
  ASSERT_TRUE(log.WaitFor("OnOpen ", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ASSERT_TRUE(nginx.Kill());
  ASSERT_TRUE(log.WaitFor("OnClose ", 7000));
  // While it is away: attempts 1 s and 2 s apart, each refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GE(log.Times("RtmpReconnect ").size(), 1u);
  EXPECT_LE(log.Times("RtmpReconnect ").size(), 2u);

  ASSERT_TRUE(nginx.Restart()) << nginx.LogTail();
  // The next attempt (at most 4 s away) publishes again.
  for (int i = 0; i < 100 && log.Times("OnOpen ").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(log.Times("OnOpen ").size(), 2u);
  // And the stream plays: ffprobe finds both streams on the server.
  std::string out;
  ASSERT_EQ(cliptest::Run("timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                              nginx.url("cam") + "'",
                          &out),
            0)
      << nginx.LogTail();
  EXPECT_NE(out.find("h264"), std::string::npos) << out;
  EXPECT_NE(out.find("aac"), std::string::npos) << out;
  capture.Stop();
}

}  // namespace
