#include "tovel_cef/cef_wnd.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "tovel_cef/cef_handler.h"
#include "tovel_cef/devtools_window.h"
#include "duilib/UIPopupMenu.h"
#include "tovel_dui/msg_box.h"

namespace tovel_cef {

using namespace DuiLib;

namespace {

// Posted to the control's window when a new picture of the page came (wParam: the
// control's number, so that two controls of one window tell theirs apart).
constexpr UINT kPictureReady = WM_USER + 0x150;
// Posted when a page asks for a dialog (wParam: the control's number).
constexpr UINT kPageDialog = WM_USER + 0x151;
// Posted when the page's title changed (wParam: the control's number).
constexpr UINT kPageTitle = WM_USER + 0x152;
// Posted with the text a copy or cut in the page left in its clipboard (lParam: the
// control's number).
constexpr UINT kCopiedText = WM_USER + 0x153;
// Posted once the browser is made (wParam: the control's number).
constexpr UINT kBrowserMade = WM_USER + 0x154;
std::atomic<WPARAM> g_next_number{1};

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

uint32_t KeyFlags(uint16_t key_state) {
  return ((key_state & KEYSTATE_SHIFT) ? EVENTFLAG_SHIFT_DOWN : 0) |
         ((key_state & KEYSTATE_CONTROL) ? EVENTFLAG_CONTROL_DOWN : 0) |
         ((key_state & KEYSTATE_ALT) ? EVENTFLAG_ALT_DOWN : 0);
}

}  // namespace

struct CefWnd::State {
  std::mutex mutex;
  bool alive = true;  // false once the control is destroyed
  WPARAM number = 0;
  std::string url;
  HWND window = nullptr;
  RECT rect;
  CefRefPtr<CefBrowser> browser;
  // The last picture of the page, RGBA.
  std::vector<uint8_t> picture;
  int picture_width = 0, picture_height = 0;
  bool repaint_posted = false;
  // Dialogs of the page waiting to be shown, in order.
  std::deque<CefHandler::PageDialog> dialogs;
  std::string title;  // the page's latest title
};

namespace {

// On the UI thread. The lock is not held while the browser is made (the main thread
// would wait for Chromium); a control destroyed meanwhile gets its browser closed.
void CreateBrowserFor(const std::shared_ptr<CefWnd::State>& state) {
  CefWindowInfo info;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->alive) return;
    info.SetAsChild(state->window, CefRect{state->rect.left, state->rect.top, state->rect.Width(),
                                           state->rect.Height()});
    url = state->url;
  }
  // WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_TABSTOP
  info.style = 0x56010000u;
  CefRefPtr<CefBrowser> browser = CreateBrowser(url, info);
  if (!browser) {
    Log(rtc::LS_ERROR, "the lobby browser could not be made for " + url);
    return;
  }
  std::weak_ptr<CefWnd::State> weak = state;
  CefHandler::GetInstance()->SetPaintSink(
      browser->GetIdentifier(), [weak](const std::vector<uint8_t>& rgba, int width, int height) {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->mutex);
        if (!s->alive) return;
        s->picture = rgba;
        s->picture_width = width;
        s->picture_height = height;
        if (!s->repaint_posted && s->window) s->repaint_posted = PostMessage(s->window, kPictureReady, s->number, 0);
      });
  CefHandler::GetInstance()->SetDialogSink(browser->GetIdentifier(), [weak](CefHandler::PageDialog dialog) {
    auto s = weak.lock();
    if (!s) return;  // the dialog's answer object dismisses it
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->alive || !s->window) return;
    s->dialogs.push_back(std::move(dialog));
    PostMessage(s->window, kPageDialog, s->number, 0);
  });
  CefHandler::GetInstance()->SetTitleSink(browser->GetIdentifier(), [weak](const std::string& title) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->alive || !s->window) return;
    s->title = title;
    PostMessage(s->window, kPageTitle, s->number, 0);
  });
  RECT rect;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->alive) {
      state->browser = browser;
      rect = state->rect;
      kept = true;
    }
  }
  if (!kept) {
    CefHandler::GetInstance()->SetPaintSink(browser->GetIdentifier(), nullptr);
    CefHandler::GetInstance()->SetDialogSink(browser->GetIdentifier(), nullptr);
    CefHandler::GetInstance()->SetTitleSink(browser->GetIdentifier(), nullptr);
    browser->GetHost()->CloseBrowser(true);
    return;
  }
  // The control may have been placed while the browser was being made.
  if (!rect.IsEmpty()) browser->GetHost()->WasResized(rect.Width(), rect.Height());
  // The window may have had the focus before: the main thread looks.
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->alive && state->window) PostMessage(state->window, kBrowserMade, state->number, 0);
}

}  // namespace

