/*
 * Keeps popup menus as plain data in a table keyed by handle, and shows one as a window holding a
 * button per item. An edit looks up the menu and item, changes the data, then rebuilds the
 * window's controls if the menu is up. A click posts the item's id to the owner and closes the
 * window. Menu and window point at each other, so whichever goes first has to clear the link the
 * other holds.
 */
#include "duilib/UIPopupMenu.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "duilib/UIBase.h"
#include "duilib/UICommonControls.h"
#include "duilib/UIContainer.h"

namespace DuiLib {
namespace {

// Must agree with the height="28" given to each button in Rebuild, since the window's height is
// computed from this value.
constexpr int kItemHeight = 28;
constexpr int kMinWidth = 120;
constexpr int kFontSize = 14;

struct MenuItem {
  UINT_PTR id = 0;
  std::string text;
  bool checked = false;
};

class CPopupMenuWnd;

// `window` is not owned: the window object deletes itself in OnFinalMessage and resets this
// pointer there.
struct Menu {
  std::vector<MenuItem> items;
  CPopupMenuWnd* window = nullptr;
};

// Not locked, so calls have to come from one thread.
std::map<HMENU, std::unique_ptr<Menu>> g_menus;
// Handles are counter values (0x2000, 0x2001, ...), not addresses. A destroyed menu's number is
// not handed out again, so a stale handle is simply not found.
uintptr_t g_next_menu = 0x2000;

Menu* FindMenu(HMENU menu) {
  auto it = g_menus.find(menu);
  return it == g_menus.end() ? nullptr : it->second.get();
}

// Positions count from 0; with duplicate ids the first item wins. A null menu gives null, so
// callers can pass FindMenu's result unchecked. The returned pointer holds only until `items` next
// grows or shrinks.
MenuItem* FindItem(Menu* m, UINT item, UINT flags, size_t* index = nullptr) {
  if (!m) return nullptr;
  for (size_t i = 0; i < m->items.size(); ++i) {
    bool match = (flags & MF_BYPOSITION) ? i == item : m->items[i].id == item;
    if (match) {
      if (index) *index = i;
      return &m->items[i];
    }
  }
  return nullptr;
}

// The window of a menu that is up: one button per item, the ticked ones marked.
class CPopupMenuWnd : public CWindowWnd, public INotifyUI {
 public:
  CPopupMenuWnd(Menu* menu, HWND owner) : menu_(menu), owner_(owner) {}

  void Rebuild() {
    if (!m_hWnd || !menu_) return;
    auto* root = new CVerticalLayoutUI();
    root->ApplyAttributeList("bkcolor=\"#FFFFFFFF\" bordercolor=\"#FF9AA8B6\" bordersize=\"1\" inset=\"1,1,1,1\"");
    int width = kMinWidth;
    for (const MenuItem& item : menu_->items) {
      auto* button = new CButtonUI();
      button->ApplyAttributeList("height=\"28\" textpadding=\"8,0,8,0\" textcolor=\"#FF1E2833\" hotbkcolor=\"#FFDCE8F6\"");
      const std::string text = (item.checked ? "\xE2\x9C\x93 " : "    ") + item.text;  // U+2713 tick
      button->SetText(text);
      // The tag carries the id to Notify, which posts it as wParam.
      button->SetTag(item.id);
      button->SetName("menuitem");
      root->Add(button);
      // Of the 24 pixels, 16 are the button's left and right text padding. A text 150 wide gives a
      // 174 window; one 80 wide gives 104, so the minimum of 120 stays.
      width = std::max(width, CRenderCanvas::MeasureText(text, kFontSize) + 24);
    }
    pm_.AttachDialog(root);
    // The 2 is the one-pixel inset at top and bottom. Three items give 3 * 28 + 2 = 86; an empty
    // menu still gets one row, 30.
    const int height = std::max<int>(1, static_cast<int>(menu_->items.size())) * kItemHeight + 2;
    SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, width, height, SWP_NOMOVE);
    InvalidateRect(m_hWnd);
  }

  void Detach() { menu_ = nullptr; }

  void Notify(TNotifyUI& msg) override {
    if (msg.sType != "click" || !msg.pSender) return;
    // The owner learns the id only; the menu itself stays with its maker.
    if (IsWindow(owner_)) ::DuiLib::PostMessage(owner_, WM_COMMAND, msg.pSender->GetTag(), 0);
    Close(IDOK);
  }

 protected:
  const char* GetWindowClassName() const override { return "PopupMenu"; }

  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override {
    switch (msg) {
      case WM_CREATE:
        pm_.Init(m_hWnd);
        pm_.AddNotifier(this);
        Rebuild();
        return 0;
      case WM_SETFOCUS:
        // Losing the focus closes the menu only once it has had it.
        had_focus_ = true;
        break;
      case WM_KILLFOCUS:
        if (had_focus_) Close(IDCANCEL);
        break;
      case WM_KEYDOWN:
        if (wparam == VK_ESCAPE) Close(IDCANCEL);
        break;
      default:
        break;
    }
    LRESULT result = 0;
    if (m_hWnd && pm_.MessageHandler(msg, wparam, lparam, result)) return result;
    return CWindowWnd::HandleMessage(msg, wparam, lparam);
  }

