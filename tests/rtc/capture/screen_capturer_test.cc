// The screen and window capturer under the X server of the test run: the
// scale table, a window painted in a known colour, a window that does not
// exist, and captures of a screen and a window through the device object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <mutex>

#include "clipsave/test_util.h"
#include "painted_window.h"
#include "support/log_tap.h"
#include "support/nginx_rtmp.h"
#include "tovel_rtc/capture/janus_screen_capturer.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

using tovel_rtc::ComputeCaptureScale;
using tovel_rtc::JanusScreenCapturer;

namespace {

// Exercises capture at three levels: the scaling arithmetic alone, a capturer or desktop grabber
// used directly, and the shared device object that encodes to files, HLS and RTMP. Where frames
// arrive in the background, a test paints known pixels, waits until enough frames have come
// through, stops the capture and then checks the result. ScreenCapturerTest owns the thread on
// which capturers are started through Invoke(), and FrameSink keeps the newest frame for the test.
// WaitFor() polls every 10 ms and asks the condition before the clock, so one that already holds
// succeeds even with a timeout of 0.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The scale is the smallest whole divisor that brings the picture within max pixels, and the sides
// are then cut to even numbers. 1920x1080 against 307200 pixels: halved it is 960x540 = 518400,
// still too many, and divided by three 640x360 = 230400 fits. 1366 halved is 683, cut to 682, so
// only 1364 source columns are used. A max of 0 sets no limit, and a height of 1 is cut to 0.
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
  // The frame and the count change under one lock, so a test that has seen count() reach n finds
  // at least the n-th frame in last().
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
  // googletest calls TearDown() even when SetUp() skipped the test, so Stop() also runs on a
  // thread that was never started.
  void TearDown() override { thread_.Stop(); }
  rtc::Thread thread_;
};

TEST_F(ScreenCapturerTest, WindowInAKnownColourGivesItsI420Values) {
  PaintedWindow window(200, 100, 0xFF0000);  // red
  ASSERT_TRUE(window.ok());
  // Declared outside the block so that the sink outlives the capturer, and the last frame can be
  // read once the capturer is gone.
  FrameSink sink;
  {
    JanusScreenCapturer capturer({1, window.id(), 0, -1, ""}, &thread_);
    capturer.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    cricket::VideoFormat format(640, 480, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
    // Invoke() runs Start() on the capturer's own thread and blocks until its result is back, so
    // the state can be compared right here.
    ASSERT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_RUNNING);
    EXPECT_TRUE(capturer.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return sink.count() >= 3; }, 10000));
    // A second Start() on a running capturer must be refused; the first capture is still the one
    // that Stop() ends.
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
  // The samples come from the middle of the window, away from its edges. I420 chroma planes have
  // half the width and height, so luma (100, 50) corresponds to chroma (50, 25).
  const int y = buffer->data(webrtc::kYPlane)[50 * buffer->stride(webrtc::kYPlane) + 100];
  const int u = buffer->data(webrtc::kUPlane)[25 * buffer->stride(webrtc::kUPlane) + 50];
  const int v = buffer->data(webrtc::kVPlane)[25 * buffer->stride(webrtc::kVPlane) + 50];
  // Pure red in BT.601 studio range.
  EXPECT_NEAR(y, 82, 2);
  // For full red, U is about 128 - 0.148 * 255 = 90 and V about 128 + 0.439 * 255 = 240; the
  // margin of 2 takes up rounding.
  EXPECT_NEAR(u, 90, 2);
  EXPECT_NEAR(v, 240, 2);
}

// The pixels of a BGRA desktop frame that are not the window's colour.
int OtherPixels(const webrtc::DesktopFrame& frame, uint8_t b, uint8_t g, uint8_t r) {
  int count = 0;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x) {
      // Rows are stride bytes apart, which need not equal 4 * width. The cast widens the product
      // before it is used as an index.
      const uint8_t* p = &frame.data[static_cast<size_t>(y) * frame.stride + 4 * x];
      // The whole || expression adds 0 or 1, so a pixel that differs in several channels counts
      // once. The fourth byte is not compared.
      count += p[0] != b || p[1] != g || p[2] != r;
    }
  return count;
}

