// The shell's native windows in real windows: the main window and its engine-view
// host, the message box, the client-mode question and the menu commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <map>

extern char** environ;

#include "dui_test_support.h"
#include "duilib/UIlib.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/cocos_wnd.h"
#include "tovel_dui/msg_box.h"
#include "tovel_dui/shell_bridge.h"

using namespace DuiLib;
using namespace tovel_dui;
using dui_test::ClickControl;
using dui_test::PumpUntil;

namespace {

class TovelDuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dui_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    unsetenv("TOVEL_NONINTERACTIVE");
    CPaintManagerUI::SetResourcePath(std::string(TOVEL_SOURCE_DIR) + "/skin");
    CPaintManagerUI::SetResourceZip(std::string(TOVEL_BIN_DIR) + "/skin.zip");
    CPaintManagerUI::SetTextLookup([](const std::string& key, std::string* text) {
      static const std::map<std::string, std::string> texts = {
          {"CHOOSE_CLIMODE", "Choose a mode"}, {"student", "Student"}, {"teacher", "Teacher"},
          {"admin", "Admin"},                  {"ok", "OK"},           {"APP_ALREADY_EXISTS", "Already running"}};
      auto it = texts.find(key);
      if (it == texts.end()) return false;
      *text = it->second;
      return true;
    });
    MainWindowHooks hooks;
    hooks.request_quit = [this] { ++quit_requests_; };
    hooks.app_version = [] { return std::string("2.5.1"); };
    hooks.lang_id = [] { return std::string("xx"); };  // no menu_xx.xml: falls back to menu.xml
    BaseTopDialog::SetHooks(hooks);
  }
  void TearDown() override {
    if (BaseTopDialog* w = BaseTopDialog::MainWindow(); w && IsWindow(w->GetHWND())) DestroyWindow(w->GetHWND());
    BaseTopDialog::SetHooks({});
    CPaintManagerUI::SetTextLookup(nullptr);
    PumpMessages();
  }

  BaseTopDialog* OpenMain(const std::string& title) {
    BaseTopDialog* w = CreateMainWindow(title);
    if (!w) return nullptr;
    // The posted maximise runs with the first rounds of the loop.
    PumpUntil([&] { return IsZoomed(w->GetHWND()); });
    PumpUntil([&] {
      RECT rc;
      GetClientRect(w->GetHWND(), &rc);
      return rc.Width() >= GetSystemMetrics(SM_CXSCREEN) - 1;
    });
    UpdateWindow(w->GetHWND());
    return w;
  }

  std::string Title(const char* what) { return std::string("Tovel ") + what + " " + std::to_string(getpid()); }

  int quit_requests_ = 0;
};

TEST_F(TovelDuiTest, MainWindowOpensMaximisedWithItsClassTitleAndPages) {
  std::string title = Title("main");
  BaseTopDialog* w = OpenMain(title);
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  EXPECT_EQ(BaseTopDialog::MainWindow(), w);
  EXPECT_EQ(BaseTopDialog::MainWindowHandle(), hwnd);
  EXPECT_EQ(FindWindow("tovel_wnd", title), hwnd);
  EXPECT_TRUE(IsZoomed(hwnd));
  EXPECT_TRUE(w->HasTrayIcon());
  EXPECT_EQ(w->FindControl("title")->GetText(), title);
  ASSERT_TRUE(w->GetPageTab());
  EXPECT_EQ(w->GetPageTab()->GetCount(), 2);
  EXPECT_EQ(w->GetPageTab()->GetCurSel(), 0);
  ASSERT_TRUE(CocosWnd::Instance());
  EXPECT_EQ(CocosWnd::Instance()->GetClass(), "Cocos");
  EXPECT_FALSE(w->FindControl("record")->IsVisible());  // Record is off by default

  std::string xprop = dui_test::RunCommand("xprop -id " + std::to_string(GetX11WindowId(hwnd)) + " WM_CLASS WM_NAME");
  EXPECT_NE(xprop.find("\"tovel_wnd\", \"tovel_wnd\""), std::string::npos) << xprop;
  EXPECT_NE(xprop.find(title), std::string::npos) << xprop;

  Image image;
  ASSERT_TRUE(CaptureWindowNow(hwnd, &image));
  dui_test::SaveArtifact(image, "main_window.png");
  EXPECT_GE(image.width, GetSystemMetrics(SM_CXSCREEN) - 1);
  // The title bar's colour at its left end, the lobby page's below it.
  RECT bar = w->FindControl("titleBar")->GetPos();
  const uint8_t* p = image.Pixel(bar.left + 1, bar.bottom - 2);
  EXPECT_EQ((int)p[0], 0x2B);
  EXPECT_EQ((int)p[1], 0x3A);
  EXPECT_EQ((int)p[2], 0x4A);

  // A later title reaches the window, its "title" control and the X window name.
  BaseTopDialog::SetTitle("Renamed");
  EXPECT_EQ(GetWindowText(hwnd), "Renamed");
  EXPECT_EQ(w->FindControl("title")->GetText(), "Renamed");
}