  // The controls go while the paint manager is still alive, and `delete this` comes last because
  // nothing may touch the members afterwards. `menu_` is null here when DestroyMenu has detached
  // the window.
  void OnFinalMessage(HWND) override {
    pm_.RemoveNotifier(this);
    pm_.ReleaseControls();
    if (menu_) menu_->window = nullptr;
    delete this;
  }

 private:
  CPaintManagerUI pm_;
  Menu* menu_;
  HWND owner_;
  bool had_focus_ = false;
};

void Refresh(Menu* m) {
  if (m && m->window) m->window->Rebuild();
}

}  // namespace

HMENU CreatePopupMenu() {
  HMENU menu = reinterpret_cast<HMENU>(g_next_menu++);
  g_menus[menu] = std::make_unique<Menu>();
  return menu;
}

bool DestroyMenu(HMENU menu) {
  auto it = g_menus.find(menu);
  if (it == g_menus.end()) return false;
  // Held locally so the Menu outlives the window's teardown, while the handle is already unknown
  // to other calls.
  std::unique_ptr<Menu> doomed = std::move(it->second);
  g_menus.erase(it);
  if (CPopupMenuWnd* window = doomed->window) {
    window->Detach();
    if (HWND hwnd = window->GetHWND()) DestroyWindow(hwnd);  // deletes the window object
  }
  return true;
}

bool AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const std::string& text) {
  Menu* m = FindMenu(menu);
  if (!m) return false;
  m->items.push_back({id, text, (flags & MF_CHECKED) != 0});
  Refresh(m);
  return true;
}

// The whole item is replaced, so leaving out MF_CHECKED removes an existing tick.
bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT_PTR id, const std::string& text) {
  Menu* m = FindMenu(menu);
  MenuItem* it = FindItem(m, item, flags);
  if (!it) return false;
  *it = {id, text, (flags & MF_CHECKED) != 0};
  Refresh(m);
  return true;
}

bool RemoveMenu(HMENU menu, UINT item, UINT flags) {
  Menu* m = FindMenu(menu);
  size_t index = 0;
  if (!FindItem(m, item, flags, &index)) return false;
  m->items.erase(m->items.begin() + static_cast<std::ptrdiff_t>(index));
  Refresh(m);
  return true;
}

// `flags` says both how to find the item and its new state: item 2 with MF_BYPOSITION | MF_CHECKED
// ticks the third item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags) {
  Menu* m = FindMenu(menu);
  MenuItem* it = FindItem(m, item, flags);
  if (!it) return 0xFFFFFFFFu;
  DWORD previous = it->checked ? MF_CHECKED : MF_UNCHECKED;
  it->checked = (flags & MF_CHECKED) != 0;
  Refresh(m);
  return previous;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = FindItem(FindMenu(menu), item, flags);
  return it ? (it->checked ? MF_CHECKED : 0) : 0xFFFFFFFFu;
}

int GetMenuItemCount(HMENU menu) {
  Menu* m = FindMenu(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
  // Negative positions are refused before the cast, which would turn them into huge unsigned
  // values.
  MenuItem* it = position < 0 ? nullptr : FindItem(FindMenu(menu), static_cast<UINT>(position), MF_BYPOSITION);
  return it ? static_cast<UINT>(it->id) : 0xFFFFFFFFu;
}

std::string GetMenuString(HMENU menu, UINT item, UINT flags) {
  MenuItem* it = FindItem(FindMenu(menu), item, flags);
  return it ? it->text : std::string();
}

bool TrackPopupMenu(HMENU menu, UINT, int x, int y, int, HWND owner, const RECT*) {
  Menu* m = FindMenu(menu);
  if (!m || !IsWindow(owner)) return false;
  // The old window must go before `m->window` is set below, because its OnFinalMessage nulls that
  // field.
  if (m->window && m->window->GetHWND()) DestroyWindow(m->window->GetHWND());
  auto* window = new CPopupMenuWnd(m, owner);
  m->window = window;
  // The size is provisional: Rebuild, run from WM_CREATE, sets the real one, and SWP_NOSIZE below
  // preserves it.
  if (!window->Create(owner, "menu", WS_POPUP, WS_EX_TOPMOST, std::max(0, x), std::max(0, y), kMinWidth,
                      kItemHeight)) {
    m->window = nullptr;
    delete window;
    Log(rtc::LS_ERROR, "a popup menu cannot be shown");
    return false;
  }
  SetWindowPos(window->GetHWND(), HWND_TOPMOST, std::max(0, x), std::max(0, y), 0, 0, SWP_NOSIZE);
  ShowWindow(window->GetHWND(), SW_SHOWNORMAL);
  SetForegroundWindow(window->GetHWND());
  return true;
}

HWND GetPopupMenuWindow(HMENU menu) {
  Menu* m = FindMenu(menu);
  return m && m->window ? m->window->GetHWND() : nullptr;
}

}  // namespace DuiLib
