// A window of the window layer captured by the device object: its handle's
// X11 id goes to StartWindow, and the recording shows its painted controls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clipsave/test_util.h"
#include "dui/dui_test_support.h"
#include "duilib/UIlib.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "webrtc/media/devices/standin_devices.h"

namespace {

// Red over green, 320 x 240.
const char kLayout[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="320,240">
  <VerticalLayout>
    <Control height="120" bkcolor="#FFFF0000" />
    <Control bkcolor="#FF00FF00" />
  </VerticalLayout>
</Window>
)";

// Supplies the names from which the base class builds the window. GetSkinFile() must match the
// name under which the test writes kLayout, or the window has no red and green halves to record.
class TwoColourWindow : public DuiLib::WindowImplBase {
 protected:
  const char* GetWindowClassName() const override { return "capture_test"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "two_colours.xml"; }
};

TEST(WindowLayerCapture, StartWindowRecordsTheWindowByItsX11Id) {
  REQUIRE_DISPLAY();
  dui_test::TempDir skin;
  skin.Write("two_colours.xml", kLayout);
  DuiLib::CPaintManagerUI::SetResourceZip("");
  // Must come before CreateDuiWindow(), which needs the layout to build the controls.
  DuiLib::CPaintManagerUI::SetResourcePath(skin.path());
  auto window = std::make_unique<TwoColourWindow>();
  ASSERT_TRUE(window->CreateDuiWindow(nullptr, "two colours", 0, 0));
  window->ShowWindow(true);
  // Showing the window only queues work: the messages are pumped and a repaint is forced so that
  // the colours are there before the capture starts.
  DuiLib::PumpMessages();
  DuiLib::UpdateWindow(window->GetHWND());
  // The handle belongs to the window layer, while StartWindow() looks for an X11 window, hence the
  // conversion; 0 would mean there is none.
  const unsigned long id = DuiLib::GetX11WindowId(window->GetHWND());
  ASSERT_NE(id, 0u);

  const std::string dir = cliptest::MakeTempDir("window_layer_capture");
  const std::string path = dir + "/window.flv";
  tovel_rtc::SetRecordFolders({dir});
  webrtc::standin::ResetDevices();
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  const int capture = device->StartWindow(path.c_str(), tovel_rtc::ACM_NONE, 10, 640, 480, 600 * 1024, 32000,
                                          static_cast<int>(id));
  ASSERT_GE(capture, 2);
  // The window keeps being served while the capture runs.
  tovel_rtc::CaptureStat stat{};
  EXPECT_TRUE(dui_test::PumpUntil([&] { return device->GetCaptureStat(capture, &stat) && stat.encoded >= 10; }, 3000));
  EXPECT_TRUE(device->StopCapture(capture));
  device->Shutdown();
  // The window is closed only after the capture has stopped, so its source exists for as long as
  // pictures are taken.
  window->Close();
  DuiLib::PumpMessages();

  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("width"), "320");
  EXPECT_EQ(streams[0].at("height"), "240");
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  // The layout splits the 240 rows at 120, so y 60 and y 180 are the middles of the red and the
  // green half.
  struct Spot {
    int x, y;
    bool red;
  } spots[] = {{160, 60, true}, {160, 180, false}};
  for (const Spot& s : spots) {
    SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
    std::string rgb;
    // -sseof -0.5 starts half a second before the end, so the picture checked is a late one, and
    // crop takes 2 x 2 pixels at the spot.
    ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -sseof -0.5 -i '" + path + "' -frames:v 1 -vf crop=2:2:" +
                                std::to_string(s.x) + ":" + std::to_string(s.y) + " -f rawvideo -pix_fmt rgb24 -",
                            &rgb),
              0);
    ASSERT_GE(rgb.size(), 3u);
    // Comparing with the flag checks both ways: a red spot needs red above 200 and green not above
    // it, a green spot the reverse.
    EXPECT_EQ(static_cast<unsigned char>(rgb[0]) > 200, s.red);
    EXPECT_EQ(static_cast<unsigned char>(rgb[1]) > 200, !s.red);
    EXPECT_LT(static_cast<unsigned char>(rgb[2]), 40);
  }
  // The folder list outlives the test, so it is emptied before the directory is finished with.
  tovel_rtc::SetRecordFolders({});
  cliptest::FinishDir(dir);
}

}  // namespace
