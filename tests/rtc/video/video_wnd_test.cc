// The video window's picture, read back pixel by pixel: a known pattern of colour bars
// letterboxed into windows of other aspects, stretched when the window fills, the level bar,
// and the way frames reach the window through the video manager under a stream name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_mgr.h"
#include "tovel_rtc/video/video_wnd.h"

namespace {

using tovel_rtc::CVideoWnd;

struct Rgb {
  int r, g, b;
};

const Rgb kBars[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// A 320x240 I420 frame of four vertical bars (red, green, blue, white), 80 pixels each.
cricket::VideoFrame BarsFrame(int64_t ts = 1000) {
  const int w = 320, h = 240;
  std::vector<uint8_t> y(w * h), u((w / 2) * (h / 2)), v((w / 2) * (h / 2));
  auto yuv = [](Rgb c, int* Y, int* U, int* V) {  // BT.601 studio range
    *Y = static_cast<int>(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255 + 0.5);
    *U = static_cast<int>(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255 + 0.5);
    *V = static_cast<int>(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255 + 0.5);
  };
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      int Y, U, V;
      yuv(kBars[col / 80], &Y, &U, &V);
      y[row * w + col] = static_cast<uint8_t>(Y);
      if (row % 2 == 0 && col % 2 == 0) {
        u[(row / 2) * (w / 2) + col / 2] = static_cast<uint8_t>(U);
        v[(row / 2) * (w / 2) + col / 2] = static_cast<uint8_t>(V);
      }
    }
  return tovel_rtc::MakeI420Frame(w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2, ts);
}

::testing::AssertionResult PixelIs(const std::vector<uint8_t>& rgba, int width, int x, int y, Rgb want) {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  if (std::abs(p[0] - want.r) <= 12 && std::abs(p[1] - want.g) <= 12 && std::abs(p[2] - want.b) <= 12)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
                                       << int(p[2]) << " want " << want.r << "," << want.g << "," << want.b;
}

const Rgb kBackground{0x20, 0x40, 0x60};
const tovel_rtc::ColorRef kBackgroundRef = 0x604020;  // 0x00BBGGRR

TEST(VideoWindowPicture, LetterboxesTheBarsIntoWindowsOfOtherAspects) {
  struct Case {
    int width, height;
    int left, top, pictureWidth, pictureHeight;  // where the 4:3 picture must land
  } cases[] = {
      {400, 150, 100, 0, 200, 150},  // wider window: bars left and right
      {200, 300, 0, 75, 200, 150},   // taller window: bars above and below
      {160, 120, 0, 0, 160, 120},    // same aspect, half the size: no bars
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    CVideoWnd wnd;
    ASSERT_TRUE(wnd.Create("test", 0, 0, c.width, c.height));
    wnd.fill = false;
    wnd.background = kBackgroundRef;
    cricket::VideoFrame frame = BarsFrame();
    wnd.ShowFrame(&frame);
    EXPECT_EQ(wnd.pictureWidth(), 320);
    EXPECT_EQ(wnd.pictureHeight(), 240);
    std::vector<uint8_t> px = wnd.Snapshot();
    ASSERT_EQ(px.size(), static_cast<size_t>(c.width) * c.height * 4);
    // The letterbox bars have the background colour, right up to the picture's edge.
    if (c.left > 0) {
      EXPECT_TRUE(PixelIs(px, c.width, 0, c.height / 2, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.left - 1, c.height / 2, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.left + c.pictureWidth, c.height / 2, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.width - 1, c.height / 2, kBackground));
    }
    if (c.top > 0) {
      EXPECT_TRUE(PixelIs(px, c.width, c.width / 2, 0, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.width / 2, c.top - 1, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.width / 2, c.top + c.pictureHeight, kBackground));
      EXPECT_TRUE(PixelIs(px, c.width, c.width / 2, c.height - 1, kBackground));
    }
    // Inside, the four bars at the scale of the picture: each a quarter of its width, on
    // every row of it (first, middle and last).
    for (int bar = 0; bar < 4; ++bar) {
      int barWidth = c.pictureWidth / 4;
      int first = c.left + bar * barWidth + 1, last = c.left + (bar + 1) * barWidth - 2;
      for (int y : {c.top, c.top + c.pictureHeight / 2, c.top + c.pictureHeight - 1}) {
        EXPECT_TRUE(PixelIs(px, c.width, first, y, kBars[bar])) << "bar " << bar;
        EXPECT_TRUE(PixelIs(px, c.width, last, y, kBars[bar])) << "bar " << bar;
      }
    }
  }
}

TEST(VideoWindowPicture, FillStretchesAndLevelBarAndHiddenWindowKeepsNothing) {
  CVideoWnd wnd;
  ASSERT_TRUE(wnd.Create("fill", 0, 0, 400, 100));
  wnd.background = kBackgroundRef;
  cricket::VideoFrame frame = BarsFrame();
  wnd.ShowFrame(&frame);
  std::vector<uint8_t> px = wnd.Snapshot();
  // Stretched over the whole window: four bars of 100 pixels, no background anywhere.
  for (int bar = 0; bar < 4; ++bar) {
    EXPECT_TRUE(PixelIs(px, 400, bar * 100 + 1, 0, kBars[bar]));
    EXPECT_TRUE(PixelIs(px, 400, bar * 100 + 98, 99, kBars[bar]));
  }

  // The level bar: 5 rows high, as long as (volIn + volOut) / 32727 of the width.
  wnd.levelMark = true;
  tovel_rtc::MemberStats stats;
  stats.volIn = 8000;
  stats.volOut = 8000;  // about half: green
  wnd.UpdateLevel(&stats);
  px = wnd.Snapshot();
  EXPECT_TRUE(PixelIs(px, 400, 0, 0, {21, 194, 60}));
  EXPECT_TRUE(PixelIs(px, 400, 190, 4, {21, 194, 60}));
  EXPECT_TRUE(PixelIs(px, 400, 200, 0, kBars[2]));   // beyond the level: the picture
  EXPECT_TRUE(PixelIs(px, 400, 190, 5, kBars[1]));   // below the bar: the picture

  // Cleared: only the background is left.
  wnd.levelMark = false;
  wnd.ClearFrame();
  px = wnd.Snapshot();
  EXPECT_TRUE(PixelIs(px, 400, 200, 50, kBackground));

  // A hidden window drops its frames.
  wnd.Show(false);
  wnd.ShowFrame(&frame);
  EXPECT_EQ(wnd.pictureWidth(), 0);
}

TEST(VideoWindowPicture, VideoManagerDrawsAStreamIntoTheWindowsShowingIt) {
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  CVideoWnd shown, other;
  ASSERT_TRUE(shown.Create("a", 0, 0, 320, 240));
  ASSERT_TRUE(other.Create("b", 0, 0, 320, 240));
  ASSERT_TRUE(mgr->SetWindow(70, &shown));
  ASSERT_TRUE(mgr->SetWindow(71, &other));
  snprintf(shown.name, sizeof(shown.name), "%s", "member-7");
  snprintf(other.name, sizeof(other.name), "%s", "member-8");

  cricket::VideoFrame frame = BarsFrame(4242);
  EXPECT_EQ(mgr->RenderFrame("member-7", &frame), 1);
  EXPECT_EQ(shown.pictureWidth(), 320);
  EXPECT_EQ(other.pictureWidth(), 0);
  std::vector<uint8_t> px = shown.Snapshot();
  EXPECT_TRUE(PixelIs(px, 320, 40, 120, kBars[0]));
  EXPECT_TRUE(PixelIs(px, 320, 280, 120, kBars[3]));

  // The latest frame is kept for pull consumers, once per time stamp.
  int64_t stamp = -1;
  tovel_rtc::FrameBufferRef buffer = mgr->GetLastFrame("member-7", &stamp);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width(), 320);
  EXPECT_FALSE(mgr->GetLastFrame("member-7", &stamp));
  EXPECT_FALSE(mgr->GetLastFrame("nobody", nullptr));

