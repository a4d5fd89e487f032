// The DuiLib layer in real windows on the X display: layouts from the skin archive
// and folder, controls, synthesised clicks and their notifications, system buttons,
// modal loops, menus, painting read back from the GL buffer and WM_CLASS.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "dui_test_support.h"
#include "duilib/UIlib.h"
#include "glyph_check.h"

using namespace DuiLib;
using dui_test::ClickControl;
using dui_test::PumpUntil;

namespace {

const char kControlsLayout[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300">
  <Style name="local_style" value="bkcolor=&quot;#FF0000FF&quot;" />
  <VerticalLayout bkcolor="#FF102030">
    <HorizontalLayout height="40">
      <Button name="ok" width="100" text="OK" bkcolor="#FFFF0000" textcolor="#FFFFFFFF" />
      <Option name="opt_a" group="g" width="60" text="A" />
      <Option name="opt_b" group="g" width="60" text="B" />
      <Slider name="vol" width="100" min="0" max="200" value="0" />
    </HorizontalLayout>
    <List name="devices" height="72">
      <ListLabelElement text="Mic 1" userdata="guid-1" />
      <ListLabelElement text="Mic 2" userdata="guid-2" />
    </List>
    <Combo name="cams" height="24" width="150">
      <ListLabelElement text="Cam 1" />
      <ListLabelElement text="Cam 2" />
    </Combo>
    <TabLayout name="tab_switch" height="40">
      <Label name="p0" text="zero" />
      <Label name="p1" text="one" />
    </TabLayout>
    <Edit name="edit" height="24" />
    <Label name="ok_key" tooltip="tip_key" height="20" />
    <Control name="swatch" height="30" width="50" bkcolor="#FF00FF00" />
    <Control name="styled" height="10" width="50" style="local_style" />
    <Control />
    <HorizontalLayout height="30">
      <Button name="minbtn" width="30" text="_" />
      <Button name="maxbtn" width="30" text="+" />
      <Button name="restorebtn" width="30" text="=" visible="false" />
      <Button name="closebtn" width="30" text="X" />
    </HorizontalLayout>
  </VerticalLayout>
</Window>
)";

const char kMenuLayout[] = R"(<Window size="120,60">
  <Menu bkcolor="#FFFFFFFF">
    <MenuElement name="item_one" height="30" text="One" />
    <MenuElement name="item_two" height="30" text="Two" />
  </Menu>
</Window>
)";

struct Note {
  std::string type;
  std::string sender;
  WPARAM wparam;
};

class TestWindow : public WindowImplBase {
 public:
  explicit TestWindow(std::string skin, std::string cls = "dui_test") : skin_(std::move(skin)), cls_(std::move(cls)) {}

  void Notify(TNotifyUI& msg) override {
    notes.push_back({msg.sType, msg.pSender ? msg.pSender->GetName() : "", msg.wParam});
    WindowImplBase::Notify(msg);
  }
  bool Saw(const std::string& type, const std::string& sender) const {
    for (auto& n : notes)
      if (n.type == type && n.sender == sender) return true;
    return false;
  }

  std::vector<Note> notes;
  std::vector<std::string> menu_items;
  std::vector<WPARAM> user_messages;

 protected:
  const char* GetWindowClassName() const override { return cls_.c_str(); }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return skin_; }
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) override {
    handled = false;
    if (msg == WM_MENUCLICK) {
      std::string name;
      if (TakeMessageText(wparam, &name)) menu_items.push_back(name);
      handled = true;
    } else if (msg == WM_USER + 5) {
      user_messages.push_back(wparam);
      handled = true;
    }
    return 0;
  }

 private:
  std::string skin_;
  std::string cls_;
};

class DuiLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dui_test::HaveDisplay()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    skin_.Write("controls.xml", kControlsLayout);
    skin_.Write("menu_test.xml", kMenuLayout);
    CPaintManagerUI::SetResourceZip("");
    CPaintManagerUI::SetResourcePath(skin_.path());
    CPaintManagerUI::SetTextLookup([](const std::string& key, std::string* text) {
      if (key == "ok_key") *text = "OK localised";
      else if (key == "tip_key") *text = "Tip localised";
      else return false;
      return true;
    });
  }
  void TearDown() override { CPaintManagerUI::SetTextLookup(nullptr); }

  std::unique_ptr<TestWindow> Open(const std::string& skin = "controls.xml", const std::string& title = "controls") {
    auto w = std::make_unique<TestWindow>(skin);
    if (!w->CreateDuiWindow(nullptr, title.c_str(), 0, 0)) return nullptr;
    w->ShowWindow(true);
    PumpMessages();
    // The first paint lays the controls out.
    UpdateWindow(w->GetHWND());
    return w;
  }

  dui_test::TempDir skin_;
};