void NewWndTask::Execute() {
  // The control is gone: nothing to make.
  if (std::shared_ptr<CefWnd::State> state = state_.lock()) CreateBrowserFor(state);
}

CefWnd::CefWnd(std::string first_url) : url_(std::move(first_url)), state_(std::make_shared<State>()) {
  state_->number = g_next_number++;
  state_->url = url_;
}

CefWnd::~CefWnd() {
  CefRefPtr<CefBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    browser = state_->browser;
    state_->browser = nullptr;
  }
  // Closing the browser is the client handler's business; its picture has nowhere to go,
  // and its DevTools nothing to show.
  if (browser) {
    DevToolsWindow::CloseFor(browser->GetIdentifier());
    CefHandler::GetInstance()->SetPaintSink(browser->GetIdentifier(), nullptr);
    CefHandler::GetInstance()->SetDialogSink(browser->GetIdentifier(), nullptr);
    CefHandler::GetInstance()->SetTitleSink(browser->GetIdentifier(), nullptr);
  }
  std::deque<CefHandler::PageDialog> dialogs;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    dialogs.swap(state_->dialogs);
  }
  for (auto& d : dialogs) d.answer->Continue(false, "");
  if (menu_) DestroyMenu(menu_);
  if (filter_added_ && manager_) manager_->RemoveMessageFilter(this);
}

void CefWnd::SetAttribute(const std::string& name, const std::string& value) {
  if (EqualsNoCase(name, "url") && url_.empty()) {
    url_ = value;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->url = value;
  }
  CWndUI::SetAttribute(name, value);
}

void CefWnd::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
  if (filter_added_ && manager_ && manager_ != manager) {
    manager_->RemoveMessageFilter(this);
    filter_added_ = false;
  }
  CWndUI::SetManager(manager, parent, init);
  if (manager && !filter_added_) {
    manager->AddMessageFilter(this);
    filter_added_ = true;
  }
  if (manager && init) Init();
}

void CefWnd::Init() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->browser) return;
    state_->window = manager_ ? manager_->GetPaintWindow() : nullptr;
    state_->rect = pos_;
  }
  if (CefCurrentlyOn(TID_UI)) {
    CreateBrowserWindow();
  } else if (!CefPostTask(TID_UI, new NewWndTask(state_))) {
    Log(rtc::LS_ERROR, "the browser library is not running: the lobby browser is not made");
  }
}

void CefWnd::CreateBrowserWindow() { CreateBrowserFor(state_); }

CefRefPtr<CefBrowser> CefWnd::GetBrowser() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->browser;
}

void CefWnd::GetPictureSize(int* width, int* height) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  *width = state_->picture_width;
  *height = state_->picture_height;
}

void CefWnd::SetPos(RECT rc, bool need_invalidate) {
  CWndUI::SetPos(rc, need_invalidate);
  CefRefPtr<CefBrowser> browser;
  bool resized;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    resized = rc.Width() != state_->rect.Width() || rc.Height() != state_->rect.Height();
    state_->rect = rc;
    browser = state_->browser;
  }
  // The page's view follows the control (a hidden page keeps its last size).
  if (browser && resized && !rc.IsEmpty()) browser->GetHost()->WasResized(rc.Width(), rc.Height());
}

void CefWnd::DoPaint(CRenderCanvas& canvas) {
  CWndUI::DoPaint(canvas);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->picture.empty()) return;
  canvas.DrawImage(pos_, state_->picture.data(), state_->picture_width, state_->picture_height);
}