TEST_F(TovelDuiTest, EngineViewDrawnThroughTheHostLandsInTheCocosRectangle) {
  BaseTopDialog* w = OpenMain(Title("engine"));
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  CocosWnd* host = CocosWnd::Instance();
  ASSERT_TRUE(host);
  // On the lobby page the engine has nothing to draw on.
  int x, y, cx, cy;
  host->GetViewRect(&x, &y, &cx, &cy);
  EXPECT_EQ(cx * cy, 0);

  ASSERT_TRUE(w->GetPageTab()->SelectItem(1));
  host->BeginHosting();
  PumpMessages();
  // What the engine does each frame, drawing one magenta rectangle.
  auto engine_frame = [&] {
    cocos2d::GLViewHost* view_host = host;
    view_host->BeginFrame();
    int vx, vy, vw, vh, fbw, fbh;
    view_host->GetViewRect(&vx, &vy, &vw, &vh);
    glfwGetFramebufferSize(view_host->GetGLFWWindow(), &fbw, &fbh);
    glViewport(vx, fbh - vy - vh, vw, vh);
    glEnable(GL_SCISSOR_TEST);
    glScissor(vx, fbh - vy - vh, vw, vh);
    glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    view_host->EndFrame();
  };
  engine_frame();
  RequestWindowCapture(hwnd);
  engine_frame();
  Image image;
  ASSERT_TRUE(TakeWindowCapture(hwnd, &image));
  dui_test::SaveArtifact(image, "engine_view.png");

  host->GetViewRect(&x, &y, &cx, &cy);
  ASSERT_GT(cx, 100);
  ASSERT_GT(cy, 100);
  RECT bar = w->FindControl("titleBar")->GetPos();
  EXPECT_EQ(y, bar.bottom);  // right under the title bar
  auto is_magenta = [&](int px, int py) {
    const uint8_t* p = image.Pixel(px, py);
    return p[0] == 255 && p[1] == 0 && p[2] == 255;
  };
  // Corners and middle of the rectangle are the engine's; the title bar is the window's.
  EXPECT_TRUE(is_magenta(x + 1, y + 1));
  EXPECT_TRUE(is_magenta(x + cx - 2, y + cy - 2));
  EXPECT_TRUE(is_magenta(x + cx / 2, y + cy / 2));
  EXPECT_FALSE(is_magenta(bar.left + 1, bar.top + 1));
  EXPECT_FALSE(is_magenta(x + cx / 2, y - 2));
  // The window no longer paints itself over the engine's frames.
  InvalidateRect(hwnd);
  RequestWindowCapture(hwnd);
  PumpMessages();
  EXPECT_FALSE(TakeWindowCapture(hwnd, nullptr));
}

