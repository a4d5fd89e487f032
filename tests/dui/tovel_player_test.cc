// The player window in a real window, on media files made by ffmpeg (ffprobe checks
// them): a file chosen in the open dialog plays and its pictures reach the screen;
// three files dropped by a drag source of another X client open the third; the rate
// box takes positive numbers only; closing asks first and is clean while playing.
#include "tovel_dui/tovel_player.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "clipsave/test_util.h"
#include "dui_test_support.h"
#include "rtc/cast/cast_test_util.h"
#include "rtc/player/player_test_util.h"
#include "support/janus_gateway.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/main_window_cast.h"
#include "tovel_rtc/cast/device_capture_source.h"
#include "x_window_pixels.h"

using namespace DuiLib;
using namespace tovel_dui;
using dui_test::ClickControl;
using dui_test::PumpUntil;

namespace {

// The solid colours of the test files, as R, G, B.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kBlue{30, 80, 200};
constexpr Rgb kGreen{32, 192, 64};
constexpr Rgb kBlack{0, 0, 0};
constexpr int kSeconds = 8;

std::string g_dir;

std::string MakeClip(const std::string& name, const Rgb& c) {
  char colour[16];
  std::snprintf(colour, sizeof(colour), "0x%02X%02X%02X", c.r, c.g, c.b);
  const std::string path = g_dir + "/" + name;
  const std::string cmd = "timeout 120 ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) +
                          ":size=320x240:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=44100 -t " +
                          std::to_string(kSeconds) +
                          " -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ac 2 '" + path + "'";
  EXPECT_EQ(cliptest::Run(cmd), 0) << cmd;
  const auto streams = cliptest::ProbeStreams(path);
  EXPECT_EQ(streams.size(), 2u) << path;
  bool video = false;
  for (const auto& s : streams) {
    if (s.count("codec_type") && s.at("codec_type") == "video") {
      video = true;
      EXPECT_EQ(s.at("codec_name"), "h264");
      EXPECT_EQ(s.at("width"), "320");
      EXPECT_EQ(s.at("height"), "240");
    }
  }
  EXPECT_TRUE(video) << path;
  return path;
}

bool Near(const uint8_t* px, const Rgb& c, int tolerance = 24) {
  return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
         std::abs(px[2] - c.b) <= tolerance;
}

std::string Describe(const uint8_t* px) {
  return std::to_string(px[0]) + "," + std::to_string(px[1]) + "," + std::to_string(px[2]);
}

class TovelPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = cliptest::MakeTempDir("player_window");
    blue_ = MakeClip("blue.flv", kBlue);
    green_ = MakeClip("green clip.flv", kGreen);  // a blank: the drop's URI escapes it
    std::filesystem::copy_file(blue_, g_dir + "/blue2.flv");
  }
  static void TearDownTestSuite() { cliptest::FinishDir(g_dir); }

  void SetUp() override {
    REQUIRE_DISPLAY();
    CAST_REQUIRE_NETWORK();
    CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin");
    CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
    speaker_ = std::make_unique<playertest::DeviceSpeaker>();
    ASSERT_TRUE(speaker_->ok());
  }
  void TearDown() override {
    SetChooserHook(nullptr);
    if (TovelPlayer* p = TovelPlayer::Instance(); p && IsWindow(p->GetHWND())) DestroyWindow(p->GetHWND());
    EXPECT_EQ(TovelPlayer::Instance(), nullptr);
    while (HWND box = FindWindow("MsgBox", "msgbox")) DestroyWindow(box);
    PumpMessages();
    speaker_.reset();
  }

  // The window, away from the corner where other tests' windows open, laid out.
  TovelPlayer* OpenWindow() {
    TovelPlayer* p = ShowPlayerWindow(nullptr);
    if (!p) return nullptr;
    SetWindowPos(p->GetHWND(), HWND_TOP, 420, 200, 0, 0, SWP_NOSIZE);
    PumpUntil([&] { return IsWindowVisible(p->GetHWND()) && Video(p)->GetPos().Width() > 100; });
    return p;
  }
  static CControlUI* Video(TovelPlayer* p) { return p->FindControl("videoWnd"); }
  static bool WaitForPicture(TovelPlayer* p) {
    return PumpUntil([&] { return p->video().pictureWidth() == 320; }, 3000);
  }
  // The pixels of the player's window as the screen shows them.
  static DuiLib::Image Screen(TovelPlayer* p) {
    SetForegroundWindow(p->GetHWND());  // above any window another test opened since
    DuiLib::Image image;
    EXPECT_TRUE(dui_test::ReadXWindowPixels(GetX11WindowId(p->GetHWND()), &image));
    return image;
  }
  // Waits until the centre of the video area shows `c` on the screen.
  static bool WaitForScreenColour(TovelPlayer* p, const Rgb& c, std::string* seen) {
    return PumpUntil(
        [&] {
          DuiLib::Image image = Screen(p);
          RECT rc = Video(p)->GetPos();
          if (image.width < rc.right || image.height < rc.bottom) {
            *seen = "a window of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                    " for a picture area reaching " + std::to_string(rc.right) + "," + std::to_string(rc.bottom);
            return false;
          }
          const uint8_t* px = image.Pixel((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
          *seen = Describe(px);
          return Near(px, c);
        },
        300);
  }

  static std::string blue_, green_;
  std::unique_ptr<playertest::DeviceSpeaker> speaker_;
};

std::string TovelPlayerTest::blue_;
std::string TovelPlayerTest::green_;

TEST_F(TovelPlayerTest, AFileChosenInTheOpenDialogPlaysAndItsPicturesReachTheScreen) {
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  HWND hwnd = p->GetHWND();
  EXPECT_EQ(GetClassName(hwnd), "Tovel Player");
  // The address box holds the window's own stream for a television; emptied, "open" asks.
  EXPECT_NE(p->FindControl("edUrl")->GetText().find("/window.flv"), std::string::npos);
  p->FindControl("edUrl")->SetText("");

  std::string answer;
  std::vector<std::string> asked;
  SetChooserHook([&](ChooserKind kind, HWND owner, const std::string& title, std::string* path) {
    EXPECT_EQ(kind, ChooserKind::kOpenFile);
    EXPECT_EQ(owner, hwnd);
    asked.push_back(title);
    *path = answer;
    return !answer.empty();
  });
  // Cancelled: nothing changes.
  ClickControl(hwnd, p->FindControl("btnOpen"));
  PumpMessages();
  ASSERT_EQ(asked, std::vector<std::string>{"Flv file(*.flv)"});
  EXPECT_TRUE(p->url().empty());
  EXPECT_FALSE(p->player()->started());
  EXPECT_FALSE(p->FindControl("btnStop")->IsEnabled());

  answer = blue_;
  ClickControl(hwnd, p->FindControl("btnOpen"));
  EXPECT_EQ(p->url(), blue_);
  EXPECT_TRUE(p->player()->started());
  EXPECT_TRUE(p->FindControl("btnStop")->IsEnabled());
  EXPECT_EQ(p->FindControl("edRate")->GetText(), "1.0");
  ASSERT_TRUE(WaitForPicture(p));

  std::string seen;
  EXPECT_TRUE(WaitForScreenColour(p, kBlue, &seen)) << "centre of the picture is " << seen;
  // The picture keeps its shape in the wider area: black bars at the sides.
  DuiLib::Image image = Screen(p);
  dui_test::SaveArtifact(image, "player_window.png");
  RECT rc = Video(p)->GetPos();
  ASSERT_GT(rc.Width() * 3, rc.Height() * 4);
  const uint8_t* bar = image.Pixel(rc.left + 4, (rc.top + rc.bottom) / 2);
  EXPECT_TRUE(Near(bar, kBlack, 8)) << Describe(bar);

  // The progress: duration then position, whole seconds as times of day.
  auto* slider = static_cast<CSliderUI*>(p->FindControl("sliderPlay"));
  ASSERT_TRUE(PumpUntil([&] { return slider->GetValue() > 500; }, 3000));
  EXPECT_NEAR(slider->GetMaxValue(), kSeconds * 1000, 200);
  char duration[32];
  std::snprintf(duration, sizeof(duration), "00:00:%02u / 00:00:0", p->player()->duration() / 1000);
  EXPECT_EQ(p->FindControl("lbStatus")->GetText().rfind(duration, 0), 0u) << p->FindControl("lbStatus")->GetText();

  // Pause shows "play" instead of "pause"; stop clears the picture.
  ClickControl(hwnd, p->FindControl("btnPause"));
  EXPECT_TRUE(p->paused());
  UpdateWindow(hwnd);  // lays out the button that shows now
  EXPECT_TRUE(p->FindControl("btnPlay")->IsVisible());
  EXPECT_FALSE(p->FindControl("btnPause")->IsVisible());
  ClickControl(hwnd, p->FindControl("btnPlay"));
  EXPECT_FALSE(p->paused());
  ClickControl(hwnd, p->FindControl("btnStop"));
  EXPECT_FALSE(p->player()->started());
  EXPECT_EQ(p->video().pictureWidth(), 0);
  EXPECT_EQ(slider->GetValue(), 0);
}

TEST_F(TovelPlayerTest, ThreeFilesDroppedFromAnotherClientOpenTheThird) {
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  const std::string window = std::to_string(GetX11WindowId(p->GetHWND()));
  pid_t source = tovel_test::SpawnServer({XDND_DROP_SOURCE, window, blue_, g_dir + "/blue2.flv", green_},
                                         g_dir + "/xdnd_source.log");
  ASSERT_GT(source, 0);
  int status = -1;
  EXPECT_TRUE(PumpUntil([&] { return waitpid(source, &status, WNOHANG) == source; }, 3000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the drag source did not finish the drop";
  ASSERT_TRUE(PumpUntil([&] { return !p->url().empty(); }));
  EXPECT_EQ(p->url(), green_);
  EXPECT_TRUE(p->player()->started());
  ASSERT_TRUE(WaitForPicture(p));
  std::string seen;
  EXPECT_TRUE(WaitForScreenColour(p, kGreen, &seen)) << "centre of the picture is " << seen;
}

TEST_F(TovelPlayerTest, TheRateBoxTakesPositiveNumbersOnly) {
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  HWND hwnd = p->GetHWND();
  p->Open(blue_);
  ASSERT_TRUE(p->player()->started());
  CControlUI* rate = p->FindControl("edRate");
  ASSERT_TRUE(rate->IsEnabled());
  struct Case {
    const char* typed;
    float speed;  // what the player plays at afterwards
  } cases[] = {
      {"0", 1.0f}, {"abc", 1.0f}, {"", 1.0f},    {"-2", 1.0f},  {"1.5x", 1.0f},
      {"inf", 1.0f}, {"2", 2.0f}, {" 0.5 ", 0.5f}, {"0", 0.5f}, {"nan", 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
    ClickControl(hwnd, rate);
    rate->SetText("");
    for (const char* ch = c.typed; *ch; ++ch) SendMessage(hwnd, WM_CHAR, static_cast<WPARAM>(*ch), 0);
    SendMessage(hwnd, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(rate->GetText(), c.typed);
    EXPECT_FLOAT_EQ(p->player()->speed(), c.speed);
    EXPECT_EQ(p->url(), blue_);
    EXPECT_TRUE(p->player()->started());
  }
}

TEST_F(TovelPlayerTest, ClosingAsksFirstAndIsCleanWhilePlaying) {
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  HWND hwnd = p->GetHWND();
  p->Open(blue_);
  ASSERT_TRUE(WaitForPicture(p));
  // A second "player" shows the same window.
  EXPECT_EQ(ShowPlayerWindow(nullptr), p);

  for (UINT answer : {7u, 6u}) {  // "取消" keeps the window, "确定" closes it
    std::vector<std::string> texts;
    int hook = AddModalIdleHook([&] {
      auto* box = dynamic_cast<WindowImplBase*>(CWindowWnd::FromHandle(FindWindow("MsgBox", "msgbox")));
      if (!box || !box->GetPaintManager().GetRoot()) return;
      texts.push_back(box->FindControl("text")->GetText());
      CControlUI* button = box->GetPaintManager().GetRoot()->FindControl(
          [&](CControlUI* c) { return c->GetClass() == "Button" && c->GetTag() == answer; });
      ASSERT_NE(button, nullptr);
      ClickControl(box->GetHWND(), button);
    });
    ClickControl(hwnd, p->FindControl("closebtn"));
    RemoveModalIdleHook(hook);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "是否退出播放器");
    if (answer == 7u) {
      PumpMessages();
      EXPECT_TRUE(IsWindow(hwnd));
      EXPECT_EQ(TovelPlayer::Instance(), p);
      EXPECT_TRUE(p->player()->started());
    }
  }
  // Closed while frames still arrive: the window and the player go, nothing is left.
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd) && TovelPlayer::Instance() == nullptr; }));

  // Another window opens after it, and a plain close while playing is as clean.
  p = OpenWindow();
  ASSERT_NE(p, nullptr);
  p->Open(green_);
  ASSERT_TRUE(WaitForPicture(p));
  hwnd = p->GetHWND();
  PostMessage(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd) && TovelPlayer::Instance() == nullptr; }));
}

