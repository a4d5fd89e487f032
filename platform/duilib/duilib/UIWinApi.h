// The native window layer under DuiLib: one OS window (GLFW + OpenGL) per DuiLib
// window, each with the X11 WM_CLASS of its window class, and a per-thread message
// queue with posted/sent messages, timers and modal loops. The queue is pumped by
// PumpMessages(), which the engine's frame loop calls every frame and which modal
// loops run themselves.
//
// Names follow the Win32 calls the windows are written against; they live in the
// DuiLib namespace so they never collide with other platform layers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "webrtc/base/logging.h"

struct GLFWwindow;

namespace DuiLib {

using UINT = unsigned int;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;
using HWND = struct HWND__*;

struct POINT {
  int x = 0;
  int y = 0;
};
struct SIZE {
  int cx = 0;
  int cy = 0;
};
struct RECT {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(POINT pt) const { return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool operator==(const RECT&) const = default;
};

inline LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
inline int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(l & 0xFFFF); }
inline int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>((l >> 16) & 0xFFFF); }
inline unsigned LOWORD(uintptr_t v) { return static_cast<unsigned>(v & 0xFFFF); }

// Messages.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_USER = 0x0400;

// WM_SYSCOMMAND values.
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Styles (only those the windows pass; the layer reads WS_VISIBLE and WS_POPUP).
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;  // a window inside another (UIChildWindow.h)
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000u;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000u;
constexpr DWORD WS_POPUPWINDOW = 0x80880000u;
constexpr DWORD WS_DLGFRAME = 0x00400000u;
constexpr DWORD WS_EX_TOPMOST = 0x00000008u;
constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010u;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;
constexpr DWORD WS_EX_STATICEDGE = 0x00020000u;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);

// SetWindowPos.
inline HWND const HWND_TOP = reinterpret_cast<HWND>(0);
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline HWND const HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_SHOWWINDOW = 0x0040;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_CAPITAL = 0x14;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_PRIOR = 0x21;
constexpr int VK_NEXT = 0x22;
constexpr int VK_END = 0x23;
constexpr int VK_HOME = 0x24;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_INSERT = 0x2D;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_LWIN = 0x5B;
constexpr int VK_NUMPAD0 = 0x60;
constexpr int VK_F1 = 0x70;

// WM_KEYDOWN / WM_KEYUP: wParam the virtual key; lParam the modifiers held (low byte, the
// KEYSTATE_ bits), the key's X scan code (bits 16-24) and, on a key held down, bit 30.
constexpr LPARAM KEYSTATE_SHIFT = 1, KEYSTATE_CONTROL = 2, KEYSTATE_ALT = 4, KEYSTATE_SUPER = 8;
constexpr LPARAM KEYSTATE_REPEAT = LPARAM(1) << 30;
inline int KeyScanCode(LPARAM lparam) { return static_cast<int>((lparam >> 16) & 0x1FF); }

// The window procedure of one window. Messages the procedure does not handle go
// to DefWindowProc.
using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a top-level OS window whose X11 WM_CLASS is `class_name`; sends WM_CREATE
// before returning. A WM_CREATE result of -1, or a failing GL/OS window, destroys it
// and returns null. x/y/cx/cy may be CW_USEDEFAULT.
HWND CreateWindowEx(DWORD ex_style, const std::string& class_name, const std::string& title, DWORD style,
                    int x, int y, int cx, int cy, HWND owner, WNDPROC proc);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);

// Queued (any thread) and direct (owner thread; other threads wait) delivery.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// A posted message that carries a text. The text stays with the window layer; the
// message's wParam is a one-time token that TakeMessageText exchanges for the text,
// so a receiver never frees or dereferences a value it was handed.
bool PostMessageWithText(HWND hwnd, UINT msg, const std::string& text, LPARAM lparam = 0);
bool TakeMessageText(WPARAM token, std::string* text);

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms);
bool KillTimer(HWND hwnd, UINT_PTR id);

bool ShowWindow(HWND hwnd, int cmd);
bool IsWindowVisible(HWND hwnd);
bool IsIconic(HWND hwnd);
bool IsZoomed(HWND hwnd);
bool EnableWindow(HWND hwnd, bool enable);
bool IsWindowEnabled(HWND hwnd);
bool SetForegroundWindow(HWND hwnd);
bool SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
bool IsTopmost(HWND hwnd);
bool MoveWindow(HWND hwnd, int x, int y, int cx, int cy, bool repaint);
bool GetWindowRect(HWND hwnd, RECT* rc);
bool GetClientRect(HWND hwnd, RECT* rc);
bool ClientToScreen(HWND hwnd, POINT* pt);
bool SetWindowText(HWND hwnd, const std::string& text);
// Only the title the desktop shows: the window keeps the name other instances find it by.
bool SetWindowCaption(HWND hwnd, const std::string& text);
std::string GetWindowText(HWND hwnd);
// The desktop's clipboard (the X CLIPBOARD selection) as UTF-8 text; the window owns what
// it puts there and serves it while it lives. Main thread only.
bool SetClipboardText(HWND hwnd, const std::string& text);
std::string GetClipboardText(HWND hwnd);
// Whether the window has the keyboard focus of the desktop.
bool HasInputFocus(HWND hwnd);
std::string GetClassName(HWND hwnd);
HWND GetWindowOwner(HWND hwnd);
bool InvalidateRect(HWND hwnd);
// For windows presented by someone else: true when the window was invalidated since
// the last call (its controls changed, or the desktop asked for a repaint).
bool TakeWindowInvalid(HWND hwnd);
// The same without taking it.
bool IsWindowInvalid(HWND hwnd);
bool UpdateWindow(HWND hwnd);  // paints now when the window is invalid
int GetSystemMetrics(int index);
bool GetCursorPos(POINT* pt);
DWORD GetWindowStyle(HWND hwnd);
// The window object's slot (GWLP_USERDATA).
void SetWindowUserData(HWND hwnd, void* data);
void* GetWindowUserData(HWND hwnd);
void SetWindowStyle(HWND hwnd, DWORD style);

