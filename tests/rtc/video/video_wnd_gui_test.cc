// The video window hosted in a native window of the window layer: the host copies the video
// window's surface to the screen on every paint, and the pixels read back from the native
// window show the colour bars letterboxed at the expected place and scale.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "duilib/UIWinApi.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "tovel_rtc/video/video_wnd.h"

namespace {

using namespace DuiLib;

// Four vertical bars, 80 pixels each: red, green, blue, white (320x240, studio-range I420).
cricket::VideoFrame BarsFrame() {
  const int w = 320, h = 240;
  const int Y[4] = {81, 145, 41, 235}, U[4] = {90, 54, 240, 128}, V[4] = {240, 34, 110, 128};
  std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      y[row * w + col] = static_cast<uint8_t>(Y[col / 80]);
      u[(row / 2) * (w / 2) + col / 2] = static_cast<uint8_t>(U[col / 80]);
      v[(row / 2) * (w / 2) + col / 2] = static_cast<uint8_t>(V[col / 80]);
    }
  return tovel_rtc::MakeI420Frame(w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2, 0);
}

bool Near(const uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - b) <= 12;
}

TEST(VideoWindowOnScreen, HostedWindowShowsTheLetterboxedBars) {
  const int width = 400, height = 150;
  tovel_rtc::CVideoWnd video;
  ASSERT_TRUE(video.Create("member", 0, 0, width, height));
  video.fill = false;
  video.background = 0x604020;  // R 0x20, G 0x40, B 0x60

  int paints = 0;
  HWND hwnd = CreateWindowEx(0, "VideoWnd", "video window", WS_POPUP, 0, 0, width, height, nullptr,
                             [&](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                               if (msg != WM_PAINT) return DefWindowProc(h, msg, wp, lp);
                               ++paints;
                               GLFWwindow* glfw = GetGLFWWindow(h);
                               if (!glfw) return 0;
                               glfwMakeContextCurrent(glfw);
                               std::vector<uint8_t> px = video.Snapshot();
                               // GL rows run bottom-up.
                               std::vector<uint8_t> flipped(px.size());
                               for (int y = 0; y < height; ++y)
                                 std::copy_n(&px[static_cast<size_t>(height - 1 - y) * width * 4], width * 4,
                                             &flipped[static_cast<size_t>(y) * width * 4]);
                               glViewport(0, 0, width, height);
                               glWindowPos2i(0, 0);
                               glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                               glDrawPixels(width, height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
                               PresentWindow(h);
                               return 0;
                             });
  ASSERT_TRUE(hwnd);
  video.SetRedrawCallback([hwnd] { InvalidateRect(hwnd); });
  ShowWindow(hwnd, SW_SHOW);
  cricket::VideoFrame frame = BarsFrame();
  video.ShowFrame(&frame);
  PumpMessages();
  EXPECT_GE(paints, 1);  // the redraw request reached the native window

  Image image;
  ASSERT_TRUE(CaptureWindowNow(hwnd, &image));
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  // Bars of background left and right of a 200x150 picture; inside, four bars of 50 pixels.
  for (int y : {0, 75, 149}) {
    EXPECT_TRUE(Near(image.Pixel(0, y), 0x20, 0x40, 0x60));
    EXPECT_TRUE(Near(image.Pixel(99, y), 0x20, 0x40, 0x60));
    EXPECT_TRUE(Near(image.Pixel(300, y), 0x20, 0x40, 0x60));
    EXPECT_TRUE(Near(image.Pixel(399, y), 0x20, 0x40, 0x60));
    EXPECT_TRUE(Near(image.Pixel(101, y), 255, 0, 0));
    EXPECT_TRUE(Near(image.Pixel(148, y), 255, 0, 0));
    EXPECT_TRUE(Near(image.Pixel(151, y), 0, 255, 0));
    EXPECT_TRUE(Near(image.Pixel(198, y), 0, 255, 0));
    EXPECT_TRUE(Near(image.Pixel(201, y), 0, 0, 255));
    EXPECT_TRUE(Near(image.Pixel(248, y), 0, 0, 255));
    EXPECT_TRUE(Near(image.Pixel(251, y), 255, 255, 255));
    EXPECT_TRUE(Near(image.Pixel(298, y), 255, 255, 255));
  }
  // What the screen shows is exactly the video window's own picture.
  std::vector<uint8_t> own = video.Snapshot();
  size_t differing = 0;
  for (size_t i = 0; i < own.size(); i += 4)
    if (own[i] != image.rgba[i] || own[i + 1] != image.rgba[i + 1] || own[i + 2] != image.rgba[i + 2]) ++differing;
  EXPECT_EQ(differing, 0u);
  if (const char* dir = getenv("TOVEL_TEST_ARTIFACTS")) SavePng(std::string(dir) + "/video_window.png", image);

  video.SetRedrawCallback(nullptr);
  DestroyWindow(hwnd);
  PumpMessages();
}

}  // namespace
