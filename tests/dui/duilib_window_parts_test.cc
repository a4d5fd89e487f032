// Window-layer parts in real windows: popup menus made in code (changes while up,
// the choice posted to the owner, taken down by Escape or by destroying the menu),
// native child windows (placed in the parent's client area, seen on the screen
// inside it, gone with it) and the drop handles of file drops.
#include <gtest/gtest.h>

#include <vector>

#include "dui_test_support.h"
#include "duilib/UIlib.h"
#include "x_window_pixels.h"

using namespace DuiLib;
using dui_test::ClickAt;
using dui_test::PumpUntil;

namespace {

// A bare top-level window that records the WM_COMMANDs it gets.
struct Owner {
  // The window procedure captures `this`, so an Owner must stay at the same address for as long as
  // its window lives. Messages that arrive during creation use the `h` parameter, because `hwnd`
  // is not assigned until CreateWindowEx returns.
  Owner(int x, int y, int cx, int cy) {
    hwnd = CreateWindowEx(0, "PartsOwner", "parts owner", WS_VISIBLE, x, y, cx, cy, nullptr,
                          [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
                            // Records the command and then falls through to DefWindowProc, unlike
                            // WM_PAINT, which is answered here.
                            if (msg == WM_COMMAND) commands.push_back(static_cast<UINT>(w));
                            if (msg == WM_PAINT) {
                              // A flat grey of 0x20 in red, green and blue, which the child window
                              // test later reads back as the parent's own colour.
                              PaintWindowRgba(h, [](uint8_t* rgba, int width, int height) {
                                for (int i = 0; i < width * height; ++i) {
                                  rgba[i * 4] = 0x20;
                                  rgba[i * 4 + 1] = 0x20;
                                  rgba[i * 4 + 2] = 0x20;
                                }
                              });
                              return 0;
                            }
                            return DefWindowProc(h, msg, w, l);
                          });
  }
  // A test may have destroyed the window already, hence the check. Pumping here lets pending
  // messages run while `commands` still exists.
  ~Owner() {
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    PumpMessages();
  }
  HWND hwnd = nullptr;
  std::vector<UINT> commands;
};

// Gives -1 when the window is gone, so a later "has grown" comparison fails instead of reading an
// unset rectangle.
int WindowHeight(HWND hwnd) {
  RECT rc;
  return GetWindowRect(hwnd, &rc) ? rc.Height() : -1;
}

TEST(PopupMenu, ChangesShowWhileItIsUpAndTheChoiceReachesTheOwner) {
  REQUIRE_DISPLAY();
  Owner owner(520, 240, 300, 200);
  ASSERT_NE(owner.hwnd, nullptr);
  HMENU menu = CreatePopupMenu();
  ASSERT_TRUE(AppendMenu(menu, MF_STRING | MF_CHECKED, 1001, "Local"));
  ASSERT_TRUE(TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, 560, 280, 0, owner.hwnd, nullptr));
  HWND shown = GetPopupMenuWindow(menu);
  ASSERT_NE(shown, nullptr);
  PumpUntil([&] { return IsWindowVisible(shown); });
  const int one_item = WindowHeight(shown);
  RECT rc;
  ASSERT_TRUE(GetWindowRect(shown, &rc));
  EXPECT_EQ(rc.left, 560);
  EXPECT_EQ(rc.top, 280);

