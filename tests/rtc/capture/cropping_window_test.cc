// The cropping window capturer's two decisions over window data of the
// test's own: which windows may be cropped from the screen, and where the
// crop lies on a virtual screen that starts left of the primary one.
#include <gtest/gtest.h>

#include "support/log_tap.h"
#include "tovel_rtc/capture/cropping_window_capturer_win.h"

using webrtc::CroppingWindowCapturerWin2;
using webrtc::CroppingWindowInfo;
using webrtc::DesktopRect;

namespace {

// One window's answers to what the capturer asks. The defaults describe a plain window that may be
// cropped, so a table row states just what makes it different.
struct WindowData {
  bool layered = false;
  bool layered_ok = true;
  // In the order the rows below use it: colour key set, alpha set, alpha value.
  CroppingWindowInfo::Layered attributes{false, false, 255};
  bool rect_ok = true;
  DesktopRect rect = DesktopRect::MakeLTRB(100, 100, 500, 400);
  CroppingWindowInfo::Region region = CroppingWindowInfo::Region::kNone;
  DesktopRect region_box;
  bool cropped_ok = true;
  DesktopRect cropped = DesktopRect::MakeLTRB(100, 100, 500, 400);
  // The left edge is at -1920, so a position inside the virtual screen is the desktop position
  // plus 1920: a left edge of 100 becomes 2020.
  DesktopRect screen = DesktopRect::MakeLTRB(-1920, 0, 1920, 1080);
};

// Answers from its own copy of the data, so the row or local it was built from need not outlive
// the capturer that owns it.
class FakeWindow : public CroppingWindowInfo {
 public:
  explicit FakeWindow(const WindowData& data) : d_(data) {}
  bool IsLayered() override { return d_.layered; }
  // Fills the attributes even when it reports failure, so a caller has to go by the result.
  bool GetLayeredAttributes(Layered* out) override {
    *out = d_.attributes;
    return d_.layered_ok;
  }
  bool GetWindowRect(DesktopRect* out) override {
    *out = d_.rect;
    return d_.rect_ok;
  }
  Region GetWindowRegion(DesktopRect* box) override {
    *box = d_.region_box;
    return d_.region;
  }
  bool GetCroppedWindowRect(DesktopRect* out, int* error) override {
    *out = d_.cropped;
    // The error code is written on failure alone; the last test looks for this number in the log.
    if (!d_.cropped_ok) *error = 1400;
    return d_.cropped_ok;
  }
  DesktopRect VirtualScreenRect() override { return d_.screen; }

 private:
  WindowData d_;
};

// Left, top, right, bottom as text, so a mismatch prints readable edges beside the expected
// string.
std::string Text(const DesktopRect& r) {
  return std::to_string(r.left()) + "," + std::to_string(r.top()) + "," + std::to_string(r.right()) + "," +
         std::to_string(r.bottom());
}

TEST(CroppingWindowCapturer, DecidesAndPlacesByTable) {
  using Region = CroppingWindowInfo::Region;
  struct Case {
    const char* name;
    WindowData window;
    bool crop;
    const char* region;     // the stored window region rectangle
    const char* placement;  // GetWindowRectInVirtualScreen
  };
  auto make = [](auto change) {
    WindowData w;
    change(w);
    return w;
  };
  const Case cases[] = {
      {"plain window", WindowData(), true, "100,100,500,400", "2020,100,2420,400"},
      {"opaque layered window", make([](WindowData& w) {
         w.layered = true;
         w.attributes = {false, true, 255};
       }),
       true, "100,100,500,400", "2020,100,2420,400"},
      {"half-transparent layered window", make([](WindowData& w) {
         w.layered = true;
         w.attributes = {false, true, 128};
       }),
       false, "0,0,0,0", "0,0,0,0"},
      {"colour-keyed layered window", make([](WindowData& w) {
         w.layered = true;
         // The alpha flag is off here, so it is the colour key that rules the window out.
         w.attributes = {true, false, 0};
       }),
       false, "0,0,0,0", "0,0,0,0"},
      {"layered attributes unreadable", make([](WindowData& w) {
         w.layered = true;
         w.layered_ok = false;
       }),
       false, "0,0,0,0", "0,0,0,0"},
      {"no window rectangle", make([](WindowData& w) { w.rect_ok = false; }), false, "0,0,0,0", "0,0,0,0"},
      {"null region", make([](WindowData& w) { w.region = Region::kNull; }), false, "0,0,0,0", "0,0,0,0"},
      {"complex region", make([](WindowData& w) { w.region = Region::kComplex; }), false, "0,0,0,0", "0,0,0,0"},
      // The region's box is relative to the window: moved by its corner, then cut to it.
      {"simple region", make([](WindowData& w) {
         w.region = Region::kSimple;
         // Moved by the window's corner (100,100) the box is 110,120,700,220; the window's right
         // edge cuts 700 to 500. Adding 1920 to the horizontal edges gives 2030 and 2420.
         w.region_box = DesktopRect::MakeLTRB(10, 20, 600, 120);
       }),
       true, "110,120,500,220", "2030,120,2420,220"},
      // A maximised window hangs over the screen's edges: its cropped rectangle is
      // cut to the virtual screen.
      {"window past the screen's edge", make([](WindowData& w) {
         w.rect = DesktopRect::MakeLTRB(-1930, -10, 10, 1090);
         // Cut to the screen this is -1920,0,5,1080, which lies at 0,0,1925,1080 from the screen's
         // corner. The stored region keeps the uncut window rectangle.
         w.cropped = DesktopRect::MakeLTRB(-1925, -5, 5, 1085);
       }),
       true, "-1930,-10,10,1090", "0,0,1925,1080"},
      {"window off every screen", make([](WindowData& w) {
         // Starts right of the screen's edge at 1920, so nothing is left after the cut. The window
         // still counts as croppable; just its placement is empty, with no offset added.
         w.rect = DesktopRect::MakeLTRB(4000, 0, 4100, 100);
         w.cropped = w.rect;
       }),
       true, "4000,0,4100,100", "0,0,0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capturer for each row, so no stored region carries over from the row before.
    CroppingWindowCapturerWin2 capturer(std::make_unique<FakeWindow>(c.window));
    EXPECT_EQ(c.crop, capturer.ShouldUseScreenCapturer());
    EXPECT_EQ(c.region, Text(capturer.window_region_rect()));
    // Refused rows keep a readable default cropped rectangle, yet their placement must be empty
    // too.
    EXPECT_EQ(c.placement, Text(capturer.GetWindowRectInVirtualScreen()));
  }
}

TEST(CroppingWindowCapturer, UnreadableCroppedRectangleIsEmptyAndLogged) {
  tovel_test::LogTap log;
  WindowData w;
  // This failure touches the placement alone: the decision to crop still comes out true.
  w.cropped_ok = false;
  CroppingWindowCapturerWin2 capturer(std::make_unique<FakeWindow>(w));
  EXPECT_TRUE(capturer.ShouldUseScreenCapturer());
  EXPECT_TRUE(capturer.GetWindowRectInVirtualScreen().is_empty());
  EXPECT_TRUE(log.Has("Failed to get window info: 1400"));
}

}  // namespace