// The state of the television's transport, as it answers.
std::string TransportState(const std::string& uuid) {
  cast_test::Answer<std::string> answer;
  tovel_rtc::Upnp::getInstance()->getTransportInfo(
      uuid, [&](int code, tovel_rtc::TransportInfo info) { answer.Set(code, info.state); });
  return answer.Wait() && answer.code() == 0 ? answer.value() : "(no answer)";
}

// Clicks the share button until the menu lists the television after "本地" (the
// renderer may still be starting when the first search goes out).
bool ShareMenuWithTelevision(TovelPlayer* p, const std::string& name) {
  for (int round = 0; round < 10; ++round) {
    ClickControl(p->GetHWND(), p->FindControl("btnShare"));
    if (PumpUntil([&] { return GetMenuItemCount(p->share_menu()) >= 2; }, 400))
      return GetMenuString(p->share_menu(), 1, MF_BYPOSITION) == name;
  }
  return false;
}

// Chooses the menu item at `position` in the menu's window.
void ChooseMenuItem(TovelPlayer* p, int position) {
  HWND shown = GetPopupMenuWindow(p->share_menu());
  ASSERT_NE(shown, nullptr);
  UpdateWindow(shown);
  dui_test::ClickAt(shown, 40, 1 + 28 * position + 14);
}