void CefWnd::DoEvent(TEventUI& event) {
  CefRefPtr<CefBrowser> browser = GetBrowser();
  if (!browser) {
    CWndUI::DoEvent(event);
    return;
  }
  CefRefPtr<CefBrowserHost> host = browser->GetHost();
  CefMouseEvent mouse;
  mouse.x = event.ptMouse.x - pos_.left;
  mouse.y = event.ptMouse.y - pos_.top;
  CefKeyEvent key;
  key.modifiers = KeyFlags(event.wKeyState);
  switch (event.Type) {
    case UIEVENT_MOUSEMOVE:
      host->SendMouseMoveEvent(mouse, false);
      return;
    case UIEVENT_MOUSELEAVE:
      host->SendMouseMoveEvent(mouse, true);
      return;
    case UIEVENT_BUTTONDOWN:
      if (manager_) manager_->SetFocus(this);
      host->SendMouseMoveEvent(mouse, false);
      host->SendMouseClickEvent(mouse, MBT_LEFT, false, clicks_.Press(mouse.x, mouse.y));
      return;
    case UIEVENT_BUTTONUP:
      host->SendMouseClickEvent(mouse, MBT_LEFT, true, clicks_.count());
      return;
    case UIEVENT_RBUTTONDOWN:
      // Only the press reaches controls here: the release follows it at once.
      host->SendMouseClickEvent(mouse, MBT_RIGHT, false, 1);
      host->SendMouseClickEvent(mouse, MBT_RIGHT, true, 1);
      ShowContextMenu(browser, mouse.x, mouse.y, event.ptMouse);
      return;
    case UIEVENT_KEYDOWN:
    case UIEVENT_KEYUP:
    case UIEVENT_CHAR:
      held_keys_.push_back(KeyInput{event.Type, key.modifiers, event.chKey, event.lParam});
      SendKeys(host);
      return;
    default:
      CWndUI::DoEvent(event);
  }
}

namespace {

bool IsPaste(uint32_t modifiers, uint32_t vk) {
  const bool ctrl = (modifiers & EVENTFLAG_CONTROL_DOWN) && !(modifiers & EVENTFLAG_ALT_DOWN);
  const bool shift = (modifiers & EVENTFLAG_SHIFT_DOWN) && !(modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN));
  return (ctrl && vk == 'V') || (shift && vk == static_cast<uint32_t>(VK_INSERT));
}

}  // namespace

void CefWnd::SendKeys(CefRefPtr<CefBrowserHost> host) {
  // Keys go in the order they came; a paste, and what follows it, waits until the copies
  // before it have reached the desktop's clipboard.
  while (!held_keys_.empty()) {
    const KeyInput k = held_keys_.front();
    if (k.type == UIEVENT_KEYDOWN && copies_in_flight_ > 0 && IsPaste(k.modifiers, k.vk)) return;
    held_keys_.pop_front();
    if (k.type != UIEVENT_CHAR) key_modifiers_ = k.modifiers;
    if (k.type == UIEVENT_KEYDOWN && SyncClipboard(host, k.modifiers, k.vk, KeyScanCode(k.lparam))) continue;
    CefKeyEvent key;
    key.modifiers = k.modifiers;
    if (k.type == UIEVENT_CHAR) {
      key.modifiers = key_modifiers_;
      // One UTF-16 unit; characters beyond the basic plane are not typed.
      if (k.vk == 0 || k.vk > 0xFFFF) continue;
      key.type = KEYEVENT_CHAR;
      key.windows_key_code = static_cast<int>(k.vk);
      key.character = key.unmodified_character = static_cast<char16_t>(k.vk);
      host->SendKeyEvent(key);
      continue;
    }
    // Every key, pressed and released, with its modifiers; the typed character comes
    // apart (UIEVENT_CHAR), except Enter's, which the window layer does not type.
    key.type = k.type == UIEVENT_KEYDOWN ? KEYEVENT_RAWKEYDOWN : KEYEVENT_KEYUP;
    key.windows_key_code = static_cast<int>(k.vk);
    key.native_key_code = KeyScanCode(k.lparam);
    host->SendKeyEvent(key);
    if (k.type == UIEVENT_KEYDOWN && k.vk == static_cast<uint32_t>(VK_RETURN)) {
      key.type = KEYEVENT_CHAR;
      key.character = key.unmodified_character = u'\r';
      host->SendKeyEvent(key);
    }
  }
}