TEST_F(DuiLibTest, LayoutsLoadFromArchiveOrFolderAndMissingOnesFailCleanly) {
  const std::string zip = std::string(TOVEL_BIN_DIR) + "/skin.zip";
  const std::string folder = std::string(TOVEL_SOURCE_DIR) + "/skin";
  dui_test::TempDir empty;
  std::string broken = empty.Write("broken.zip", "PK\x03\x04 this is not a zip archive");
  struct Case {
    const char* what;
    std::string zip;
    std::string folder;
    std::string layout;
    bool loads;
  } cases[] = {
      {"from the archive alone", zip, empty.path(), "msgbox.xml", true},
      {"from the folder alone", "", folder, "admin_room.xml", true},
      {"broken archive falls back to the folder", broken, folder, "msgbox.xml", true},
      {"missing layout", zip, empty.path(), "no_such_layout.xml", false},
      {"outside the skin", "", folder, "../CMakeLists.txt", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dui_test::LogCapture log;
    CPaintManagerUI::SetResourceZip(c.zip);
    CPaintManagerUI::SetResourcePath(c.folder);
    CPaintManagerUI manager;
    CDialogBuilder builder;
    std::unique_ptr<CControlUI> root(builder.Create(c.layout, nullptr, &manager));
    EXPECT_EQ(root != nullptr, c.loads);
    if (!c.loads) {
      EXPECT_TRUE(log.Contains(c.layout));
    }
  }
  // A window whose layout is missing is not created and leaves nothing behind.
  CPaintManagerUI::SetResourceZip("");
  CPaintManagerUI::SetResourcePath(empty.path());
  dui_test::LogCapture log;
  TestWindow w("missing.xml", "dui_missing");
  EXPECT_EQ(w.CreateDuiWindow(nullptr, "missing"), nullptr);
  EXPECT_EQ(FindWindow("dui_missing", "missing"), nullptr);
  EXPECT_TRUE(log.Contains("missing.xml"));
}

TEST_F(DuiLibTest, BrokenXmlIsLoggedAndBuildsNothing) {
  dui_test::LogCapture log;
  const char* texts[] = {"<Window><VerticalLayout>", "", "<Window size=\"1,1\"/>", "<Nonsense/>"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    CDialogBuilder builder;
    std::unique_ptr<CControlUI> root(builder.CreateFromText(text, "inline.xml"));
    EXPECT_EQ(root, nullptr);
  }
  EXPECT_TRUE(log.Contains("inline.xml"));
}

// A layout nested far deeper than any skin is refused before it is built (the
// control tree is walked recursively when it is laid out, painted and deleted).
TEST_F(DuiLibTest, LayoutsNestedTooDeepAreRefused) {
  auto nested = [](int depth) {
    std::string text = "<Window>";
    for (int i = 0; i < depth; ++i) text += "<VerticalLayout>";
    for (int i = 0; i < depth; ++i) text += "</VerticalLayout>";
    return text + "</Window>";
  };
  struct Case {
    int depth;
    bool builds;
  } cases[] = {{30, true}, {100, true}, {101, false}, {26000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    dui_test::LogCapture log;
    CPaintManagerUI manager;
    CDialogBuilder builder;
    std::unique_ptr<CControlUI> root(builder.CreateFromText(nested(c.depth), "deep.xml", nullptr, &manager));
    EXPECT_EQ(root != nullptr, c.builds);
    if (!c.builds) {
      EXPECT_TRUE(log.Contains("layout deep.xml nests its controls deeper than 100 levels"));
    }
  }
}

// Skin files are read into memory only up to a bound: an archive entry that
// inflates beyond it, or a folder entry that is no regular file, is refused.
TEST_F(DuiLibTest, OversizedOrSpecialSkinFilesAreRefused) {
  dui_test::TempDir dir;
  const std::string zip_path = dir.path() + "/bomb.zip";
  {
    zipFile zf = zipOpen64(zip_path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    std::string zeros(1 << 20, ' ');
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "bomb.xml", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 1),
              ZIP_OK);
    for (int i = 0; i < 40; ++i) zipWriteInFileInZip(zf, zeros.data(), static_cast<unsigned>(zeros.size()));
    zipCloseFileInZip(zf);
    const std::string small = "<Window><Label name=\"ok\"/></Window>";
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "small.xml", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0),
              ZIP_OK);
    zipWriteInFileInZip(zf, small.data(), static_cast<unsigned>(small.size()));
    zipCloseFileInZip(zf);
    zipClose(zf, nullptr);
  }
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.xml").c_str(), 0600), 0);
  CPaintManagerUI::SetResourceZip(zip_path);
  CPaintManagerUI::SetResourcePath(dir.path());
  struct Case {
    const char* name;
    bool loads;
    const char* logged;
  } cases[] = {
      {"small.xml", true, ""},
      {"bomb.xml", false, "skin archive entry bomb.xml is larger than 32 MiB"},
      {"fifo.xml", false, "is not a regular file of at most 32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dui_test::LogCapture log;
    std::string data;
    EXPECT_EQ(CPaintManagerUI::LoadResourceFile(c.name, &data), c.loads);
    if (!c.loads) {
      EXPECT_TRUE(data.empty());
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
  CPaintManagerUI::SetResourceZip("");
}

// Controls are painted again only where they changed, and the window then shows what
// a full repaint shows; where the driver tells the back buffer's age, an unchanged
// window draws nothing at all.
TEST_F(DuiLibTest, OnlyChangedControlsArePaintedAgain) {
  auto w = Open();
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  CPaintManagerUI& pm = w->GetPaintManager();
  glfwMakeContextCurrent(GetGLFWWindow(hwnd));
  // A few frames, so that every buffer of the window holds the controls.
  for (int i = 0; i < 4; ++i) {
    pm.Render();
    PresentWindow(hwnd);
  }
  if (GetBackBufferAge(hwnd) != 0) {
    EXPECT_FALSE(pm.Render()) << "nothing changed, nothing drawn";
    PresentWindow(hwnd);
  }
  Image before;
  ASSERT_TRUE(CaptureWindowNow(hwnd, &before));

  w->FindControl("ok_key")->SetText("changed text");
  w->FindControl("swatch")->SetBkColor(0xFF0000FFu);
  Image partial;
  ASSERT_TRUE(CaptureWindowNow(hwnd, &partial));
  pm.Invalidate();
  Image full;
  ASSERT_TRUE(CaptureWindowNow(hwnd, &full));
  dui_test::SaveArtifact(partial, "partial_repaint.png");
  ASSERT_EQ(partial.rgba.size(), full.rgba.size());
  EXPECT_TRUE(partial.rgba == full.rgba) << "a partial repaint differs from a full one";
  EXPECT_FALSE(partial.rgba == before.rgba);
  RECT swatch = w->FindControl("swatch")->GetPos();
  const uint8_t* p = partial.Pixel(swatch.left + 2, swatch.top + 2);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2], 255);
}