TEST_F(TovelPlayerTest, ATelevisionTakesOverThePlayingFileAndLocalTakesItBack) {
  cast_test::Renderer tv;
  ASSERT_TRUE(tv.Start()) << "the renderer did not start; its log: " << tv.log_text();
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  p->Open(blue_);
  ASSERT_TRUE(WaitForPicture(p));

  ASSERT_TRUE(ShareMenuWithTelevision(p, tv.name())) << "the renderer was not found; its log: " << tv.log_text();
  EXPECT_EQ(GetMenuString(p->share_menu(), 0, MF_BYPOSITION), "本地");
  EXPECT_EQ(GetMenuState(p->share_menu(), 0, MF_BYPOSITION), MF_CHECKED);
  EXPECT_EQ(GetMenuItemID(p->share_menu(), 1), TovelPlayer::kMenuFirstDevice);
  ChooseMenuItem(p, 1);
  ASSERT_TRUE(PumpUntil([&] { return !p->renderer().empty(); }));
  EXPECT_EQ(p->share_menu(), nullptr);
  const std::string uuid = p->renderer();
  // The same file goes on on the television; this computer stops playing it.
  EXPECT_FALSE(p->player()->started());
  EXPECT_EQ(p->url(), blue_);
  std::string state;
  EXPECT_TRUE(PumpUntil([&] {
    state = TransportState(uuid);
    return state == "PLAYING";
  }, 1500)) << state;
  auto render = tovel_rtc::Upnp::getInstance()->getRender(uuid);
  ASSERT_TRUE(render);
  EXPECT_NE(render->uri().find("/media"), std::string::npos) << render->uri();
  // The progress comes from the television now.
  EXPECT_TRUE(PumpUntil([&] { return !p->FindControl("lbStatus")->GetText().empty(); }, 1500));

  // "本地", ticked off now, with the television ticked: the file comes back here.
  ASSERT_TRUE(ShareMenuWithTelevision(p, tv.name()));
  EXPECT_EQ(GetMenuState(p->share_menu(), 0, MF_BYPOSITION), 0u);
  EXPECT_EQ(GetMenuState(p->share_menu(), 1, MF_BYPOSITION), MF_CHECKED);
  ChooseMenuItem(p, 0);
  ASSERT_TRUE(PumpUntil([&] { return p->renderer().empty(); }));
  EXPECT_TRUE(p->player()->started());
  EXPECT_TRUE(WaitForPicture(p));
  EXPECT_TRUE(PumpUntil([&] {
    state = TransportState(uuid);
    return state == "STOPPED" || state == "NO_MEDIA_PRESENT";
  }, 1500)) << state;
}