bool CefWnd::SyncClipboard(CefRefPtr<CefBrowserHost> host, uint32_t modifiers, uint32_t vk, int scan_code) {
  // The page's clipboard is its browser's own: the desktop's text goes into it before a
  // paste, and what a copy or cut left there comes out to the desktop.
  const bool ctrl = (modifiers & EVENTFLAG_CONTROL_DOWN) && !(modifiers & EVENTFLAG_ALT_DOWN);
  const bool shift = (modifiers & EVENTFLAG_SHIFT_DOWN) && !(modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN));
  const bool paste = IsPaste(modifiers, vk);
  const bool copy = (ctrl && (vk == 'C' || vk == 'X' || vk == static_cast<uint32_t>(VK_INSERT))) ||
                    (shift && vk == static_cast<uint32_t>(VK_DELETE));
  if (!manager_ || (!paste && !copy)) return false;
  HWND window = manager_->GetPaintWindow();
  CefKeyEvent key;
  key.type = KEYEVENT_RAWKEYDOWN;
  key.modifiers = modifiers;
  key.windows_key_code = static_cast<int>(vk);
  key.native_key_code = scan_code;
  if (paste) {
    host->SetClipboardText(GetClipboardText(window));
    host->SendKeyEvent(key);
    return true;
  }
  // Emptied first, so that a copy of nothing leaves the desktop's clipboard as it was.
  host->SetClipboardText(std::string());
  host->SendKeyEvent(key);
  // Always answered (nothing to put on the desktop: empty), so that held keys go on.
  ++copies_in_flight_;
  std::weak_ptr<State> weak = state_;
  host->GetClipboardText([weak](bool ok, const std::string& text) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->alive && s->window)
      PostMessageWithText(s->window, kCopiedText, ok ? text : std::string(), static_cast<LPARAM>(s->number));
  });
  return true;
}

int CefWnd::ClickCounter::Press(int x, int y) {
  // A press near the last one, soon after it, continues the series (double, triple click).
  auto now = std::chrono::steady_clock::now();
  bool near = std::abs(x - x_) <= 4 && std::abs(y - y_) <= 4;
  count_ = near && count_ > 0 && now - last_ <= std::chrono::milliseconds(500) ? count_ + 1 : 1;
  last_ = now;
  x_ = x;
  y_ = y;
  return count_;
}

LRESULT CefWnd::MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
  if (msg == kPictureReady && wparam == state_->number) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->repaint_posted = false;
    }
    Invalidate();
    handled = true;
    return 0;
  }
  if (msg == WM_COMMAND && menu_params_ && menu_commands_.count(static_cast<int>(wparam))) {
    // A choice of the context menu this control showed.
    handled = true;
    CefRefPtr<CefBrowser> browser = GetBrowser();
    CefRefPtr<CefContextMenuParams> params = menu_params_;
    menu_params_ = nullptr;
    const int command = static_cast<int>(wparam);
    // DevTools open in a window of the program's own, which the library cannot make.
    if (browser && (command == CefHandler::kShowDevTools || command == CefHandler::kInspectElement)) {
      DevToolsWindow::Show(browser);
    } else if (browser && command == CefHandler::kCloseDevTools) {
      DevToolsWindow::CloseFor(browser->GetIdentifier());
    } else if (browser)
      CefHandler::GetInstance()->OnContextMenuCommand(browser, browser->GetMainFrame(), params,
                                                      static_cast<int>(wparam), 0);
    return 0;
  }
  if (msg == kPageTitle && wparam == state_->number) {
    handled = true;
    std::string title;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      title = state_->title;
    }
    // A page without a title leaves the window its own name.
    if (manager_ && !title.empty())
      SetWindowCaption(manager_->GetPaintWindow(), title);
    return 0;
  }
  if (msg == kCopiedText && static_cast<WPARAM>(lparam) == state_->number) {
    handled = true;
    std::string text;
    if (TakeMessageText(wparam, &text) && manager_ && !text.empty())
      SetClipboardText(manager_->GetPaintWindow(), text);
    if (copies_in_flight_ > 0) --copies_in_flight_;
    if (CefRefPtr<CefBrowser> browser = GetBrowser()) SendKeys(browser->GetHost());
    return 0;
  }
  if ((msg == WM_SETFOCUS || msg == WM_KILLFOCUS || (msg == kBrowserMade && wparam == state_->number)) && manager_) {
    // The browser is focused while the window is: the client hears of each gain.
    CefRefPtr<CefBrowser> browser = GetBrowser();
    if (browser) browser->GetHost()->SetFocus(HasInputFocus(manager_->GetPaintWindow()));
    if (msg == kBrowserMade) handled = true;
    return 0;
  }
  if (msg == kPageDialog && wparam == state_->number) {
    handled = true;
    ShowPageDialogs();
    return 0;
  }
  if (msg == WM_MOUSEWHEEL && IsShownInWindow()) {
    POINT pt{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    CefRefPtr<CefBrowser> browser = pos_.Contains(pt) ? GetBrowser() : nullptr;
    if (browser) {
      CefMouseEvent mouse;
      mouse.x = pt.x - pos_.left;
      mouse.y = pt.y - pos_.top;
      browser->GetHost()->SendMouseWheelEvent(mouse, 0, static_cast<int16_t>((wparam >> 16) & 0xFFFF));
    }
  }
  return 0;
}

}  // namespace tovel_cef

