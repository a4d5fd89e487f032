// The module baseWindow on the real main window under X (Xvfb in the test
// run), the pointer moved by xdotool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "duilib/UIlib.h"
#include "lua_test_support.h"
#include "tovel_dui/base_top_dialog.h"

using cocos_test::LuaModuleFixture;
using namespace DuiLib;
using tovel_dui::BaseTopDialog;

namespace {

// A variable that is set but empty counts as no display.
bool HaveDisplay() { return getenv("DISPLAY") && *getenv("DISPLAY"); }

// Tries at most 3000 rounds, testing the condition before each one. The test after the loop also
// counts a condition that only the last round fulfilled.
bool PumpWindowsUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) WaitAndPumpMessages(10);
  return done();
}

class LuaBaseWindowTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip, so TearDown must cope with a SetUp that did
    // nothing.
    if (!HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    LuaModuleFixture::SetUp();
    CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin");
    CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
    tovel_dui::MainWindowHooks hooks;
    // The hook refers to the fixture, which is why TearDown clears the hooks before the fixture is
    // destroyed.
    hooks.show_device_settings = [this] { ++settings_opened_; };
    BaseTopDialog::SetHooks(hooks);
  }
  void TearDown() override {
    if (BaseTopDialog* w = BaseTopDialog::MainWindow(); w && IsWindow(w->GetHWND())) DestroyWindow(w->GetHWND());
    BaseTopDialog::SetHooks({});
    PumpMessages();
    LuaModuleFixture::TearDown();
  }

  static void MovePointer(int x, int y) {
    std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y);
    ASSERT_EQ(system(command.c_str()), 0) << command;
    // Waits until the new position can be read back, so the baseWindow call that follows sees it.
    // A failed assertion here leaves only this helper, not the test that called it.
    POINT pt;
    ASSERT_TRUE(PumpWindowsUntil([&] { return GetCursorPos(&pt) && pt.x == x && pt.y == y; }));
  }
  static RECT Rect(HWND hwnd) {
    RECT rc;
    GetWindowRect(hwnd, &rc);
    return rc;
  }

  int settings_opened_ = 0;
};

TEST_F(LuaBaseWindowTest, WithoutAMainWindowEveryFunctionGivesItsDefault) {
  ASSERT_EQ(BaseTopDialog::MainWindow(), nullptr);
  // The defaults differ: the title counts as shown and setFullScreen reports success even with a
  // table, while showTitle and showOption report failure.
  EXPECT_EQ(Run(R"lua(
    baseWindow.movebegin() baseWindow.moving() baseWindow.maximize() baseWindow.minimize()
    baseWindow.restore() baseWindow.close() baseWindow.bringtotop()
    assert(baseWindow.isShowTitle() == true)
    assert(baseWindow.showTitle(true) == false)
    assert(baseWindow.showOption() == false)
    assert(baseWindow.isZoomed() == false)
    assert(baseWindow.getFullScreen() == false)
    assert(baseWindow.setFullScreen(false) == true)
    assert(baseWindow.setFullScreen({}) == true)
    return 1)lua"),
            1);
  EXPECT_EQ(settings_opened_, 0);
}

TEST_F(LuaBaseWindowTest, DragMovesTheWindowByThePointersDisplacement) {
  if (system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  BaseTopDialog* w = tovel_dui::CreateMainWindow("Drag test");
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  // The main window starts maximised, and the first half of the test needs that state.
  ASSERT_TRUE(PumpWindowsUntil([&] { return IsZoomed(hwnd); }));
  EXPECT_EQ(Eval("baseWindow.isZoomed()"), "true");

  // A maximised window stays where it is.
  RECT zoomed = Rect(hwnd);
  MovePointer(200, 200);
  Run("baseWindow.movebegin()");
  MovePointer(260, 230);
  Run("baseWindow.moving()");
  PumpMessages();
  EXPECT_EQ(Rect(hwnd).left, zoomed.left);
  EXPECT_EQ(Rect(hwnd).top, zoomed.top);

  Run("baseWindow.restore()");
  ASSERT_TRUE(PumpWindowsUntil([&] { return !IsZoomed(hwnd); }));
  EXPECT_EQ(Eval("baseWindow.isZoomed()"), "false");
  RECT before = Rect(hwnd);
  // From 300,300 to 340,325 the pointer moves by 40 and 25, and the window must follow by exactly
  // that without changing its size.
  MovePointer(300, 300);
  Run("baseWindow.movebegin()");
  MovePointer(340, 325);
  Run("baseWindow.moving()");
  // The window system moves the window with some delay, so the new left edge is waited for.
  ASSERT_TRUE(PumpWindowsUntil([&] { return Rect(hwnd).left == before.left + 40; })) << Rect(hwnd).left;
  EXPECT_EQ(Rect(hwnd).top, before.top + 25);
  EXPECT_EQ(Rect(hwnd).Width(), before.Width());
  EXPECT_EQ(Rect(hwnd).Height(), before.Height());
  // Each move continues from the last position.
  MovePointer(330, 345);
  Run("baseWindow.moving()");
  // "before" still holds the position at the start of the drag. The pointer went from 340 to 330,
  // so the offset is 40 - 10 = 30. Adding the whole distance from 300 to the current place again
  // would give 70.
  ASSERT_TRUE(PumpWindowsUntil([&] { return Rect(hwnd).left == before.left + 30; })) << Rect(hwnd).left;
  EXPECT_EQ(Rect(hwnd).top, before.top + 45);

  Run("baseWindow.maximize()");
  ASSERT_TRUE(PumpWindowsUntil([&] { return IsZoomed(hwnd); }));
}

TEST_F(LuaBaseWindowTest, TitleBarFullScreenAndSettingsOnTheMainWindow) {
  BaseTopDialog* w = tovel_dui::CreateMainWindow("Title test");
  ASSERT_TRUE(w);
  EXPECT_EQ(Eval("baseWindow.isShowTitle()"), "true");
  // The result tells whether the call worked, not whether the title is visible, so hiding it also
  // gives true.
  EXPECT_EQ(Eval("baseWindow.showTitle(false)"), "true");
  EXPECT_EQ(Eval("baseWindow.isShowTitle()"), "false");
  EXPECT_FALSE(w->FindControl("titleBar")->IsVisible());
  EXPECT_EQ(Eval("baseWindow.showTitle(true)"), "true");
  EXPECT_EQ(Eval("baseWindow.isShowTitle()"), "true");

  EXPECT_EQ(Eval("baseWindow.setFullScreen(true)"), "true");
  EXPECT_EQ(Eval("baseWindow.getFullScreen()"), "true");
  EXPECT_TRUE(w->IsFullScreen());
  EXPECT_EQ(Eval("baseWindow.setFullScreen(false)"), "true");
  EXPECT_EQ(Eval("baseWindow.getFullScreen()"), "false");

  EXPECT_EQ(Eval("baseWindow.showOption()"), "true");
  // The hook has run by the time showOption returns, so no messages are pumped first.
  EXPECT_EQ(settings_opened_, 1);
}

}  // namespace
