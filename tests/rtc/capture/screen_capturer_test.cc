// The screen and window capturer under the X server of the test run: the
// scale table, a window painted in a known colour, a window that does not
// exist, and captures of a screen and a window through the device object.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "clipsave/test_util.h"
#include "painted_window.h"
#include "support/log_tap.h"
#include "tovel_rtc/capture/janus_screen_capturer.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

using tovel_rtc::ComputeCaptureScale;
using tovel_rtc::JanusScreenCapturer;

namespace {

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ScreenCapturerScale, ByTable) {
  struct Case {
    int w, h, max;
    tovel_rtc::CaptureScale want;
  } cases[] = {
      {1920, 1080, 640 * 480, {3, 640, 360, 1920, 1080}},
      {1366, 768, 1280 * 720, {2, 682, 384, 1364, 768}},
      {1280, 720, 1280 * 720, {1, 1280, 720, 1280, 720}},
      {801, 600, 1280 * 720, {1, 800, 600, 800, 600}},
      {1280, 800, 0, {1, 1280, 800, 1280, 800}},
      {3, 1, 4, {1, 2, 0, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const tovel_rtc::CaptureScale s = ComputeCaptureScale(c.w, c.h, c.max);
    EXPECT_EQ(s.scale, c.want.scale);
    EXPECT_EQ(s.width, c.want.width);
    EXPECT_EQ(s.height, c.want.height);
    EXPECT_EQ(s.source_width, c.want.source_width);
    EXPECT_EQ(s.source_height, c.want.source_height);
  }
  EXPECT_TRUE(tovel_rtc::IsWindows8OrLater());
}

using capture_test::PaintedWindow;

class FrameSink : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  void OnFrame(const cricket::VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = frame;
    ++count_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  cricket::VideoFrame last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  cricket::VideoFrame last_;
  int count_ = 0;
};

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    thread_.Start();
  }
  void TearDown() override { thread_.Stop(); }
  rtc::Thread thread_;
};

TEST_F(ScreenCapturerTest, WindowInAKnownColourGivesItsI420Values) {
  PaintedWindow window(200, 100, 0xFF0000);  // red
  ASSERT_TRUE(window.ok());
  FrameSink sink;
  {
    JanusScreenCapturer capturer({1, window.id(), 0, -1, ""}, &thread_);
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    cricket::VideoFormat format(640, 480, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
    ASSERT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_RUNNING);
    EXPECT_TRUE(capturer.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return sink.count() >= 3; }, 10000));
    EXPECT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_FAILED);
    thread_.Invoke<void>([&] { capturer.Stop(); });
    capturer.RemoveSink(&sink);
    std::vector<uint32_t> fourccs;
    EXPECT_TRUE(capturer.GetPreferredFourccs(&fourccs));
    EXPECT_EQ(fourccs, (std::vector<uint32_t>{cricket::FOURCC_I420, cricket::FOURCC_ARGB}));
    thread_.Invoke<void>([] {});  // the last posted capture is done
  }
  const cricket::VideoFrame frame = sink.last();
  ASSERT_TRUE(frame.video_frame_buffer());
  auto buffer = frame.video_frame_buffer();
  EXPECT_EQ(buffer->width(), 200);
  EXPECT_EQ(buffer->height(), 100);
  const int y = buffer->data(webrtc::kYPlane)[50 * buffer->stride(webrtc::kYPlane) + 100];
  const int u = buffer->data(webrtc::kUPlane)[25 * buffer->stride(webrtc::kUPlane) + 50];
  const int v = buffer->data(webrtc::kVPlane)[25 * buffer->stride(webrtc::kVPlane) + 50];
  // Pure red in BT.601 studio range.
  EXPECT_NEAR(y, 82, 2);
  EXPECT_NEAR(u, 90, 2);
  EXPECT_NEAR(v, 240, 2);
}

TEST_F(ScreenCapturerTest, MissingWindowFailsToStart) {
  tovel_test::LogTap log;
  JanusScreenCapturer capturer({1, 0x7ffff0, 0, -1, ""}, &thread_);
  cricket::VideoFormat format(640, 480, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
  EXPECT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_FAILED);
  EXPECT_TRUE(log.Has("unable to find window " + std::to_string(0x7ffff0)));
  EXPECT_FALSE(capturer.IsRunning());
  JanusScreenCapturer screen({2, 0, 0, 57, ""}, &thread_);
  EXPECT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return screen.Start(format); }), cricket::CS_FAILED);
  EXPECT_TRUE(log.Has("unable to find screen 57"));
}

TEST_F(ScreenCapturerTest, DeviceObjectCapturesAScreenAndAWindowToFiles) {
  const std::string dir = cliptest::MakeTempDir("screen_capture");
  tovel_rtc::SetRecordFolders({dir});
  webrtc::standin::ResetDevices();
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  PaintedWindow window(320, 240, 0x00FF00);
  ASSERT_TRUE(window.ok());
  tovel_test::LogTap log;
  EXPECT_EQ(device->StartWindow((dir + "/w.flv").c_str(), tovel_rtc::ACM_NONE, 10, 640, 480, 300000, 32000, 0x7ffff0),
            -2);
  EXPECT_TRUE(log.Has("unable to StartWindow "));
  const int screen = device->StartScreen((dir + "/s.mp4").c_str(), tovel_rtc::ACM_NONE, 10, 640, 400, 300000, 32000, -1);
  ASSERT_GE(screen, 2);
  const int win = device->StartWindow((dir + "/w.flv").c_str(), tovel_rtc::ACM_NONE, 10, 640, 480, 300000, 32000,
                                      window.id());
  EXPECT_EQ(win, screen + 1);
  EXPECT_EQ(device->window_capture_id, win);
  tovel_rtc::CaptureStat stat{};
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(win, &stat) && stat.encoded >= 10; }, 20000));
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(screen, &stat) && stat.encoded >= 10; }, 20000));
  EXPECT_TRUE(device->StopCapture(win));
  EXPECT_EQ(device->window_capture_id, 0);
  EXPECT_TRUE(device->StopCapture(screen));
  device->Shutdown();
  struct Want {
    std::string file, width, height;
  } wants[] = {{dir + "/s.mp4", "640", "400"}, {dir + "/w.flv", "320", "240"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const auto streams = cliptest::ProbeStreams(w.file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("width"), w.width);
    EXPECT_EQ(streams[0].at("height"), w.height);
    EXPECT_TRUE(cliptest::DecodesCleanly(w.file));
  }
  // The window's picture: its green in the middle of a decoded frame.
  std::string rgb;
  ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -i '" + dir + "/w.flv' -frames:v 1 -vf crop=2:2:160:120 -f rawvideo "
                          "-pix_fmt rgb24 -",
                          &rgb),
            0);
  ASSERT_GE(rgb.size(), 3u);
  EXPECT_LT(static_cast<unsigned char>(rgb[0]), 40);
  EXPECT_GT(static_cast<unsigned char>(rgb[1]), 210);
  EXPECT_LT(static_cast<unsigned char>(rgb[2]), 40);
  tovel_rtc::SetRecordFolders({});
  cliptest::FinishDir(dir);
}

}  // namespace