TEST_F(ScreenCapturerTest, CursorIsDrawnWhereItLiesOverTheSource) {
  PaintedWindow window(200, 100, 0x0000FF);  // blue
  ASSERT_TRUE(window.ok());
  auto desktop = webrtc::X11DesktopCapturer::ForWindow(static_cast<unsigned long>(window.id()));
  ASSERT_TRUE(desktop);
  webrtc::DesktopFrame frame;
  // Other tests share the X server and may move the pointer: each look is
  // tried a few times.
  auto look = [&](int x, int y, const std::function<bool(int)>& seen) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      window.MovePointer(x, y);
      // A failed capture just uses up an attempt. On success the frame stays in the outer
      // variable, which the check on the cursor's size below reads again.
      if (desktop->Capture(&frame) && seen(OtherPixels(frame, 0xFF, 0, 0))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(look(60, 40, [](int other) { return other > 0; })) << "no cursor over the window";
  // Only around the pointer: most of the window keeps its colour.
  EXPECT_LT(OtherPixels(frame, 0xFF, 0, 0), 200 * 100 / 4);
  // The position is relative to the window, which is only 200 x 100, so the pointer is well
  // outside it and every pixel must be blue.
  EXPECT_TRUE(look(1000, 600, [](int other) { return other == 0; })) << "a cursor outside the window was drawn";
  // The screen shows it too, at the pointer's place.
  auto screen = webrtc::X11DesktopCapturer::ForScreen(-1);
  ASSERT_TRUE(screen);
  bool drawn = false;
  for (int attempt = 0; attempt < 20 && !drawn; ++attempt) {
    window.MovePointer(60, 40);  // the window is at (10, 10) of the screen
    webrtc::DesktopFrame whole;
    if (!screen->Capture(&whole)) continue;
    // Pointer (60, 40) in the window plus the window's (10, 10) is (70, 50) on the screen. The 10
    // x 10 pixels from there should hold part of the cursor, and one pixel that is not blue is
    // enough.
    for (int y = 50; y < 60 && !drawn; ++y)
      for (int x = 70; x < 80 && !drawn; ++x) {
        const uint8_t* p = &whole.data[static_cast<size_t>(y) * whole.stride + 4 * x];
        drawn = p[0] != 0xFF || p[1] != 0 || p[2] != 0;
      }
  }
  EXPECT_TRUE(drawn);
  window.MovePointer(100000, 100000);  // out of the way of the other captures (clamped to the corner)
}

TEST_F(ScreenCapturerTest, MissingWindowFailsToStart) {
  tovel_test::LogTap log;
  JanusScreenCapturer capturer({1, 0x7ffff0, 0, -1, ""}, &thread_);
  cricket::VideoFormat format(640, 480, cricket::VideoFormat::FpsToInterval(15), cricket::FOURCC_I420);
  EXPECT_EQ(thread_.Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_FAILED);
  // The log carries the id in decimal, 8388592, which is why the expected text goes through
  // to_string().
  EXPECT_TRUE(log.Has("unable to find window " + std::to_string(0x7ffff0)));
  EXPECT_FALSE(capturer.IsRunning());
  // Here a leading 1 goes with a window id in the second field, and a leading 2 with a screen
  // number in the fourth.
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
  // The device object is shared by the tests of this process, so the exact id depends on what ran
  // before. Only the lower bound of 2 and the step of one to the next capture are fixed.
  ASSERT_GE(screen, 2);
  const int win = device->StartWindow((dir + "/w.flv").c_str(), tovel_rtc::ACM_NONE, 10, 640, 480, 300000, 32000,
                                      window.id());
  EXPECT_EQ(win, screen + 1);
  EXPECT_EQ(device->window_capture_id, win);
  tovel_rtc::CaptureStat stat{};
  // Ten encoded pictures at 10 fps take about a second; the 20 seconds leave room for a slow
  // machine.
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(win, &stat) && stat.encoded >= 10; }, 20000));
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(screen, &stat) && stat.encoded >= 10; }, 20000));
  EXPECT_TRUE(device->StopCapture(win));
  EXPECT_EQ(device->window_capture_id, 0);
  EXPECT_TRUE(device->StopCapture(screen));
  device->Shutdown();
  // The 320 x 240 window is below the 640 x 480 limit and keeps its size. The screen must come out
  // at exactly 640 x 400, so the X server needs a fitting size, such as 1280 x 800, which is
  // halved.
  struct Want {
    std::string file, width, height;
  } wants[] = {{dir + "/s.mp4", "640", "400"}, {dir + "/w.flv", "320", "240"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const auto streams = cliptest::ProbeStreams(w.file);
    // Both captures were started with ACM_NONE, so video is the only stream.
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
  // The bounds are loose because the colour has been through lossy coding and a conversion to YUV
  // and back.
  EXPECT_LT(static_cast<unsigned char>(rgb[0]), 40);
  EXPECT_GT(static_cast<unsigned char>(rgb[1]), 210);
  EXPECT_LT(static_cast<unsigned char>(rgb[2]), 40);
  tovel_rtc::SetRecordFolders({});
  cliptest::FinishDir(dir);
}

// The variance of a w x h area of an 8-bit gray picture `stride` wide.
double Variance(const cliptest::Bytes& gray, int stride, int x0, int y0, int w, int h) {
  double sum = 0, sq = 0;
  for (int r = y0; r < y0 + h; ++r)
    for (int c = x0; c < x0 + w; ++c) {
      const double v = gray[static_cast<size_t>(r * stride + c)];
      sum += v;
      sq += v * v;
    }
  const double n = static_cast<double>(w) * h;
  // Mean of the squares minus square of the mean: equal parts of 0 and 100 give 5000 - 2500 =
  // 2500, a flat area gives 0. The area must not be empty, as n is the divisor.
  return sq / n - (sum / n) * (sum / n);
}

TEST_F(ScreenCapturerTest, DeviceObjectCapturesTheScreenToHlsWithBlurAndSegmentsAndToRtmp) {
  tovel_test::NginxRtmp nginx({.record = true});
  ASSERT_TRUE(nginx.Start()) << nginx.LogTail();
  const std::string dir = cliptest::MakeTempDir("screen_capture_hls");
  tovel_rtc::SetRecordFolders({dir});
  webrtc::standin::ResetDevices();
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  // 16-pixel squares at (700, 300): 8-pixel squares at (350, 150) of the
  // half-size capture, away from the pointer's start in the middle.
  PaintedWindow window(320, 240, 0xFFFFFF, 700, 300);
  ASSERT_TRUE(window.ok());
  window.PaintCheckerboard(16, 0x202020);
  window.MovePointer(100000, 100000);

  const std::string hls = dir + "/screen.m3u8";
  const int first = device->StartScreen(hls.c_str(), tovel_rtc::ACM_MIC, 10, 640, 400, 2000 * 1024, 32000, -1);
  ASSERT_GE(first, 2);
  // The microphone goes to one capture at a time: the second one is silent.
  const int second =
      device->StartScreen(nginx.url("screen").c_str(), tovel_rtc::ACM_NONE, 10, 640, 400, 600 * 1024, 32000, -1);
  EXPECT_EQ(second, first + 1);
  // The lower half of the window is blurred, the upper half is not.
  EXPECT_TRUE(device->SetCaptureBlur(first, 1, 0, 6, 0.5f, 0.525f, 0.5f, 0.475f));
  tovel_rtc::CaptureStat stat{};
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(first, &stat) && stat.encoded >= 15; }, 30000));
  EXPECT_TRUE(device->NewSegment(first, "second part"));
  EXPECT_FALSE(device->NewSegment(second, "not HLS"));
  // The count runs on from 15 to 35 so that the segment begun by NewSegment() receives pictures of
  // its own.
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(first, &stat) && stat.encoded >= 35; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return device->GetCaptureStat(second, &stat) && stat.encoded >= 20; }, 30000));
  EXPECT_TRUE(device->StopCapture(second));
  EXPECT_TRUE(device->StopCapture(first));
  device->Shutdown();

  // The HLS output appends its own ending to the path it was given, so the playlist is
  // screen.m3u8.m3u8 and the segments start with "screen.m3u8-".
  const std::string playlist = hls + ".m3u8";
  const cliptest::Bytes bytes = cliptest::ReadFile(playlist);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(", second part\n"), std::string::npos) << text;
  // The loop keeps the last name in the playlist. The blur was switched on after the capture had
  // started, so early pictures may lack it, while the last segment comes well after.
  std::string last_segment;
  for (size_t at = text.find("screen.m3u8-"); at != std::string::npos; at = text.find("screen.m3u8-", at + 1))
    last_segment = text.substr(at, text.find('\n', at) - at);
  ASSERT_FALSE(last_segment.empty()) << text;
  std::string codecs;
  for (const auto& st : cliptest::ProbeStreams(playlist)) codecs += st.at("codec_name") + " ";
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  EXPECT_TRUE(cliptest::DecodesCleanly(playlist));

  const std::string raw = dir + "/frame.gray";
  ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -y -i '" + dir + "/" + last_segment +
                          "' -frames:v 1 -f rawvideo -pix_fmt gray '" + raw + "'"),
            0);
  const cliptest::Bytes gray = cliptest::ReadFile(raw);
  // Raw gray has one byte per pixel and no row padding, so the size proves the dimensions and 640
  // can serve as the stride.
  ASSERT_EQ(gray.size(), 640u * 400u);
  // In the halved picture the window covers x 350 to 510 and y 150 to 270, and the blur starts at
  // 0.525 * 400 = 210. The two areas, y 156 to 203 and 218 to 265, keep clear of that border and
  // of the window's edges.
  const double upper = Variance(gray, 640, 360, 156, 140, 48);
  const double lower = Variance(gray, 640, 360, 218, 140, 48);
  EXPECT_GT(upper, 3000);  // the squares came through
  // Blurring pulls the dark and light squares towards their mean, which lowers the variance.
  // Comparing with the upper half makes the check independent of the encoder's exact levels.
  EXPECT_LT(lower, upper / 4);

  // With a server started apart the recording cannot be read back.
  if (!nginx.external()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nginx closes the recording
    const std::string recorded = nginx.recording("screen");
    const auto streams = cliptest::ProbeStreams(recorded);
    ASSERT_EQ(streams.size(), 1u) << nginx.LogTail();
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width"), "640");
    EXPECT_EQ(streams[0].at("height"), "400");
    EXPECT_TRUE(cliptest::DecodesCleanly(recorded));
  }
  tovel_rtc::SetRecordFolders({});
  cliptest::FinishDir(dir);
}

}  // namespace