// The main window casts itself from its title bar: the "sharebtn" menu lists the
// television after "本地"; choosing it sends the television the address of the
// window's live stream, which it plays; "本地" stops it again.
TEST_F(TovelPlayerTest, TheMainWindowCastsItselfToATelevision) {
  static tovel_rtc::DeviceCaptureSource captures;  // as the program sets it up
  tovel_rtc::Upnp::getInstance()->SetCaptureSource(&captures);
  cast_test::Renderer tv;
  ASSERT_TRUE(tv.Start()) << "the renderer did not start; its log: " << tv.log_text();
  BaseTopDialog::SetHooks({});
  BaseTopDialog* w = CreateMainWindow("cast main window");
  ASSERT_NE(w, nullptr);
  HWND hwnd = w->GetHWND();
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd) && w->FindControl("sharebtn")->GetPos().Width() > 0; }));
  auto menu_lists_tv = [&] {
    for (int round = 0; round < 10; ++round) {
      ClickControl(hwnd, w->FindControl("sharebtn"));
      if (PumpUntil([&] { return GetMenuItemCount(MainWindowCast::Menu()) >= 2; }, 400))
        return GetMenuString(MainWindowCast::Menu(), 1, MF_BYPOSITION) == tv.name();
    }
    return false;
  };
  auto choose = [&](int position) {
    HWND shown = GetPopupMenuWindow(MainWindowCast::Menu());
    ASSERT_NE(shown, nullptr);
    UpdateWindow(shown);
    dui_test::ClickAt(shown, 40, 1 + 28 * position + 14);
  };
  ASSERT_TRUE(menu_lists_tv()) << "the renderer was not found; its log: " << tv.log_text();
  EXPECT_EQ(GetMenuString(MainWindowCast::Menu(), 0, MF_BYPOSITION), "本地");
  EXPECT_EQ(GetMenuState(MainWindowCast::Menu(), 0, MF_BYPOSITION), MF_CHECKED);
  EXPECT_EQ(GetMenuItemID(MainWindowCast::Menu(), 1), MainWindowCast::kMenuFirstDevice);
  choose(1);
  ASSERT_TRUE(PumpUntil([&] { return !MainWindowCast::SelectedRenderer().empty(); }));
  const std::string uuid = MainWindowCast::SelectedRenderer();
  auto render = tovel_rtc::Upnp::getInstance()->getRender(uuid);
  ASSERT_TRUE(render);
  // The television was sent the window's live stream (recorded once it accepted it).
  std::string uri;
  EXPECT_TRUE(PumpUntil([&] {
    uri = render->uri();
    return uri.find("/window.flv") != std::string::npos;
  }, 1500)) << uri;
  std::string state;
  EXPECT_TRUE(PumpUntil([&] {
    state = TransportState(uuid);
    return state == "PLAYING";
  }, 1500)) << state << "\n" << tv.log_text();

  ASSERT_TRUE(menu_lists_tv());
  EXPECT_EQ(GetMenuState(MainWindowCast::Menu(), 0, MF_BYPOSITION), 0u);
  EXPECT_EQ(GetMenuState(MainWindowCast::Menu(), 1, MF_BYPOSITION), MF_CHECKED);
  choose(0);
  ASSERT_TRUE(PumpUntil([&] { return MainWindowCast::SelectedRenderer().empty(); }));
  EXPECT_TRUE(PumpUntil([&] {
    state = TransportState(uuid);
    return state == "STOPPED" || state == "NO_MEDIA_PRESENT";
  }, 1500)) << state;
  DestroyWindow(hwnd);
  PumpUntil([&] { return !IsWindow(hwnd); });
}


