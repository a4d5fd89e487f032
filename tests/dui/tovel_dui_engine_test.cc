// The engine's view inside the main window: CocosWnd creates the director's view
// through itself as host, the engine's frames land in the control's rectangle and
// the control's size reaches the engine's frame and the application.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/CCDirector.h"
#include "dui_test_support.h"
#include "platform/CCApplication.h"
#include "platform/CCGLView.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/cocos_wnd.h"
#include "tovel_dui/dui_setup.h"
#include "engine_test_app.h"

using namespace DuiLib;
using namespace tovel_dui;
using dui_test::PumpUntil;

namespace {

using TestApp = dui_test::EngineTestApp;

TEST(CocosWndEngineTest, CreateGLViewDrawsTheEngineIntoTheCocosControl) {
  if (!dui_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
  TestApp app;
  app.addFrameHook(PumpNativeWindows);
  auto* director = cocos2d::Director::getInstance();
  ASSERT_EQ(director->getOpenGLView(), nullptr);

  BaseTopDialog* w = CreateMainWindow("Tovel engine view");
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  PumpUntil([&] { return IsZoomed(hwnd); });
  ASSERT_TRUE(w->GetPageTab()->SelectItem(1));
  PumpMessages();
  UpdateWindow(hwnd);

  CocosWnd* control = CocosWnd::Instance();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->CreateGLView());
  cocos2d::GLView* view = director->getOpenGLView();
  ASSERT_TRUE(view);
  // Once per process: a second call finds the view and makes nothing.
  EXPECT_TRUE(control->CreateGLView());
  EXPECT_EQ(director->getOpenGLView(), view);

  RECT rc = control->GetPos();
  EXPECT_EQ(view->getFrameSize().width, static_cast<float>(rc.Width()));
  EXPECT_EQ(view->getFrameSize().height, static_cast<float>(rc.Height()));
  ASSERT_FALSE(app.sizes.empty());
  EXPECT_EQ(app.sizes.back(), std::make_pair(rc.Width(), rc.Height()));
  // Every placement of the control after the view exists tells the application once.
  size_t before = app.sizes.size();
  control->SetPos(control->GetPos(), true);
  EXPECT_EQ(app.sizes.size(), before + 1);

  // With the view there, an attached window is kept over the control.
  HWND hosted = CreateWindowEx(0, "hosted", "hosted", 0, 0, 0, 50, 50, nullptr, nullptr);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(control->Attach(hosted), 1);
  POINT origin{rc.left, rc.top};
  ClientToScreen(hwnd, &origin);
  RECT placed{};
  EXPECT_TRUE(PumpUntil([&] {
    GetWindowRect(hosted, &placed);
    return placed.left == origin.x && placed.top == origin.y && placed.Width() == rc.Width();
  }));
  EXPECT_EQ(placed.Height(), rc.Height());
  control->Detach();
  DestroyWindow(hosted);

  // One engine frame, read back: the engine's clear colour fills the control only.
  director->setClearColor(cocos2d::Color4F(1.0f, 0.0f, 1.0f, 1.0f));
  app.step();
  RequestWindowCapture(hwnd);
  app.step();
  Image image;
  ASSERT_TRUE(TakeWindowCapture(hwnd, &image));
  dui_test::SaveArtifact(image, "engine_in_main_window.png");
  auto magenta = [&](int x, int y) {
    const uint8_t* p = image.Pixel(x, y);
    return p[0] == 255 && p[1] == 0 && p[2] == 255;
  };
  EXPECT_TRUE(magenta(rc.left + 2, rc.top + 2));
  EXPECT_TRUE(magenta(rc.right - 3, rc.bottom - 3));
  EXPECT_FALSE(magenta(rc.left + 2, rc.top - 3));  // the title bar stays the window's

  // Another page over the view: the engine draws nothing, frames of an unchanged
  // window present nothing, and the window shows the page.
  ASSERT_TRUE(w->GetPageTab()->SelectItem(0));
  for (int i = 0; i < 3; ++i) app.step();
  RequestWindowCapture(hwnd);
  app.step();
  ASSERT_TRUE(TakeWindowCapture(hwnd, &image));
  EXPECT_FALSE(magenta(rc.left + 2, rc.top + 2));
  EXPECT_FALSE(magenta(rc.right - 3, rc.bottom - 3));
  ASSERT_TRUE(w->GetPageTab()->SelectItem(1));
  app.step();

  // Restoring the window shrinks the control: the engine's frame follows, in pixels.
  ShowWindow(hwnd, SW_RESTORE);
  PumpUntil([&] {
    app.step();
    return control->GetPos().Width() < rc.Width();
  });
  RECT small = control->GetPos();
  ASSERT_LT(small.Width(), rc.Width());
  EXPECT_EQ(view->getFrameSize().width, static_cast<float>(small.Width()));
  EXPECT_EQ(view->getFrameSize().height, static_cast<float>(small.Height()));
  EXPECT_EQ(app.sizes.back(), std::make_pair(small.Width(), small.Height()));

  // The window goes: the view stays the director's but draws nowhere.
  DestroyWindow(hwnd);
  EXPECT_EQ(CocosWnd::Instance(), nullptr);
  app.step();
  EXPECT_EQ(director->getOpenGLView(), view);
}

}  // namespace