TEST_F(DuiLibTest, ControlsAreFoundByNameWithTheirProperties) {
  auto w = Open();
  ASSERT_TRUE(w);
  auto* list = dynamic_cast<CListUI*>(w->FindControl("devices"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(list->GetItemAt(1)->GetUserData(), "guid-2");
  EXPECT_EQ(w->FindControl("no_such_control"), nullptr);
  // Localised from the text lookup: the name gives the text, the tooltip its text.
  EXPECT_EQ(w->FindControl("ok_key")->GetText(), "OK localised");
  EXPECT_EQ(w->FindControl("ok_key")->GetToolTip(), "Tip localised");
  // A style of the window's own list.
  EXPECT_EQ(w->FindControl("styled")->GetBkColor(), 0xFF0000FFu);
  EXPECT_EQ(w->GetPaintManager().GetStyle("local_style").empty(), false);
  auto* tab = dynamic_cast<CTabLayoutUI*>(w->FindControl("tab_switch"));
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->GetCurSel(), 0);
  EXPECT_TRUE(tab->SelectItem(1));
  EXPECT_FALSE(w->FindControl("p0")->IsVisible());
  EXPECT_TRUE(w->FindControl("p1")->IsVisible());
  EXPECT_FALSE(tab->SelectItem(2));
  auto* slider = dynamic_cast<CSliderUI*>(w->FindControl("vol"));
  ASSERT_TRUE(slider);
  slider->SetValue(500);
  EXPECT_EQ(slider->GetValue(), 200);
}

TEST_F(DuiLibTest, SynthesisedClicksRaiseNotificationsWithTheirSender) {
  auto w = Open();
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  struct Case {
    const char* control;
    const char* notification;
  } cases[] = {{"ok", "click"}, {"opt_a", "selectchanged"}, {"opt_b", "selectchanged"}, {"vol", "valuechanged"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.control);
    w->notes.clear();
    ClickControl(hwnd, w->FindControl(c.control));
    EXPECT_TRUE(w->Saw(c.notification, c.control));
  }
  // Options of one group: the last one clicked is the only one selected.
  EXPECT_FALSE(dynamic_cast<COptionUI*>(w->FindControl("opt_a"))->IsSelected());
  EXPECT_TRUE(dynamic_cast<COptionUI*>(w->FindControl("opt_b"))->IsSelected());
  // A click at the middle of the slider sets the middle value.
  EXPECT_EQ(dynamic_cast<CSliderUI*>(w->FindControl("vol"))->GetValue(), 100);

  // List: clicking the second item selects it and tells the list's index.
  auto* list = dynamic_cast<CListUI*>(w->FindControl("devices"));
  w->notes.clear();
  ClickControl(hwnd, list->GetItemAt(1));
  EXPECT_EQ(list->GetCurSel(), 1);
  ASSERT_TRUE(w->Saw("itemselect", "devices"));
  EXPECT_EQ(w->notes.back().wparam, 1u);

  // Combo: a click opens the list below it, a click on an item chooses it.
  auto* combo = dynamic_cast<CComboUI*>(w->FindControl("cams"));
  ClickControl(hwnd, combo);
  EXPECT_TRUE(combo->IsDropped());
  w->notes.clear();
  ClickControl(hwnd, combo->GetItemAt(1));
  EXPECT_FALSE(combo->IsDropped());
  EXPECT_TRUE(w->Saw("itemselect", "cams"));
  EXPECT_EQ(combo->GetText(), "Cam 2");

  // A press that leaves the button before release is no click.
  w->notes.clear();
  RECT rc = w->FindControl("ok")->GetPos();
  SendMessage(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(rc.left + 5, rc.top + 5));
  SendMessage(hwnd, WM_LBUTTONDOWN, 0, MAKELPARAM(rc.left + 5, rc.top + 5));
  SendMessage(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(rc.right + 50, rc.bottom + 50));
  EXPECT_FALSE(w->Saw("click", "ok"));

  // Typed characters go to the focused edit.
  auto* edit = w->FindControl("edit");
  ClickControl(hwnd, edit);
  for (char ch : std::string("hi")) SendMessage(hwnd, WM_CHAR, static_cast<WPARAM>(ch), 0);
  SendMessage(hwnd, WM_CHAR, 0x4E2D, 0);  // a CJK character, as UTF-8
  EXPECT_EQ(edit->GetText(), "hi\xE4\xB8\xAD");
  SendMessage(hwnd, WM_KEYDOWN, VK_BACK, 0);
  EXPECT_EQ(edit->GetText(), "hi");
}

TEST_F(DuiLibTest, ControlTimersSendTimerNotifications) {
  auto w = Open();
  ASSERT_TRUE(w);
  CControlUI* swatch = w->FindControl("swatch");
  ASSERT_TRUE(w->GetPaintManager().SetTimer(swatch, 42, 20));
  ASSERT_TRUE(PumpUntil([&] { return w->Saw("timer", "swatch"); }));
  EXPECT_EQ(w->notes.back().wparam, 42u);
  EXPECT_TRUE(w->GetPaintManager().KillTimer(swatch, 42));
}

TEST_F(DuiLibTest, SystemButtonsMinimiseMaximiseRestoreAndClose) {
  auto w = Open();
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  ClickControl(hwnd, w->FindControl("minbtn"));
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  ShowWindow(hwnd, SW_RESTORE);
  EXPECT_FALSE(IsIconic(hwnd));
  PumpMessages();
  UpdateWindow(hwnd);

  RECT before;
  GetWindowRect(hwnd, &before);
  ClickControl(hwnd, w->FindControl("maxbtn"));
  EXPECT_TRUE(IsZoomed(hwnd));
  EXPECT_TRUE(w->FindControl("restorebtn")->IsVisible());
  EXPECT_FALSE(w->FindControl("maxbtn")->IsVisible());
  PumpUntil([&] {
    RECT rc;
    GetClientRect(hwnd, &rc);
    return rc.Width() > before.Width();
  });
  UpdateWindow(hwnd);
  ClickControl(hwnd, w->FindControl("restorebtn"));
  EXPECT_FALSE(IsZoomed(hwnd));
  EXPECT_TRUE(w->FindControl("maxbtn")->IsVisible());

  PumpMessages();
  UpdateWindow(hwnd);
  ClickControl(hwnd, w->FindControl("closebtn"));
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
  EXPECT_EQ(w->GetHWND(), nullptr);
}

// Another process's request to show the window (a second instance of the program)
// restores a maximised window; its maximise and restore buttons follow.
TEST_F(DuiLibTest, ARaiseRequestOfAnotherInstanceLeavesTheSystemButtonsRight) {
  // A title of this process's own: other tests' windows of the same class are registered too.
  const std::string title = "controls " + std::to_string(getpid());
  auto w = Open("controls.xml", title);
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  ClickControl(hwnd, w->FindControl("maxbtn"));
  ASSERT_TRUE(IsZoomed(hwnd));
  ASSERT_TRUE(w->FindControl("restorebtn")->IsVisible());
  ASSERT_TRUE(PumpUntil([&] { return FindRegisteredWindow("dui_test", title); }));
  ASSERT_TRUE(RequestRaiseWindow("dui_test", title));
  ASSERT_TRUE(PumpUntil([&] { return !IsZoomed(hwnd); }));
  PumpMessages();
  EXPECT_TRUE(w->FindControl("maxbtn")->IsVisible());
  EXPECT_FALSE(w->FindControl("restorebtn")->IsVisible());
  // And the maximise button works again at once.
  ClickControl(hwnd, w->FindControl("maxbtn"));
  EXPECT_TRUE(IsZoomed(hwnd));
  EXPECT_TRUE(w->FindControl("restorebtn")->IsVisible());
}

TEST_F(DuiLibTest, ModalLoopReturnsTheClosingResultAndDisablesTheOwner) {
  auto owner = Open();
  ASSERT_TRUE(owner);
  for (UINT result : {7u, 0u, 1u}) {
    SCOPED_TRACE(result);
    TestWindow box("controls.xml", "dui_modal");
    ASSERT_TRUE(box.Create(owner->GetHWND(), "modal", 0, 0, 0, 0, 0, 0));
    bool owner_disabled_inside = false;
    int hook = AddModalIdleHook([&] {
      owner_disabled_inside = !IsWindowEnabled(owner->GetHWND());
      box.Close(result);
    });
    EXPECT_EQ(box.ShowModal(), result);
    RemoveModalIdleHook(hook);
    EXPECT_TRUE(owner_disabled_inside);
    EXPECT_TRUE(IsWindowEnabled(owner->GetHWND()));
    EXPECT_FALSE(IsWindow(box.GetHWND()));
  }
}

TEST_F(DuiLibTest, MenuReportsTheChosenItemNameToItsOwner) {
  auto owner = Open();
  ASSERT_TRUE(owner);
  CMenuWnd* menu = CMenuWnd::CreateMenu("menu_test.xml", {300, 200}, &owner->GetPaintManager(), 6);
  ASSERT_TRUE(menu);
  HWND menu_hwnd = menu->GetHWND();
  EXPECT_EQ(GetClassName(menu_hwnd), "MenuWnd");
  PumpMessages();
  UpdateWindow(menu_hwnd);
  ClickControl(menu_hwnd, menu->FindControl("item_two"));
  ASSERT_TRUE(PumpUntil([&] { return !owner->menu_items.empty() && !IsWindow(menu_hwnd); }));
  EXPECT_EQ(owner->menu_items, std::vector<std::string>{"item_two"});

  // A WM_USER + 3 whose wParam is no token from the layer carries nothing; it is
  // neither freed nor read.
  owner->menu_items.clear();
  PostMessage(owner->GetHWND(), WM_MENUCLICK, 0xDEADBEEF, 0);
  PumpMessages();
  EXPECT_TRUE(owner->menu_items.empty());
  // A token is good once.
  ASSERT_TRUE(PostMessageWithText(owner->GetHWND(), WM_USER + 5, "x"));
  PumpMessages();
  ASSERT_EQ(owner->user_messages.size(), 1u);
  std::string text;
  EXPECT_TRUE(TakeMessageText(owner->user_messages[0], &text));
  EXPECT_EQ(text, "x");
  EXPECT_FALSE(TakeMessageText(owner->user_messages[0], &text));
}

TEST_F(DuiLibTest, MenuAlignmentPlacesACornerAtThePoint) {
  auto owner = Open();
  ASSERT_TRUE(owner);
  struct Case {
    int align;
    bool right_edge;
    bool bottom_edge;
  } cases[] = {{6, false, false}, {24, true, true}, {2 | 16, false, true}, {8 | 4, true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.align);
    CMenuWnd* menu = CMenuWnd::CreateMenu("menu_test.xml", {400, 300}, &owner->GetPaintManager(), c.align);
    ASSERT_TRUE(menu);
    HWND hwnd = menu->GetHWND();
    RECT rc;
    PumpUntil([&] {
      GetWindowRect(hwnd, &rc);
      return (c.right_edge ? rc.right : rc.left) == 400;
    });
    EXPECT_EQ(c.right_edge ? rc.right : rc.left, 400);
    EXPECT_EQ(c.bottom_edge ? rc.bottom : rc.top, 300);
    EXPECT_EQ(rc.Width(), 120);
    DestroyWindow(hwnd);
  }
  // A point at the screen's right or bottom edge (the "=" button of a maximised
  // window) keeps the whole menu on the screen.
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  struct Edge {
    POINT at;
    int align;
  } edges[] = {{{sw - 10, 40}, 6}, {{sw - 1, sh - 5}, 6}, {{5, 5}, 24}};
  for (const Edge& e : edges) {
    SCOPED_TRACE(std::to_string(e.at.x) + "," + std::to_string(e.at.y) + " align " + std::to_string(e.align));
    CMenuWnd* menu = CMenuWnd::CreateMenu("menu_test.xml", e.at, &owner->GetPaintManager(), e.align);
    ASSERT_TRUE(menu);
    HWND hwnd = menu->GetHWND();
    RECT rc;
    PumpUntil([&] {
      GetWindowRect(hwnd, &rc);
      return rc.Width() == 120 && rc.left >= 0 && rc.right <= sw && rc.top >= 0 && rc.bottom <= sh;
    });
    EXPECT_GE(rc.left, 0);
    EXPECT_GE(rc.top, 0);
    EXPECT_LE(rc.right, sw);
    EXPECT_LE(rc.bottom, sh);
    if (e.at.x > sw / 2) {
      EXPECT_EQ(rc.right, sw) << "moved in only as far as needed";
    }
    DestroyWindow(hwnd);
  }
}

TEST_F(DuiLibTest, PaintedControlsAreReadBackFromTheWindow) {
  auto w = Open();
  ASSERT_TRUE(w);
  Image image;
  ASSERT_TRUE(CaptureWindowNow(w->GetHWND(), &image));
  dui_test::SaveArtifact(image, "duilib_controls.png");
  auto expect_color = [&](const std::string& name, uint8_t r, uint8_t g, uint8_t b) {
    RECT rc = w->FindControl(name)->GetPos();
    const uint8_t* p = image.Pixel(rc.left + 2, rc.top + 2);
    EXPECT_EQ(p[0], r) << name;
    EXPECT_EQ(p[1], g) << name;
    EXPECT_EQ(p[2], b) << name;
  };
  expect_color("swatch", 0, 255, 0);
  expect_color("ok", 255, 0, 0);
  expect_color("styled", 0, 0, 255);
  // The button's white text lies on its red face.
  RECT rc = w->FindControl("ok")->GetPos();
  int light = 0;
  for (int y = rc.top; y < rc.bottom; ++y)
    for (int x = rc.left; x < rc.right; ++x)
      if (image.Pixel(x, y)[1] > 200) ++light;
  EXPECT_GT(light, 10);
}

TEST_F(DuiLibTest, WindowClassIsTheX11WindowClass) {
  auto w = Open();
  ASSERT_TRUE(w);
  unsigned long id = GetX11WindowId(w->GetHWND());
  ASSERT_NE(id, 0u);
  std::string out = dui_test::RunCommand("xprop -id " + std::to_string(id) + " WM_CLASS 2>&1");
  EXPECT_NE(out.find("\"dui_test\", \"dui_test\""), std::string::npos) << out;
}

TEST_F(DuiLibTest, MessagesPostedFromAnotherThreadArriveOnTheWindowThread) {
  auto w = Open();
  ASSERT_TRUE(w);
  HWND hwnd = w->GetHWND();
  std::thread poster([hwnd] {
    for (WPARAM i = 1; i <= 3; ++i) PostMessage(hwnd, WM_USER + 5, i, 0);
  });
  poster.join();
  ASSERT_TRUE(PumpUntil([&] { return w->user_messages.size() == 3; }));
  EXPECT_EQ(w->user_messages, (std::vector<WPARAM>{1, 2, 3}));
}

// Icon files are read like any outside file: only regular files of a bounded size that
// decode as an image; everything else is a logged failure.
TEST(DuiLibIcon, OnlyRegularImageFilesBecomeIcons) {
  dui_test::TempDir dir;
  Image red;
  red.width = 4;
  red.height = 3;
  red.rgba.assign(4 * 3 * 4, 255);
  ASSERT_TRUE(SavePng(dir.path() + "/red.png", red));
  dir.Write("text.png", "not an image at all");
  dir.Write("empty.png", "");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(truncate(dir.Write("huge.png", "x").c_str(), 5 << 20), 0);
  struct Case {
    const char* name;
    bool loads;
  } cases[] = {{"red.png", true},  {"text.png", false}, {"empty.png", false}, {"fifo.png", false},
               {"huge.png", false}, {"missing.png", false}, {"", false}};
  for (const Case& c : cases) {
    dui_test::LogCapture log;
    Image icon;
    EXPECT_EQ(LoadIconImage(dir.path() + "/" + c.name, &icon), c.loads) << c.name;
    if (c.loads) {
      EXPECT_EQ(icon.width, 4);
      EXPECT_EQ(icon.height, 3);
      EXPECT_EQ(icon.rgba, red.rgba);
    } else {
      EXPECT_TRUE(log.Contains("icon ")) << c.name;
    }
  }
}


// Every Chinese text the windows show draws real glyphs, not the missing-glyph box:
// the texts of every language of the shipped lang.ini, and those the windows hold
// themselves (the player's exit question, the device dialog's record button, the
// casting menu) or that a user types (the log reason).
TEST(DuiLibText, ChineseTextsDrawTheirOwnGlyphs) {
  ASSERT_FALSE(dui_test::MissingGlyphs("\xF4\x8F\xBF\xBE").empty()) << "a character of no font is the box";
  std::vector<std::string> texts = {"Tovel 老师", "录制", "停止", "是否退出播放器", "确定", "取消", "本地",
                                    "投屏中...", "Rtmp连接失败", "摄像头无法打开，声音也没有。", "录制完成",
                                    "是否打开文件"};
  std::ifstream lang(TOVEL_SOURCE_DIR "/shell/lang.ini");
  ASSERT_TRUE(lang) << "shell/lang.ini";
  std::string line;
  int values = 0;
  while (std::getline(lang, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '[' || line[0] == ';' || eq == std::string::npos) continue;
    texts.push_back(line.substr(eq + 1));
    ++values;
  }
  EXPECT_GT(values, 60);
  for (const std::string& text : texts) EXPECT_EQ(dui_test::MissingGlyphs(text), "") << text;
  // The two Chinese entries of the language list can be told apart.
  EXPECT_NE(dui_test::InkOf(0x7B80), dui_test::InkOf(0x7E41));  // 简, 繁
}

}  // namespace
