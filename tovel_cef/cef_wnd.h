// The lobby browser inside the main window (control class "Chrome"). The browser has no
// window of its own here: Chromium's picture of the page is drawn in the control's
// rectangle, the control's mouse, wheel and keys go to the page, and the page's view
// follows the control's size. The browser is made on the library's UI thread by a
// NewWndTask, which reaches the control through a weak handle: a control destroyed
// before the task runs makes the task do nothing.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "duilib/UIPopupMenu.h"
#include "duilib/UIlib.h"
#include "include/cef_app.h"
#include "tovel_dui/wnd_ui.h"

namespace tovel_cef {

class CefWnd : public tovel_dui::CWndUI, public DuiLib::IMessageFilterUI {
 public:
  // `first_url`: the page the browser opens (the local loading page).
  explicit CefWnd(std::string first_url);
  ~CefWnd() override;

  std::string GetClass() const override { return "Chrome"; }
  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetManager(DuiLib::CPaintManagerUI* manager, DuiLib::CControlUI* parent, bool init = true) override;
  void SetPos(DuiLib::RECT rc, bool need_invalidate = true) override;
  void DoPaint(DuiLib::CRenderCanvas& canvas) override;
  void DoEvent(DuiLib::TEventUI& event) override;
  // The wheel, and the note that a new picture of the page came.
  DuiLib::LRESULT MessageHandler(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                 bool& handled) override;

  // Called once the control is in a window: makes the browser on the UI thread.
  void Init();
  // On the UI thread: the browser at the control's rectangle.
  void CreateBrowserWindow();

  CefRefPtr<CefBrowser> GetBrowser() const;
  const std::string& GetUrl() const { return url_; }
  // What the control shows: the size of the last picture of the page (0 x 0 before one came).
  void GetPictureSize(int* width, int* height) const;

  // Shared by the control, its creation task and its picture sink.
  struct State;

 private:
  void ShowPageDialogs();
  // Copy, cut and paste shortcuts between the page and the desktop; false for other keys.
  bool SyncClipboard(CefRefPtr<CefBrowserHost> host, uint32_t modifiers, uint32_t vk, int scan_code);
  // Keys of the window waiting to go to the page, in order (main thread).
  struct KeyInput {
    int type;  // UIEVENT_KEYDOWN, UIEVENT_KEYUP or UIEVENT_CHAR
    uint32_t modifiers, vk;
    DuiLib::LPARAM lparam;
  };
  void SendKeys(CefRefPtr<CefBrowserHost> host);
  std::deque<KeyInput> held_keys_;
  // The modifiers held at the last key pressed or released: a typed character comes
  // without them, and the page sees them on its keypress as a browser shows them.
  uint32_t key_modifiers_ = 0;
  int copies_in_flight_ = 0;  // copies whose text has not reached the desktop yet
  void ShowContextMenu(CefRefPtr<CefBrowser> browser, int x, int y, DuiLib::POINT at);
  DuiLib::HMENU menu_ = nullptr;
  std::set<int> menu_commands_;
  CefRefPtr<CefContextMenuParams> menu_params_;
  // Presses of the left button counted into double and triple clicks.
  class ClickCounter {
   public:
    int Press(int x, int y);
    int count() const { return count_ > 0 ? count_ : 1; }

   private:
    std::chrono::steady_clock::time_point last_;
    int x_ = 0, y_ = 0, count_ = 0;
  };
  ClickCounter clicks_;
  std::string url_;
  std::shared_ptr<State> state_;
  bool filter_added_ = false;
};

// The library task that makes one CefWnd's browser.
class NewWndTask : public CefTask {
 public:
  explicit NewWndTask(std::weak_ptr<CefWnd::State> state) : state_(std::move(state)) {}
  void Execute() override;

 private:
  std::weak_ptr<CefWnd::State> state_;
  IMPLEMENT_REFCOUNTING(NewWndTask);
};

}  // namespace tovel_cef
