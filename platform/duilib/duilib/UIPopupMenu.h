// Popup menus made in code (CreatePopupMenu, AppendMenu, ModifyMenu ...), shown by
// TrackPopupMenu. Unlike Windows, TrackPopupMenu returns at once: the menu stays
// up in a window of its own, and the chosen item's id reaches the owner window as a
// posted WM_COMMAND (wParam = id). Changes to a menu while it is up show at once.
// A click elsewhere (the menu loses the focus) or Escape takes it down. Menus belong
// to the thread that pumps their owner's messages.
#pragma once

#include <string>

#include "duilib/UIWinApi.h"

namespace DuiLib {

using HMENU = struct HMENU__*;

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_UNCHECKED = 0x0000;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT TPM_LEFTALIGN = 0x0000;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_TOPALIGN = 0x0000;

HMENU CreatePopupMenu();
// Takes the menu down when it is up, then forgets it.
bool DestroyMenu(HMENU menu);
bool AppendMenu(HMENU menu, UINT flags, UINT_PTR id, const std::string& text);
// Replaces an item (by position with MF_BYPOSITION, else by id): its id, text and tick.
bool ModifyMenu(HMENU menu, UINT item, UINT flags, UINT_PTR id, const std::string& text);
bool RemoveMenu(HMENU menu, UINT item, UINT flags);
// The previous state (MF_CHECKED or MF_UNCHECKED); 0xFFFFFFFF when there is no such item.
DWORD CheckMenuItem(HMENU menu, UINT item, UINT flags);
// MF_CHECKED or 0 for an item; 0xFFFFFFFF when there is none.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
int GetMenuItemCount(HMENU menu);  // -1 for an unknown menu
UINT GetMenuItemID(HMENU menu, int position);  // 0xFFFFFFFF when none
std::string GetMenuString(HMENU menu, UINT item, UINT flags);
// Shows the menu with its top-left corner at the screen point (x, y); the owner gets
// the choice. False when the menu or the owner is unknown or the window cannot be made.
bool TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* unused);
// The window of a menu that is up (null when it is not), so that tests can click it.
HWND GetPopupMenuWindow(HMENU menu);

}  // namespace DuiLib
