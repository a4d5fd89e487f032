// The video manager's windows over the engine view of the main window: the host gives the
// manager its windows, lays the shown ones out over the view, and frames handed to the
// manager on other threads show in the main window's pixels at the windows' places.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/CCDirector.h"
#include "dui_test_support.h"
#include "platform/CCApplication.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/cocos_wnd.h"
#include "tovel_dui/dui_setup.h"
#include "tovel_dui/video_wnd_host.h"
#include "tovel_rtc/video/video_frame_access.h"
#include "engine_test_app.h"
#include "x_window_pixels.h"

using namespace DuiLib;
using namespace tovel_dui;
using dui_test::PumpUntil;

namespace {

using TestApp = dui_test::EngineTestApp;

// One colour all over (studio-range I420).
cricket::VideoFrame Solid(int y, int u, int v) {
  const int w = 160, h = 120;
  std::vector<uint8_t> Y(w * h, static_cast<uint8_t>(y)), U(w * h / 4, static_cast<uint8_t>(u)),
      V(w * h / 4, static_cast<uint8_t>(v));
  return tovel_rtc::MakeI420Frame(w, h, Y.data(), w, U.data(), w / 2, V.data(), w / 2, 0);
}

bool Near(const uint8_t* p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 12 && std::abs(p[1] - g) <= 12 && std::abs(p[2] - b) <= 12;
}

RECT Centre(const RECT& rc) { return RECT{rc.left + rc.Width() / 2, rc.top + rc.Height() / 2, 0, 0}; }

TEST(VideoWndHostTest, ShownWindowsAreLaidOutOverTheViewAndShowFramesFromOtherThreads) {
  REQUIRE_DISPLAY();
  CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
  TestApp app;
  app.addFrameHook(PumpNativeWindows);
  tovel_rtc::IVideoMgr* videos = tovel_rtc::IVideoMgr::current();

  BaseTopDialog* w = CreateMainWindow("Tovel video windows");
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  PumpUntil([&] { return IsZoomed(hwnd); });
  ASSERT_TRUE(w->GetPageTab()->SelectItem(1));
  CocosWnd* control = CocosWnd::Instance();
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->CreateGLView());
  ASSERT_TRUE(ShowVideoWindowsOverView());
  ASSERT_TRUE(ShowVideoWindowsOverView());  // once: the same host stays
  auto* host = dynamic_cast<VideoWndHost*>(control->GetOverlay());
  ASSERT_TRUE(host);

  // Two windows from the start (the two-window layout needs nothing more), more through
  // the list layout; none shown yet.
  EXPECT_EQ(videos->GetVideoCount(), 2);
  EXPECT_TRUE(videos->InitLayout(0, 2));
  // A script's count beyond what the host makes gives the windows it made, at once.
  EXPECT_TRUE(videos->InitLayout(1, INT_MAX));
  EXPECT_EQ(videos->GetVideoCount(), 65);
  ASSERT_TRUE(videos->InitLayout(1, 3));
  ASSERT_EQ(videos->GetVideoCount(), 3);
  app.step();
  EXPECT_TRUE(host->Layout().empty());

  const char* names[3] = {"own", "far", "silent"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(videos->SetVideoName(i, names[i]));
    ASSERT_TRUE(videos->SetVideoVisible(i, true));
  }
  // Frames come from a decoding thread.
  std::thread producer([&] {
    cricket::VideoFrame red = Solid(81, 90, 240), blue = Solid(41, 240, 110);
    EXPECT_EQ(videos->RenderFrame("own", &red), 1);
    EXPECT_EQ(videos->RenderFrame("far", &blue), 1);
  });
  producer.join();

