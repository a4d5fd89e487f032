// Native child windows: a window of the layer that lives inside another window's
// client area (an X11 child window), for content drawn apart from the controls,
// such as a video picture. The child moves, shows and goes with its parent; its
// position (MoveWindow, SetWindowPos) is in the parent's client coordinates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "duilib/UIWinApi.h"

namespace DuiLib {

// Creates a window of class `class_name` inside `parent` at (x, y) of its client
// area; shown when `style` has WS_VISIBLE. Destroyed with its parent at the latest.
// Null when the parent is not a window or the window cannot be made.
HWND CreateChildWindow(HWND parent, const std::string& class_name, const std::string& title, DWORD style, int x,
                       int y, int cx, int cy, WNDPROC proc);
// The parent of a child window; null for any other window.
HWND GetParent(HWND hwnd);

// For the WM_PAINT of windows that draw themselves in software: `paint` fills the
// client area as RGBA rows (width * height * 4 bytes, top row first), which then
// goes to the screen. False when the window cannot be drawn.
using RgbaPainter = std::function<void(uint8_t* rgba, int width, int height)>;
bool PaintWindowRgba(HWND hwnd, const RgbaPainter& paint);

}  // namespace DuiLib