  // Items come, change and go while the menu is up.
  ASSERT_TRUE(AppendMenu(menu, MF_STRING, 1002, "TV one"));
  ASSERT_TRUE(AppendMenu(menu, MF_STRING, 1003, "TV two"));
  EXPECT_GT(WindowHeight(shown), one_item);
  // Positions count from 0, so this replaces "TV one" together with its id: the ids go from 1001,
  // 1002, 1003 to 1001, 1004, 1003.
  ASSERT_TRUE(ModifyMenu(menu, 1, MF_BYPOSITION | MF_CHECKED, 1004, "TV three"));
  // The return value is the state before the call, so it is still MF_CHECKED from the append; the
  // new state is read by position two lines below.
  EXPECT_EQ(CheckMenuItem(menu, 1001, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(GetMenuState(menu, 1004, MF_BYCOMMAND), MF_CHECKED);
  EXPECT_EQ(GetMenuState(menu, 0, MF_BYPOSITION), 0u);
  EXPECT_EQ(GetMenuString(menu, 1, MF_BYPOSITION), "TV three");
  // Takes out 1003 and leaves 1001 and 1004, which makes position 2 the first one past the end for
  // the id query below.
  ASSERT_TRUE(RemoveMenu(menu, 2, MF_BYPOSITION));
  EXPECT_EQ(GetMenuItemCount(menu), 2);
  EXPECT_EQ(GetMenuItemID(menu, 1), 1004u);
  EXPECT_EQ(GetMenuItemID(menu, 2), 0xFFFFFFFFu);
  EXPECT_FALSE(RemoveMenu(menu, 7, MF_BYPOSITION));
  EXPECT_EQ(CheckMenuItem(menu, 9999, MF_BYCOMMAND), 0xFFFFFFFFu);

  // The second item (28 pixels a row below a 1-pixel border) is chosen.
  UpdateWindow(shown);
  // The first row covers y 1 to 28 and the second y 29 to 56, so y = 43 hits the middle of the
  // second.
  ClickAt(shown, 40, 1 + 28 + 14);
  // Waits for both the command and the closing of the popup, so neither has to come first.
  EXPECT_TRUE(PumpUntil([&] { return !owner.commands.empty() && !IsWindow(shown); }));
  EXPECT_EQ(owner.commands, std::vector<UINT>{1004});
  EXPECT_EQ(GetPopupMenuWindow(menu), nullptr);
  EXPECT_EQ(GetMenuItemCount(menu), 2);  // the menu stays with its maker
  EXPECT_TRUE(DestroyMenu(menu));
}

TEST(PopupMenu, EscapeOrDestroyingTheMenuTakesItDownAndAGoneMenuRefusesEverything) {
  REQUIRE_DISPLAY();
  Owner owner(520, 240, 300, 200);
  HMENU menu = CreatePopupMenu();
  AppendMenu(menu, MF_STRING, 1001, "Local");
  ASSERT_TRUE(TrackPopupMenu(menu, 0, 560, 280, 0, owner.hwnd, nullptr));
  HWND shown = GetPopupMenuWindow(menu);
  // Sent straight to the popup, so the test does not depend on which window has the keyboard
  // focus.
  SendMessage(shown, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(shown); }));
  EXPECT_TRUE(owner.commands.empty());

  ASSERT_TRUE(TrackPopupMenu(menu, 0, 560, 280, 0, owner.hwnd, nullptr));
  shown = GetPopupMenuWindow(menu);
  ASSERT_TRUE(DestroyMenu(menu));
  // Checked before any pumping: the popup must be gone by the time DestroyMenu returns.
  EXPECT_FALSE(IsWindow(shown));
  // Gives a wrongly posted command the chance to arrive before the list is checked for being
  // empty.
  PumpMessages();
  EXPECT_TRUE(owner.commands.empty());

  EXPECT_FALSE(DestroyMenu(menu));
  EXPECT_FALSE(AppendMenu(menu, MF_STRING, 1, "x"));
  EXPECT_FALSE(ModifyMenu(menu, 0, MF_BYPOSITION, 1, "x"));
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  // The owner is still a valid window here, so the refusal can only come from the destroyed menu.
  EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, owner.hwnd, nullptr));
  HMENU other = CreatePopupMenu();
  EXPECT_FALSE(TrackPopupMenu(other, 0, 0, 0, 0, nullptr, nullptr));  // no owner
  DestroyMenu(other);
}