  Image image;
  auto capture = [&] {
    app.step();
    RequestWindowCapture(hwnd);
    app.step();
    return TakeWindowCapture(hwnd, &image);
  };
  // Three shown windows: a grid of two columns and two rows over the view.
  const RECT view = control->GetPos();
  std::vector<VideoWndHost::Placed> placed;
  ASSERT_TRUE(PumpUntil([&] {
    if (!capture()) return false;
    placed = host->Layout();
    if (placed.size() != 3) return false;
    RECT a = Centre(placed[0].rect), b = Centre(placed[1].rect);
    return Near(image.Pixel(a.left, a.top), 255, 0, 0) && Near(image.Pixel(b.left, b.top), 0, 0, 255);
  }));
  dui_test::SaveArtifact(image, "video_windows_over_view.png");
  EXPECT_EQ(placed[0].rect, (RECT{view.left, view.top, view.left + view.Width() / 2, view.top + view.Height() / 2}));
  EXPECT_EQ(placed[1].rect.left, view.left + view.Width() / 2);
  EXPECT_EQ(placed[1].rect.right, view.right);
  EXPECT_EQ(placed[2].rect.top, view.top + view.Height() / 2);
  EXPECT_EQ(placed[2].rect.bottom, view.bottom);
  // A window without a frame is its background; the fourth cell is the engine's.
  RECT c = Centre(placed[2].rect);
  EXPECT_TRUE(Near(image.Pixel(c.left, c.top), 0, 0, 0));
  // The pictures keep their aspect: bars of the background beside the red picture.
  EXPECT_TRUE(Near(image.Pixel(placed[0].rect.left + 1, Centre(placed[0].rect).top), 0, 0, 0));

  // A new picture alone reaches the screen without a whole frame: on the X window (not a
  // capture, which asks for a whole frame) the changed window shows it, in its place, and
  // the other windows and the controls around the view stay as they were.
  ASSERT_GT(view.top, 2);
  const unsigned long xwindow = GetX11WindowId(hwnd);
  Image before, after;
  ASSERT_TRUE(dui_test::ReadXWindowPixels(xwindow, &before));
  std::thread second([&] {
    cricket::VideoFrame green = Solid(145, 54, 34);
    EXPECT_EQ(videos->RenderFrame("own", &green), 1);
  });
  second.join();
  const RECT own = Centre(placed[0].rect), far = Centre(placed[1].rect), empty = Centre(placed[2].rect);
  ASSERT_TRUE(PumpUntil([&] {
    app.step();
    return dui_test::ReadXWindowPixels(xwindow, &after) && Near(after.Pixel(own.left, own.top), 0, 255, 0);
  }));
  EXPECT_TRUE(Near(after.Pixel(far.left, far.top), 0, 0, 255));
  EXPECT_TRUE(Near(after.Pixel(empty.left, empty.top), 0, 0, 0));
  ASSERT_EQ(before.width, after.width);
  for (int x : {1, before.width / 2, before.width - 2}) {
    const uint8_t* was = before.Pixel(x, view.top - 2);
    const uint8_t* is = after.Pixel(x, view.top - 2);
    EXPECT_TRUE(Near(is, was[0], was[1], was[2])) << "control pixel at " << x;
  }

  // Hiding one: the other two share the view, side by side, and keep their pictures (the
  // first one its new one).
  ASSERT_TRUE(videos->SetVideoVisible(1, false));
  ASSERT_TRUE(PumpUntil([&] {
    if (!capture()) return false;
    placed = host->Layout();
    return placed.size() == 2 && placed[1].index == 2;
  }));
  EXPECT_EQ(placed[0].rect, (RECT{view.left, view.top, view.left + view.Width() / 2, view.bottom}));
  RECT a = Centre(placed[0].rect);
  EXPECT_TRUE(Near(image.Pixel(a.left, a.top), 0, 255, 0));
  bool visible = true;
  EXPECT_TRUE(videos->GetVideoVisible(1, &visible));
  EXPECT_FALSE(visible);

  // The window goes: its video windows leave the manager's table with it, and a late frame
  // reaches no window.
  DestroyWindow(hwnd);
  EXPECT_EQ(CocosWnd::Instance(), nullptr);
  EXPECT_EQ(videos->GetVideoCount(), 0);
  std::thread late([&] {
    cricket::VideoFrame red = Solid(81, 90, 240);
    EXPECT_EQ(videos->RenderFrame("own", &red), 0);
  });
  late.join();
  app.step();
}

}  // namespace
