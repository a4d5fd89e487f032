// The lobby browser control on the in-process back end: its browser is made on the UI
// thread with the first page, a control gone before that makes nothing, and pictures of
// the page are drawn in the control's rectangle.
#include <future>
#include <memory>

#include "cef_test_util.h"
#include "tovel_cef/cef_wnd.h"

using namespace cef_test;

namespace {

const char kFirst[] = "http://127.0.0.1:8000/lobby.html?tm=1";

size_t BrowserCount() { return tovel_cef::CefHandler::GetInstance()->GetBrowsers().size(); }

// Holds the UI thread until released, so that a task posted meanwhile waits behind it.
class UiThreadHold {
 public:
  UiThreadHold() {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    std::shared_future<void> go = release_.get_future().share();
    CefPostTask(TID_UI, [started, go] {
      started->set_value();
      go.wait();
    });
    running.wait();
  }
  ~UiThreadHold() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

void CloseAll() {
  tovel_cef::CefHandler::GetInstance()->CloseAllBrowsers(true);
  ASSERT_TRUE(WaitFor([] { return BrowserCount() == 0; }));
}

TEST(CefWnd, MakesItsBrowserOnTheUiThreadWithTheFirstPage) {
  auto wnd = std::make_unique<tovel_cef::CefWnd>(kFirst);
  wnd->SetAttribute("url", "http://127.0.0.1:8000/other.html");  // the first page stays
  EXPECT_EQ(wnd->GetUrl(), kFirst);
  wnd->SetPos({10, 20, 410, 320});
  wnd->Init();
  ASSERT_TRUE(WaitFor([&] { return wnd->GetBrowser() != nullptr; }));
  EXPECT_EQ(wnd->GetBrowser()->GetMainFrame()->GetURL().ToString(), kFirst);
  wnd.reset();
  CloseAll();
}

TEST(CefWnd, ControlDestroyedBeforeItsTaskRunsMakesNoBrowser) {
  size_t before = BrowserCount();
  {
    UiThreadHold hold;
    auto wnd = std::make_unique<tovel_cef::CefWnd>(kFirst);
    wnd->Init();  // posts the task behind the held UI thread
    wnd.reset();  // gone first: the task must not reach it (ASan sees any use)
  }
  cef_in_process::Flush();
  EXPECT_EQ(BrowserCount(), before);
}

TEST(CefWnd, PicturesOfThePageAreDrawnInTheControlsRectangle) {
  tovel_cef::CefWnd wnd(kFirst);
  wnd.SetPos({4, 2, 8, 4});  // 4 x 2 pixels
  wnd.Init();
  ASSERT_TRUE(WaitFor([&] { return wnd.GetBrowser() != nullptr; }));
  // A 2 x 1 picture: red, blue; what the back end hands the client.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 255};
  CefRefPtr<CefBrowser> browser = wnd.GetBrowser();
  CefPostTask(TID_UI, [browser, rgba] {
    tovel_cef::CefHandler::GetInstance()->GetRenderHandler()->OnPaint(browser, rgba, 2, 1);
  });
  int w = 0, h = 0;
  ASSERT_TRUE(WaitFor([&] {
    wnd.GetPictureSize(&w, &h);
    return w == 2;
  }));
  EXPECT_EQ(h, 1);
  DuiLib::CRenderCanvas canvas;
  canvas.Resize(10, 6);
  canvas.Clear(0xFF000000u);
  wnd.DoPaint(canvas);
  auto at = [&](int x, int y) {
    const uint8_t* p = canvas.Data() + (static_cast<size_t>(y) * canvas.Width() + x) * 4;
    char text[16];
    snprintf(text, sizeof(text), "%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(text);
  };
  // Stretched over the rectangle: left half red, right half blue; outside untouched.
  EXPECT_EQ(at(4, 2), "ff0000");
  EXPECT_EQ(at(5, 3), "ff0000");
  EXPECT_EQ(at(6, 2), "0000ff");
  EXPECT_EQ(at(7, 3), "0000ff");
  EXPECT_EQ(at(3, 2), "000000");
  EXPECT_EQ(at(8, 2), "000000");
  EXPECT_EQ(at(4, 4), "000000");
  CloseAll();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
