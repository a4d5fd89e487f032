// Blur rectangles: checked on the decoded recording, inside and outside the
// rectangle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture_test_util.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

namespace {

// Records a still checkerboard through the capture with blur rectangles set, decodes one picture
// near the end of the file and compares pixel variance in three regions: blurring flattens the
// squares and lowers it. A second test needs no recording and checks which rectangles are
// accepted, replaced and cleared.
constexpr int kW = 320, kH = 240;

// An 8x8 checkerboard: high variance that survives encoding.
rtc::scoped_refptr<webrtc::I420Buffer> Checkerboard() {
  rtc::scoped_refptr<webrtc::I420Buffer> b = new rtc::RefCountedObject<webrtc::I420Buffer>(kW, kH);
  uint8_t* y = b->MutableData(webrtc::kYPlane);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) y[r * b->stride(webrtc::kYPlane) + c] = ((r / 8 + c / 8) & 1) ? 220 : 30;
  std::memset(b->MutableData(webrtc::kUPlane), 128, static_cast<size_t>(b->stride(webrtc::kUPlane) * kH / 2));
  std::memset(b->MutableData(webrtc::kVPlane), 128, static_cast<size_t>(b->stride(webrtc::kVPlane) * kH / 2));
  return b;
}

// Mean of the squares minus the square of the mean. Rows are kW bytes apart, without padding, as
// ffmpeg writes raw gray. Equal shares of 30 and 220 give 9025.
double Variance(const cliptest::Bytes& gray, int x0, int y0, int w, int h) {
  double sum = 0, sq = 0;
  for (int r = y0; r < y0 + h; ++r)
    for (int c = x0; c < x0 + w; ++c) {
      const double v = gray[static_cast<size_t>(r * kW + c)];
      sum += v;
      sq += v * v;
    }
  const double n = static_cast<double>(w) * h;
  return sq / n - (sum / n) * (sum / n);
}

TEST(CaptureBlur, OnlyTheRectangleIsSmoothed) {
  const std::string dir = cliptest::MakeTempDir("capture_blur");
  const std::string path = dir + "/blur.flv";
  {
    tovel_rtc::ScreenCaptureFlv capture(15, 2000 * 1024, 48000);
    capture.SetupVideo(15, kW, kH);
    // Fractions of the picture: at 320x240 this covers columns 80 to 240 and rows 60 to 180.
    ASSERT_TRUE(capture.SetBlurRect(1, 0, 6, 0.25f, 0.25f, 0.5f, 0.5f));
    ASSERT_TRUE(capture.SetBlurRect(2, 0, 6, 0.0f, 0.0f, 0.0f, 1.0f));  // width 0: skipped
    ASSERT_EQ(capture.Start(path.c_str()), 0);
    // Stamps are in nanoseconds, 15 pictures per second, and the sleep keeps real time in step
    // with them.
    for (int i = 0; i < 20; ++i) {
      capture.OnFrame(cricket::VideoFrame(Checkerboard(), i * 66666666LL));
      std::this_thread::sleep_for(std::chrono::milliseconds(66));
    }
    capture.Stop();
  }
  const std::string raw = dir + "/last.gray";
  ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -y -sseof -0.3 -i '" + path +
                          "' -frames:v 1 -f rawvideo -pix_fmt gray '" + raw + "'"),
            0);
  const cliptest::Bytes gray = cliptest::ReadFile(raw);
  ASSERT_EQ(gray.size(), static_cast<size_t>(kW * kH));
  std::remove(raw.c_str());
  const double original = Variance(gray, 0, 0, 64, 48);  // a corner the blur does not reach
  // Measured 16 pixels inside each edge, so sharp squares at the border do not raise the result.
  const double inside = Variance(gray, kW / 4 + 16, kH / 4 + 16, kW / 2 - 32, kH / 2 - 32);
  const double right = Variance(gray, kW - 64, kH / 2 - 24, 64, 48);
  EXPECT_GT(original, 4000);  // the checkerboard came through
  EXPECT_LT(inside, original / 4);
  EXPECT_GT(right, original * 0.7);
  cliptest::FinishDir(dir);
}

TEST(CaptureBlur, RectanglesAreCheckedAndCleared) {
  tovel_rtc::ScreenCaptureFlv capture(15, 0, 32000);
  // One bad value each: negative x, y past 1, width past 1, negative height, and NaN, for which
  // every ordered comparison is false.
  const float bad[][4] = {{-0.1f, 0, 1, 1}, {0, 1.5f, 1, 1}, {0, 0, 1.01f, 1}, {0, 0, 1, -1}, {0, 0, NAN, 1}};
  for (const auto& r : bad) EXPECT_FALSE(capture.SetBlurRect(3, 0, 4, r[0], r[1], r[2], r[3]));
  EXPECT_TRUE(capture.SetBlurRect(3, 0, 4, 0, 0, 1, 1));
  EXPECT_TRUE(capture.SetBlurRect(3, 1, 2, 0.5f, 0.5f, 0.5f, 0.5f));  // replaced
  EXPECT_TRUE(capture.SetBlurRect(4, 1, 2, 0.5f, 0.5f, 0.5f, 0.5f));
  EXPECT_TRUE(capture.ClearBlur(3));
  EXPECT_FALSE(capture.ClearBlur(3));
  // -1 clears whatever is left, here rectangle 4, so clearing 4 afterwards finds nothing.
  EXPECT_TRUE(capture.ClearBlur(-1));
  EXPECT_FALSE(capture.ClearBlur(4));
}

}  // namespace