namespace tovel_cef {

namespace {

// "host:port" of the page that asks, as browsers name the asker.
std::string DialogTitle(const std::string& origin) {
  size_t scheme = origin.find("://");
  std::string rest = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  std::string host = rest.substr(0, rest.find('/'));
  return host.empty() ? std::string("Page") : host;
}

}  // namespace

void CefWnd::ShowContextMenu(CefRefPtr<CefBrowser> browser, int x, int y, POINT at) {
  // The program's menu (the client decides its items) at the pointer; the choice comes
  // back to the window as WM_COMMAND.
  if (!manager_) return;
  CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
  CefRefPtr<CefContextMenuParams> params = new CefContextMenuParams(x, y);
  CefHandler::GetInstance()->OnBeforeContextMenu(browser, browser->GetMainFrame(), params, model);
  if (menu_) DestroyMenu(menu_);
  menu_ = CreatePopupMenu();
  menu_commands_.clear();
  for (size_t i = 0; i < model->GetCount(); ++i) {
    if (model->IsSeparatorAt(i)) continue;
    std::string label = model->GetLabelAt(i).ToString();
    label.erase(std::remove(label.begin(), label.end(), '&'), label.end());  // no access keys here
    AppendMenu(menu_, MF_STRING, static_cast<UINT_PTR>(model->GetCommandIdAt(i)), label);
    menu_commands_.insert(model->GetCommandIdAt(i));
  }
  if (menu_commands_.empty()) return;
  HWND window = manager_->GetPaintWindow();
  ClientToScreen(window, &at);
  menu_params_ = params;
  if (!TrackPopupMenu(menu_, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr))
    menu_params_ = nullptr;
}

void CefWnd::ShowPageDialogs() {
  // One at a time, each modal to the main window: the page waits for its answer.
  for (;;) {
    CefHandler::PageDialog d;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->dialogs.empty()) return;
      d = std::move(state_->dialogs.front());
      state_->dialogs.pop_front();
    }
    constexpr int kAccept = 10, kCancel = 11;
    const bool leave = d.kind == CefHandler::PageDialog::kLeavePage;
    const bool save = d.kind == CefHandler::PageDialog::kSaveFile;
    std::string text = leave ? (d.message.empty() ? std::string("Leave this page? Changes may not be saved.") : d.message)
                       : save ? std::string("The page sends a file. Save it as:")
                              : d.message;
    tovel_dui::MsgBox box(leave ? "Leave page?" : save ? "Save download" : DialogTitle(d.origin).c_str(), text.c_str(),
                          true);
    if (d.kind == CefHandler::PageDialog::kPrompt || save) box.SetInput(d.default_text);
    box.AddButton(leave ? "Leave" : save ? "Save" : "OK", kAccept);
    if (d.kind != CefHandler::PageDialog::kAlert) box.AddButton(leave ? "Stay" : "Cancel", kCancel);
    int result = box.Show(manager_ ? manager_->GetPaintWindow() : nullptr, 0);
    // An alert has only one answer; the box's own close button cancels the others.
    bool accepted = d.kind == CefHandler::PageDialog::kAlert || result == kAccept;
    Log(rtc::LS_INFO, std::string("page dialog answered ") + (accepted ? "yes" : "no"));
    d.answer->Continue(accepted, accepted ? box.GetInput() : std::string());
  }
}

}  // namespace tovel_cef