  // A null frame clears the stream.
  EXPECT_EQ(mgr->RenderFrame("member-7", nullptr), 1);
  EXPECT_EQ(shown.pictureWidth(), 0);
  EXPECT_FALSE(mgr->GetLastFrame("member-7", nullptr));
  mgr->SetWindow(70, nullptr);
  mgr->SetWindow(71, nullptr);
}

TEST(VideoMgrTest, TakeNewFrameHandsEachNewFrameToEveryConsumerOnce) {
  tovel_rtc::IVideoMgr* mgr = tovel_rtc::IVideoMgr::current();
  int64_t stamp = 0;
  EXPECT_FALSE(mgr->TakeNewFrame("take-nobody", &stamp));
  EXPECT_EQ(stamp, -1);
  // Two frames with the same time stamp are still two frames.
  cricket::VideoFrame frame = BarsFrame(77);
  mgr->RenderFrame("take-7", &frame);
  int64_t first = 0, second = 0;
  tovel_rtc::FrameBufferRef a = mgr->TakeNewFrame("take-7", &first);
  ASSERT_TRUE(a);
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(mgr->TakeNewFrame("take-7", &first));
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(mgr->TakeNewFrame("take-7", &second));  // another consumer gets it too
  EXPECT_TRUE(mgr->GetLastFrame("take-7", nullptr));   // and the stored frame stays
  mgr->RenderFrame("take-7", &frame);
  EXPECT_TRUE(mgr->TakeNewFrame("take-7", &first));
  EXPECT_EQ(first, 2);
  // A cleared stream is unknown; when it comes back its stamps go on.
  mgr->RenderFrame("take-7", nullptr);
  EXPECT_FALSE(mgr->TakeNewFrame("take-7", &first));
  EXPECT_EQ(first, -1);
  mgr->RenderFrame("take-7", &frame);
  EXPECT_TRUE(mgr->TakeNewFrame("take-7", &second));
  EXPECT_EQ(second, 3);
  EXPECT_FALSE(mgr->TakeNewFrame("take-7", nullptr));
  mgr->RenderFrame("take-7", nullptr);
}