// The address the player shows for its own window is a stream of that window: a
// television given it plays it.
TEST_F(TovelPlayerTest, TheStreamOfThePlayersOwnWindowPlaysOnATelevision) {
  static tovel_rtc::DeviceCaptureSource captures;  // as the program sets it up
  tovel_rtc::Upnp::getInstance()->SetCaptureSource(&captures);
  cast_test::Renderer tv;
  ASSERT_TRUE(tv.Start()) << "the renderer did not start; its log: " << tv.log_text();
  TovelPlayer* p = OpenWindow();
  ASSERT_NE(p, nullptr);
  const std::string url = p->FindControl("edUrl")->GetText();
  ASSERT_NE(url.find("/window.flv"), std::string::npos) << url;
  ASSERT_TRUE(ShareMenuWithTelevision(p, tv.name())) << tv.log_text();
  std::string uuid;
  for (const auto& [key, device] : tovel_rtc::Upnp::getInstance()->devices())
    if (device->friendlyName == tv.name()) uuid = key;
  ASSERT_FALSE(uuid.empty());
  cast_test::Answer<int> sent;
  tovel_rtc::Upnp::getInstance()->setAVTransportURI(uuid, url, [&](int code, const std::string&) { sent.Set(code, 0); });
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.code(), 0);
  std::string state;
  EXPECT_TRUE(PumpUntil([&] {
    state = TransportState(uuid);
    return state == "PLAYING";
  }, 1500)) << state << "\n" << tv.log_text();
  tovel_rtc::Upnp::getInstance()->stopRender(uuid, nullptr);
}

}  // namespace