// Windows of this process by class and exact title (null when none).
HWND FindWindow(const std::string& class_name, const std::string& title);

// --- Services of the layer beyond Win32's shape ---

// Runs one round: OS events, raise requests from other processes, every queued
// message of this thread, due timers, then paints invalid windows. Called by the
// engine's frame loop (Application::addFrameHook) and by modal loops. The number of
// messages and timers dispatched.
int PumpMessages();
// Seconds until this thread's queue has work (0: messages are waiting), at most a
// quarter of a second (requests of other processes are read by the pump). A frame
// loop sleeps no longer.
double SecondsUntilWork();
// Blocks for at most `ms` waiting for OS events or a post, then pumps.
void WaitAndPumpMessages(int ms);
// Work that modal loops run each round besides the window messages (the shell adds
// the signalling thread's ProcessMessages here, so nothing stalls under a dialog).
int AddModalIdleHook(std::function<void()> hook);
void RemoveModalIdleHook(int id);
// Runs a modal loop for `hwnd`: `owner` (when given) is disabled until the window is
// destroyed; returns the wParam of the WM_CLOSE that closed it (0 when none).
UINT RunModalLoop(HWND hwnd, HWND owner);
// The program is quitting: every modal loop of this thread, running or started later,
// closes its window (WM_CLOSE, wParam 0) instead of waiting for the user.
void CancelModalLoops();

GLFWwindow* GetGLFWWindow(HWND hwnd);
// The X11 window id (for desktop tools such as xprop); 0 when none.
unsigned long GetX11WindowId(HWND hwnd);
// Windows whose content someone else presents (the engine's view host): the layer
// then never paints them itself.
void SetExternallyPresented(HWND hwnd, bool on);
// Swaps the buffers, saving a copy of the back buffer first when a capture is pending.
void PresentWindow(HWND hwnd);
// How many frames old the content of the window's back buffer is (1: the frame
// presented last); 0 when unknown, then the whole window must be drawn. Asked
// while the window's GL context is current, before drawing a frame.
int GetBackBufferAge(HWND hwnd);
// Copies only the parts `rects` (client coordinates) of the back buffer to the window,
// leaving the rest on screen as it is; false (nothing copied) when the driver cannot.
// Asked while the window's GL context is current.
bool PresentWindowParts(HWND hwnd, const std::vector<RECT>& rects);

// Captures of a window's pixels (tests and screenshots). RGBA rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* Pixel(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};
void RequestWindowCapture(HWND hwnd);
bool IsWindowCapturePending(HWND hwnd);
bool TakeWindowCapture(HWND hwnd, Image* image);
// Repaints a self-painted window now and returns its pixels.
bool CaptureWindowNow(HWND hwnd, Image* image);
bool SavePng(const std::string& path, const Image& image);

// Window icons: an image file (PNG, BMP, JPEG...; a regular file of at most 4 MiB)
// decoded to RGBA, and set as the window's big and small icon.
bool LoadIconImage(const std::string& path, Image* out);
bool SetWindowIcon(HWND hwnd, const Image& icon);

// File and folder choosers. The desktop has no chooser of its own here: a hook (a
// picker of the embedding program, or a test answering for the user) gives the path;
// without one the chooser reports "cancelled". False when nothing was chosen.
enum class ChooserKind { kOpenFile, kFolder };
using ChooserHook = std::function<bool(ChooserKind kind, HWND owner, const std::string& title, std::string* path)>;
void SetChooserHook(ChooserHook hook);
bool ChooseOpenFile(HWND owner, const std::string& filter_label, std::string* path);
bool ChooseFolder(HWND owner, const std::string& title, std::string* path);

// Top-level windows are entered in the per-user window registry (class, title,
// process), so that another process finds them by class and exact title and can
// ask for them to be shown; each pump serves such requests.
// A window of this class and exact title in any process of this user.
bool FindRegisteredWindow(const std::string& class_name, const std::string& title);
// Asks the owner of that window to show it normally and raise it topmost.
bool RequestRaiseWindow(const std::string& class_name, const std::string& title);

// Desktop-wide hot keys: the key is grabbed on the X display's root window, so it
// works whichever window has the focus; each press posts WM_HOTKEY with the id as
// wParam to the window. Letters and digits only. False when the display has no
// such key or another client holds the grab.
constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
bool RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT virtual_key);
bool UnregisterHotKey(HWND hwnd, int id);

// Log output of the DuiLib layer, in the program's severities. Without a sink the lines go
// to the program's log.
void SetLogSink(std::function<void(rtc::LoggingSeverity severity, const std::string& line)> sink);
void Log(rtc::LoggingSeverity severity, const std::string& line);

}  // namespace DuiLib