// Frames made by ffmpeg's own sources, shown at their own size (so no scaling is involved)
// and read back, against ffmpeg's conversion of the same planes to RGB (BT.601, studio
// range, each chroma sample for its 2x2 pixels). The sources cover saturated bars,
// gradients and fine detail; a window shown less than the whole frame (odd sizes, rows
// longer than the picture) checks the chroma planes' rounding and the strides.
TEST(VideoWindowPicture, ShowsFfmpegFramesInTheColoursFfmpegConvertsThemTo) {
  struct Case {
    const char* source;
    int width, height;          // the frame ffmpeg makes and converts
    int shownWidth, shownHeight;  // its top-left part given to the window
  } cases[] = {
      {"smptebars", 320, 240, 320, 240},   {"rgbtestsrc", 320, 240, 320, 240},
      {"testsrc2", 640, 360, 640, 360},    {"mandelbrot", 160, 120, 160, 120},
      {"yuvtestsrc", 322, 242, 321, 241},  {"testsrc", 320, 240, 317, 200},
  };
  const std::string dir = cliptest::MakeTempDir("video-window-colours");
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(std::string(c.source) + " " + size + " shown " + std::to_string(c.shownWidth) + "x" +
                 std::to_string(c.shownHeight));
    const std::string yuv = dir + "/" + c.source + ".yuv", rgb = dir + "/" + c.source + ".rgb";
    ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -nostdin -y -f lavfi -i '" + std::string(c.source) +
                            "=size=" + size + ":rate=1' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + yuv +
                            "' 2>&1"),
              0);
    ASSERT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt yuv420p -s " + size +
                            " -i '" + yuv + "' -pix_fmt rgb24 -f rawvideo '" + rgb + "' 2>&1"),
              0);
    const cliptest::Bytes planes = cliptest::ReadFile(yuv), want = cliptest::ReadFile(rgb);
    const int cw = c.width / 2;
    const size_t ySize = static_cast<size_t>(c.width) * c.height, cSize = ySize / 4;
    ASSERT_EQ(planes.size(), ySize + 2 * cSize);
    ASSERT_EQ(want.size(), ySize * 3);

    CVideoWnd wnd;
    ASSERT_TRUE(wnd.Create("colours", 0, 0, c.shownWidth, c.shownHeight));
    wnd.ShowI420(planes.data(), c.width, planes.data() + ySize, cw, planes.data() + ySize + cSize, cw, c.shownWidth,
                 c.shownHeight);
    const std::vector<uint8_t> px = wnd.Snapshot();
    ASSERT_EQ(px.size(), static_cast<size_t>(c.shownWidth) * c.shownHeight * 4);
    int worst = 0, worstX = 0, worstY = 0;
    size_t opaque = 0;
    for (int y = 0; y < c.shownHeight; ++y)
      for (int x = 0; x < c.shownWidth; ++x) {
        const uint8_t* got = &px[(static_cast<size_t>(y) * c.shownWidth + x) * 4];
        const uint8_t* ref = &want[(static_cast<size_t>(y) * c.width + x) * 3];
        opaque += got[3] == 255;
        for (int k = 0; k < 3; ++k) {
          const int d = std::abs(got[k] - ref[k]);
          if (d > worst) {
            worst = d;
            worstX = x;
            worstY = y;
          }
        }
      }
    EXPECT_EQ(opaque, static_cast<size_t>(c.shownWidth) * c.shownHeight);
    // Both are integer forms of the same formula: 3 levels apart at most (so was the
    // scalar conversion this program had before); a swapped plane, the full range or
    // another matrix is tens of levels off.
    EXPECT_LE(worst, 3) << "at (" << worstX << "," << worstY << ")";
  }
  cliptest::FinishDir(dir);
}

}  // namespace