TEST_F(TovelDuiTest, ClosingTheMainWindowRequestsQuitOnceAndTearsItDown) {
  BaseTopDialog* w = OpenMain(Title("close"));
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  ClickControl(hwnd, w->FindControl("closebtn"));
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
  EXPECT_EQ(quit_requests_, 1);
  EXPECT_EQ(BaseTopDialog::MainWindow(), nullptr);
  EXPECT_EQ(BaseTopDialog::MainWindowHandle(), nullptr);
  EXPECT_EQ(CocosWnd::Instance(), nullptr);
}

TEST_F(TovelDuiTest, ASecondMainWindowObjectNeitherAddsATrayIconNorQuits) {
  BaseTopDialog* main = OpenMain(Title("first"));
  ASSERT_TRUE(main);
  auto* second = new BaseTopDialog();
  ASSERT_TRUE(second->Create(nullptr, "second", 0x10CF0000u, 0, 0, 0, 400, 300));
  HWND second_hwnd = second->GetHWND();
  EXPECT_FALSE(second->HasTrayIcon());
  EXPECT_EQ(BaseTopDialog::MainWindowHandle(), main->GetHWND());
  PostMessage(second_hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(second_hwnd); }));  // deletes itself
  EXPECT_EQ(quit_requests_, 0);
  EXPECT_TRUE(IsWindow(main->GetHWND()));
}

TEST_F(TovelDuiTest, MenuCommandsArriveByItemName) {
  BaseTopDialog* w = OpenMain(Title("menu"));
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  // The menu button opens "menu.xml" (no layout for the language "xx").
  ClickControl(hwnd, w->FindControl("menubtn"));
  HWND menu = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (menu = FindWindow("MenuWnd", "menu")) != nullptr; }));
  RECT menu_rc, button = w->FindControl("menubtn")->GetPos();
  GetWindowRect(menu, &menu_rc);
  POINT corner{button.left, button.bottom};
  ClientToScreen(hwnd, &corner);
  // Below the button, from its left edge, moved in only as far as the screen's right
  // edge needs (the button sits near it in the maximised window).
  EXPECT_EQ(menu_rc.left, std::min<int>(corner.x, GetSystemMetrics(SM_CXSCREEN) - menu_rc.Width()));
  EXPECT_LE(menu_rc.right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(menu_rc.top, corner.y);
  DestroyWindow(menu);

  // "About" opens a modeless box titled with the title and version, showing the build.
  ASSERT_TRUE(PostMessageWithText(hwnd, WM_MENUCLICK, "tray_menu_about"));
  HWND about = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (about = FindWindow("MsgBox", "msgbox")) != nullptr; }));
  EXPECT_EQ(GetWindowOwner(about), hwnd);
  PostMessage(about, WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(about); }));

  // "Quit" requests the quit and closes the window.
  ASSERT_TRUE(PostMessageWithText(hwnd, WM_MENUCLICK, "tray_menu_quit"));
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
  EXPECT_GE(quit_requests_, 1);
}

// Clicks, from inside a modal loop, the control named `name` (or the button
// labelled so) of the first window of class `cls`, once; an empty name closes it
// with WM_CLOSE 0. Returns the hook id.
int ClickInModalLoop(const std::string& cls, const std::string& name, bool* done) {
  return AddModalIdleHook([cls, name, done] {
    HWND hwnd = FindWindow(cls, "msgbox");
    auto* window = dynamic_cast<WindowImplBase*>(CWindowWnd::FromHandle(hwnd));
    if (*done || !window) return;
    *done = true;
    if (name.empty()) {
      PostMessage(hwnd, WM_CLOSE, 0, 0);
      return;
    }
    UpdateWindow(hwnd);
    CControlUI* target = window->FindControl(name);
    if (!target) {
      auto* row = dynamic_cast<CContainerUI*>(window->FindControl("btnLayout"));
      for (int i = 0; row && i < row->GetCount(); ++i)
        if (row->GetItemAt(i)->GetText() == name) target = row->GetItemAt(i);
    }
    ASSERT_TRUE(target) << name;
    ClickControl(hwnd, target);
  });
}