TEST(ChildWindow, LivesInsideItsParentOnTheScreenAndGoesWithIt) {
  REQUIRE_DISPLAY();
  Owner parent(480, 260, 320, 240);
  ASSERT_NE(parent.hwnd, nullptr);
  EXPECT_EQ(GetParent(parent.hwnd), nullptr);
  HWND child = CreateChildWindow(parent.hwnd, "PartsChild", "child", WS_CHILD | WS_VISIBLE, 20, 30, 100, 50,
                                 [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
                                   if (msg != WM_PAINT) return DefWindowProc(h, msg, w, l);
                                   PaintWindowRgba(h, [](uint8_t* rgba, int width, int height) {
                                     // Writes the red byte alone; the later check for zero green
                                     // relies on the buffer arriving with green at 0.
                                     for (int i = 0; i < width * height; ++i) rgba[i * 4] = 0xE0;  // red
                                   });
                                   return 0;
                                 });
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent.hwnd);
  EXPECT_EQ(CreateChildWindow(nullptr, "PartsChild", "orphan", WS_CHILD, 0, 0, 10, 10, nullptr), nullptr);

  // Moved in the parent's client coordinates; the screen shows it there.
  ASSERT_TRUE(MoveWindow(child, 40, 60, 100, 50, true));
  RECT parent_rc, child_rc;
  // Both rectangles are read again on each pass and compared relative to each other, so the test
  // holds even if the parent is not exactly where it was asked to be.
  EXPECT_TRUE(PumpUntil([&] {
    return GetWindowRect(parent.hwnd, &parent_rc) && GetWindowRect(child, &child_rc) &&
           child_rc.left == parent_rc.left + 40 && child_rc.top == parent_rc.top + 60;
  }));
  // Takes a fresh capture on each call, with x and y counted from the parent's top left corner. On
  // a failed capture or a point beyond the image it returns false and leaves `rgb` alone.
  auto pixel = [&](int x, int y, uint8_t* rgb) {
    SetForegroundWindow(parent.hwnd);  // above any window another test opened since
    Image image;
    if (!dui_test::ReadXWindowPixels(GetX11WindowId(parent.hwnd), &image) || x >= image.width || y >= image.height)
      return false;
    std::copy_n(image.Pixel(x, y), 3, rgb);
    return true;
  };
  uint8_t inside[3] = {0}, outside[3] = {0};
  // After the move the child covers x 40 to 139 and y 60 to 109, so (90, 85) is inside it. Its
  // first place ended at y 79, so red here also proves that the move reached the screen.
  EXPECT_TRUE(PumpUntil([&] { return pixel(90, 85, inside) && inside[0] == 0xE0 && inside[1] == 0; }))
      << int(inside[0]) << "," << int(inside[1]) << "," << int(inside[2]);
  // (20, 20) lies above and left of the moved child, and above its first place, which began at y
  // 30.
  ASSERT_TRUE(pixel(20, 20, outside));
  EXPECT_EQ(outside[0], 0x20);

  // The child must be gone when this returns, with no pumping in between. The Owner destructor
  // then finds no window left to destroy.
  DestroyWindow(parent.hwnd);
  EXPECT_FALSE(IsWindow(child));
}

TEST(DropFiles, AHandleThatIsNoDropGivesNothing) {
  // Null, a small number and all bits set: three values that no drop handed out.
  for (uintptr_t bogus : {uintptr_t{0}, uintptr_t{12345}, ~uintptr_t{0}}) {
    HDROP drop = reinterpret_cast<HDROP>(bogus);
    std::string path = "unchanged";
    // Index 0xFFFFFFFF asks for the number of files instead of a name.
    EXPECT_EQ(DragQueryFile(drop, 0xFFFFFFFFu, nullptr), 0u);
    EXPECT_EQ(DragQueryFile(drop, 0, &path), 0u);
    EXPECT_EQ(path, "unchanged");
    // Has no result to check; the test only needs the call to return normally for a handle that is
    // no drop.
    DragFinish(drop);
  }
}

}  // namespace