TEST_F(TovelDuiTest, ModalMessageBoxReturnsTheClickedButtonsValue) {
  struct Case {
    const char* click;  // button text, or "closebtn"
    int expected;
  } cases[] = {{"two", 2}, {"one", 1}, {"three", 3}, {"closebtn", 1}, {"", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.click);
    MsgBox box("Question", "Which one?", true);
    box.AddButton("one", 1);
    box.AddButton("two", 2);
    EXPECT_EQ(box.AddButton("three", 3), 3);
    bool done = false;
    int hook = ClickInModalLoop("MsgBox", c.click, &done);
    EXPECT_EQ(box.Show(nullptr, 0), c.expected);
    RemoveModalIdleHook(hook);
    EXPECT_TRUE(done);
    EXPECT_EQ(box.GetHWND(), nullptr);
  }
}

TEST_F(TovelDuiTest, CountDownShowsTheSecondsLeftAndClosesWithZero) {
  struct Case {
    const char* title;
    int seconds;
    std::vector<std::string> shown;
  } cases[] = {{"T", 3, {"T - 3", "T - 2", "T - 1"}}, {"", 2, {" - 2"}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.title);
    MsgBox box(c.title, "closing soon", true);
    box.AddButton("never", 5);
    std::vector<std::string> shown;
    int hook = AddModalIdleHook([&] {
      CControlUI* title = box.GetHWND() ? box.FindControl("title") : nullptr;
      if (title && (shown.empty() || shown.back() != title->GetText())) shown.push_back(title->GetText());
    });
    EXPECT_EQ(box.Show(nullptr, c.seconds), 0);
    RemoveModalIdleHook(hook);
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(TovelDuiTest, ModelessMessageBoxShowsAtOnceAndDeletesItselfWhenClosed) {
  auto* box = new MsgBox("Upload", "done", false);
  box->AddButton("OK", 1);
  EXPECT_EQ(box->Show(nullptr, 1), 0);
  HWND hwnd = FindWindow("MsgBox", "msgbox");
  ASSERT_TRUE(hwnd);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  // The count-down closes it; the sanitizer run checks it was deleted exactly once.
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
}

// The client-mode question as start-up asks it through its hook.
TEST_F(TovelDuiTest, ChoiceBoxReturnsTheChosenModeNumber) {
  const std::vector<std::pair<std::string, int>> modes = {{"Student", 1}, {"Teacher", 2}, {"Admin", 3}};
  struct Case {
    const char* click;  // a localised mode name, the close button, or "" for WM_CLOSE 0
    int expected;
  } cases[] = {{"Teacher", 2}, {"Admin", 3}, {"Student", 1}, {"closebtn", 1}, {"", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.click);
    bool done = false;
    int hook = ClickInModalLoop("MsgBox", c.click, &done);
    EXPECT_EQ(RunChoiceBox("Choose the client mode", modes), c.expected);
    RemoveModalIdleHook(hook);
    EXPECT_TRUE(done);
  }
  // Nobody to ask: no box, no mode.
  setenv("TOVEL_NONINTERACTIVE", "1", 1);
  EXPECT_EQ(RunChoiceBox("Choose the client mode", modes), 0);
  EXPECT_EQ(FindWindow("MsgBox", "msgbox"), nullptr);
}

TEST_F(TovelDuiTest, FullScreenAndTitleBarRestoreExactlyWhatTheyChanged) {
  BaseTopDialog* w = OpenMain(Title("fullscreen"));
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  ShowWindow(hwnd, SW_RESTORE);
  PumpMessages();
  SetWindowPos(hwnd, HWND_TOP, 40, 30, 700, 500, 0);
  RECT before;
  ASSERT_TRUE(PumpUntil([&] {
    GetWindowRect(hwnd, &before);
    return before.Width() == 700 && before.left == 40;
  }));
  DWORD style = GetWindowStyle(hwnd);
  CControlUI* bar = w->FindControl("titleBar");
  ASSERT_TRUE(bar);
  RECT caption = w->GetPaintManager().GetCaptionRect();

  struct Step {
    const char* what;
    std::function<void()> act;
    bool full;
    bool bar_visible;
  } steps[] = {
      {"enter", [] { BaseTopDialog::SetFullScreen(true); }, true, false},
      {"enter again", [] { BaseTopDialog::SetFullScreen(true); }, true, false},
      {"leave", [] { BaseTopDialog::SetFullScreen(false); }, false, true},
      {"hide bar", [&] { EXPECT_TRUE(w->ShowTitleBar(false)); }, false, false},
      {"enter with bar hidden", [] { BaseTopDialog::SetFullScreen(true); }, true, false},
      {"leave shows the bar", [] { BaseTopDialog::SetFullScreen(false); }, false, true},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    PumpMessages();
    EXPECT_EQ(w->IsFullScreen(), step.full);
    EXPECT_EQ(bar->IsVisible(), step.bar_visible);
    EXPECT_EQ(IsTopmost(hwnd), step.full);
    RECT rc;
    if (step.full) {
      EXPECT_EQ(GetWindowStyle(hwnd), WS_POPUP | WS_VISIBLE);
      ASSERT_TRUE(PumpUntil([&] {
        GetWindowRect(hwnd, &rc);
        return rc.Width() == GetSystemMetrics(SM_CXSCREEN) - 1;
      }));
      EXPECT_EQ(rc.left, 0);
      EXPECT_EQ(rc.Height(), GetSystemMetrics(SM_CYSCREEN) - 1);
      EXPECT_TRUE(w->GetPaintManager().GetCaptionRect().IsEmpty());
    } else {
      EXPECT_EQ(GetWindowStyle(hwnd), style);
      ASSERT_TRUE(PumpUntil([&] {
        GetWindowRect(hwnd, &rc);
        return rc == before;
      }));
      if (step.bar_visible) {
        EXPECT_EQ(w->GetPaintManager().GetCaptionRect(), caption);
      }
    }
  }
  // Showing a title bar that is shown changes nothing.
  EXPECT_TRUE(w->ShowTitleBar(true));
  EXPECT_TRUE(w->ShowTitleBar(true));
}

TEST_F(TovelDuiTest, OnlyTheRecordedEngineViewControlClearsTheProcessPointer) {
  BaseTopDialog* w = OpenMain(Title("pointer"));
  ASSERT_TRUE(w);
  CocosWnd* recorded = CocosWnd::Instance();
  ASSERT_TRUE(recorded);
  delete new CocosWnd();  // another control, never recorded
  EXPECT_EQ(CocosWnd::Instance(), recorded);
  // Before the engine has a view, placing the control only moves the control.
  RECT rc{10, 20, 110, 220};
  recorded->SetPos(rc, false);
  EXPECT_EQ(recorded->GetPos(), rc);
  EXPECT_FALSE(recorded->IsHosting());

  // Attaching: a handle that is no window is refused, a window is taken over.
  EXPECT_EQ(recorded->Attach(nullptr), 0);
  EXPECT_EQ(recorded->GetHostedWindow(), nullptr);
  HWND child = CreateWindowEx(0, "hosted", "hosted", 0, 0, 0, 50, 50, nullptr, nullptr);
  ASSERT_TRUE(child);
  EXPECT_EQ(recorded->Attach(child), 1);
  EXPECT_EQ(recorded->GetHostedWindow(), child);
  // Without an engine view the control's placement moves nothing.
  RECT placed;
  GetWindowRect(child, &placed);
  EXPECT_EQ(placed.Width(), 50);
  EXPECT_EQ(recorded->Detach(), child);
  DestroyWindow(child);
}

TEST_F(TovelDuiTest, ShellHooksOnTheMainWindow) {
  EXPECT_FALSE(SelectMainPage(1));  // no main window yet
  EXPECT_FALSE(CleanupMainWindowForQuit());
  ASSERT_EQ(CreateMainWindowForShell(Title("hooks"), "/nonexistent/icon.ico"), 1);
  BaseTopDialog* w = BaseTopDialog::MainWindow();
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  PumpMessages();
  EXPECT_TRUE(SelectMainPage(1));
  EXPECT_EQ(w->GetPageTab()->GetCurSel(), 1);
  EXPECT_FALSE(SelectMainPage(2));
  EXPECT_TRUE(SelectMainPage(0));
  EXPECT_TRUE(CleanupMainWindowForQuit());
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(w->HasTrayIcon());
  EXPECT_EQ(BaseTopDialog::MainWindow(), nullptr);
  DestroyWindow(hwnd);
}

TEST_F(TovelDuiTest, AlreadyRunningNoticeIsABoxOfItsOwnClass) {
  bool done = false;
  int hook = AddModalIdleHook([&] {
    HWND box = FindWindow("tovel_msgbox", "msgbox");
    auto* window = dynamic_cast<WindowImplBase*>(CWindowWnd::FromHandle(box));
    if (done || !window) return;
    done = true;
    UpdateWindow(box);
    EXPECT_EQ(window->FindControl("title")->GetText(), "tovel.shell");
    EXPECT_EQ(window->FindControl("text")->GetText(), "Already running");
    ClickControl(box, window->FindControl("closebtn"));
  });
  ShowAlreadyRunning("Already running", "tovel.shell");
  RemoveModalIdleHook(hook);
  EXPECT_TRUE(done);
}

// The second process of the single-instance test: start-up's two hooks for the title in
// TOVEL_DUI_CHILD_TITLE; exits 0 when it found the window (and asked for it), 1 when not.
TEST(SingleInstanceChild, Run) {
  const char* title = std::getenv("TOVEL_DUI_CHILD_TITLE");
  if (!title) GTEST_SKIP() << "only run as the second process of the single-instance test";
  if (!FindRunningInstance("tovel_wnd", title)) std::_Exit(1);
  RaiseRunningInstance("tovel_wnd", title);
  std::_Exit(0);
}

// Starts this test program as a second process checking for `title`; returns its
// exit code, pumping this process's windows meanwhile.
int RunSecondInstance(const std::string& title) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("TOVEL_DUI_CHILD_TITLE=" + title);
  env_text.push_back("TOVEL_NONINTERACTIVE=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=SingleInstanceChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    WaitAndPumpMessages(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(TovelDuiTest, ASecondInstanceFindsTheMainWindowByExactTitleAndRaisesIt) {
  std::string title = Title("single");
  BaseTopDialog* w = OpenMain(title);
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  ShowWindow(hwnd, SW_HIDE);
  ASSERT_FALSE(IsWindowVisible(hwnd));
  ASSERT_FALSE(IsTopmost(hwnd));

  // Another title (another client mode) is another program: no hit, no request.
  EXPECT_EQ(RunSecondInstance(title + " teacher"), 1);
  EXPECT_EQ(RunSecondInstance(title.substr(0, title.size() - 1)), 1);
  PumpMessages();
  EXPECT_FALSE(IsWindowVisible(hwnd));

  // The same class and title: found, and this process is asked to show its window.
  EXPECT_EQ(RunSecondInstance(title), 0);
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd); }));
  EXPECT_TRUE(IsTopmost(hwnd));

  // Gone with its window: later instances start.
  DestroyWindow(hwnd);
  EXPECT_EQ(RunSecondInstance(title), 1);
}

}  // namespace
