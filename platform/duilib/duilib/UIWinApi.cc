/*
 * Provides a Win32-style window API on top of GLFW and X11. GLFW callbacks turn input, size and
 * focus changes into messages on the queue of the thread that created the window; PumpMessages
 * polls GLFW, dispatches what is queued, runs due timers and finally paints invalid windows. Other
 * threads may post or send messages, while the remaining fields of a window belong to its owner
 * thread. Handles are looked up in a shared map on each call, so a stale handle finds nothing. Hot
 * keys, window captures, modal loops, icons and file choosers build on the same handles.
 */
#include "duilib/UIWinApi.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3native.h>
#include <X11/keysym.h>
#include <GL/glx.h>
#include <GL/glxext.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win32/window_registry.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
// Icons only: the decoder's functions stay private to this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace DuiLib {
namespace {

// The steady clock does not jump when the system time is set, so timers keep their distance.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A cross-thread SendMessage waits on this until the owner thread has dispatched it.
struct SendCompletion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  LRESULT result = 0;
};

// `completion` is null for posted messages; for a cross-thread send it carries the result back to
// the waiting thread.
struct QueuedMessage {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::shared_ptr<SendCompletion> completion;
};

// Windows share their thread's queue through a shared_ptr, so a poster can go on using it after
// releasing `g_mu`. `owner` tells SendMessage whether it may dispatch directly.
struct MessageQueue {
  std::mutex mu;
  std::deque<QueuedMessage> messages;
  std::thread::id owner;
};

// `due` is on the NowMs scale; `elapse` is the period in milliseconds.
struct Timer {
  UINT_PTR id = 0;
  UINT elapse = 0;
  int64_t due = 0;
};

// The state behind one HWND. `glfw` becomes null during destruction, before WM_NCDESTROY is
// dispatched, which is why the functions below test it as well as the window.
struct Window {
  HWND hwnd = nullptr;
  GLFWwindow* glfw = nullptr;
  WNDPROC proc;
  std::string cls;
  std::string title;
  HWND owner = nullptr;
  DWORD style = 0;
  DWORD ex_style = 0;
  std::shared_ptr<MessageQueue> queue;
  bool visible = false;
  bool enabled = true;
  bool topmost = false;
  bool iconic = false;
  bool zoomed = false;
  RECT restore_rect;  // placement before maximise
  bool dirty = true;
  // The GL buffers of a window may take the new size of a window only after the first
  // frame drawn at it: a paint at a new size is repeated once in the next round.
  int painted_cx = -1, painted_cy = -1;
  bool repaint_at_new_size = false;
  // Set when painting is done elsewhere: the pump, UpdateWindow and CaptureWindowNow then dispatch
  // no WM_PAINT for this window.
  bool external = false;
  void* user_data = nullptr;
  uint64_t registry_id = 0;  // entry in the per-user window registry
  // Set at the start of DestroyWindow. From then on IsWindow is false and posts are refused, but
  // the entry stays in the map so that the destroy messages still reach the procedure.
  bool destroying = false;
  // Set by RequestWindowCapture; the next PresentWindow fills `capture`, clears this and sets
  // `has_capture`.
  bool capture_pending = false;
  bool has_capture = false;
  Image capture;
  std::vector<Timer> timers;
};

std::mutex g_mu;  // guards g_windows' map and each window's queue pointer
std::map<HWND, std::unique_ptr<Window>> g_windows;
// Handles are counter values, not pointers, and are not handed out twice, so an old handle cannot
// name a newer window.
uintptr_t g_next_handle = 0x10000;

std::mutex g_text_mu;
// Texts under way with PostMessageWithText, keyed by the token that travels in wparam.
std::map<WPARAM, std::string> g_texts;
WPARAM g_next_token = 1;

std::mutex g_log_mu;
std::function<void(rtc::LoggingSeverity, const std::string&)> g_log_sink;

bool g_registry_handler_set = false;
bool g_glfw_ready = false;

thread_local std::shared_ptr<MessageQueue> t_queue;
// Points to the `result` variable inside a running RunModalLoop, which removes its entry before it
// returns.
thread_local std::map<HWND, UINT*> t_modal_results;
thread_local std::map<int, std::function<void()>> t_idle_hooks;
thread_local int t_next_idle_hook = 1;
// Once true it stays true for the thread, so modal loops started later are asked to close as well.
thread_local bool t_modal_loops_cancelled = false;

// Creates the queue at a thread's first use and makes that thread its owner.
std::shared_ptr<MessageQueue> CurrentQueue() {
  if (!t_queue) {
    t_queue = std::make_shared<MessageQueue>();
    t_queue->owner = std::this_thread::get_id();
  }
  return t_queue;
}

// Only the owner thread touches a window's fields other than its queue.
Window* Find(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second.get();
}

// Runs a window's procedure on the calling thread, after the bookkeeping for WM_CLOSE and
// WM_PAINT. It returns 0 for a window that no longer exists, so callers may hold handles that died
// in the meantime.
LRESULT Dispatch(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  if (msg == WM_CLOSE) {
    auto it = t_modal_results.find(hwnd);
    // Stored before the procedure runs, because the procedure may destroy the window and end the
    // modal loop.
    if (it != t_modal_results.end()) *it->second = static_cast<UINT>(wparam);
  }
  if (msg == WM_PAINT) {
    // Cleared before painting, so an InvalidateRect made while painting leads to another paint.
    w->dirty = false;
    int cx = 0, cy = 0;
    if (w->glfw) glfwGetFramebufferSize(w->glfw, &cx, &cy);
    // The painted size starts at -1, so the first paint counts as a new size and is repeated as
    // well.
    if (cx != w->painted_cx || cy != w->painted_cy) {
      w->painted_cx = cx;
      w->painted_cy = cy;
      w->repaint_at_new_size = true;
    }
  }
  WNDPROC proc = w->proc;  // the window may be destroyed while its procedure runs
  if (!proc) return DefWindowProc(hwnd, msg, wparam, lparam);
  return proc(hwnd, msg, wparam, lparam);
}

// Starts GLFW at first need. The error callback is installed first so that errors of glfwInit are
// logged too; after a failure the next call tries again.
bool EnsureGlfw() {
  if (g_glfw_ready) return true;
  glfwSetErrorCallback([](int code, const char* text) {
    Log(rtc::LS_ERROR, "GLFW error " + std::to_string(code) + ": " + (text ? text : ""));
  });
  if (!glfwInit()) {
    Log(rtc::LS_ERROR, "the window layer cannot start: no display");
    return false;
  }
  g_glfw_ready = true;
  return true;
}

// CreateWindowEx stores the HWND as the user pointer before it installs the callbacks that rely on
// it.
HWND FromGlfw(GLFWwindow* glfw) { return static_cast<HWND>(glfwGetWindowUserPointer(glfw)); }

// For mouse and keyboard only. Close, size and focus events use PostMessage directly and so reach
// disabled windows too.
void PostInput(GLFWwindow* glfw, UINT msg, WPARAM wparam, LPARAM lparam) {
  HWND hwnd = FromGlfw(glfw);
  Window* w = Find(hwnd);
  if (!w || !w->enabled) return;  // a disabled (modal owner) window takes no input
  PostMessage(hwnd, msg, wparam, lparam);
}

LPARAM CursorLParam(GLFWwindow* glfw) {
  double x = 0, y = 0;
  glfwGetCursorPos(glfw, &x, &y);
  return MAKELPARAM(static_cast<int>(x), static_cast<int>(y));
}

// The virtual key of a GLFW key (its place on a US keyboard); 0 for keys without one.
int VirtualKey(int key) {
  // GLFW's codes for letters and digits are their ASCII values, the same as the Win32 virtual
  // keys.
  if ((key >= GLFW_KEY_A && key <= GLFW_KEY_Z) || (key >= GLFW_KEY_0 && key <= GLFW_KEY_9)) return key;
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F24) return VK_F1 + (key - GLFW_KEY_F1);
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return VK_NUMPAD0 + (key - GLFW_KEY_KP_0);
  static const std::pair<int, int> kKeys[] = {
      {GLFW_KEY_SPACE, VK_SPACE},     {GLFW_KEY_ENTER, VK_RETURN},      {GLFW_KEY_KP_ENTER, VK_RETURN},
      {GLFW_KEY_ESCAPE, VK_ESCAPE},   {GLFW_KEY_BACKSPACE, VK_BACK},    {GLFW_KEY_TAB, VK_TAB},
      {GLFW_KEY_DELETE, VK_DELETE},   {GLFW_KEY_INSERT, VK_INSERT},     {GLFW_KEY_HOME, VK_HOME},
      {GLFW_KEY_END, VK_END},         {GLFW_KEY_PAGE_UP, VK_PRIOR},     {GLFW_KEY_PAGE_DOWN, VK_NEXT},
      {GLFW_KEY_LEFT, VK_LEFT},       {GLFW_KEY_UP, VK_UP},             {GLFW_KEY_RIGHT, VK_RIGHT},
      {GLFW_KEY_DOWN, VK_DOWN},       {GLFW_KEY_LEFT_SHIFT, VK_SHIFT},  {GLFW_KEY_RIGHT_SHIFT, VK_SHIFT},
      {GLFW_KEY_LEFT_CONTROL, VK_CONTROL}, {GLFW_KEY_RIGHT_CONTROL, VK_CONTROL}, {GLFW_KEY_LEFT_ALT, VK_MENU},
      {GLFW_KEY_RIGHT_ALT, VK_MENU},  {GLFW_KEY_LEFT_SUPER, VK_LWIN},   {GLFW_KEY_CAPS_LOCK, VK_CAPITAL},
      {GLFW_KEY_SEMICOLON, 0xBA},     {GLFW_KEY_EQUAL, 0xBB},           {GLFW_KEY_COMMA, 0xBC},
      {GLFW_KEY_MINUS, 0xBD},         {GLFW_KEY_PERIOD, 0xBE},          {GLFW_KEY_SLASH, 0xBF},
      {GLFW_KEY_GRAVE_ACCENT, 0xC0},  {GLFW_KEY_LEFT_BRACKET, 0xDB},    {GLFW_KEY_BACKSLASH, 0xDC},
      {GLFW_KEY_RIGHT_BRACKET, 0xDD}, {GLFW_KEY_APOSTROPHE, 0xDE},      {GLFW_KEY_KP_MULTIPLY, 0x6A},
      {GLFW_KEY_KP_ADD, 0x6B},        {GLFW_KEY_KP_SUBTRACT, 0x6D},     {GLFW_KEY_KP_DECIMAL, 0x6E},
      {GLFW_KEY_KP_DIVIDE, 0x6F},
  };
  for (auto& [glfw_key, vk] : kKeys)
    if (glfw_key == key) return vk;
  return 0;
}

void InstallCallbacks(GLFWwindow* glfw) {
  glfwSetCursorPosCallback(glfw, [](GLFWwindow* g, double x, double y) {
    PostInput(g, WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<int>(x), static_cast<int>(y)));
  });
  glfwSetMouseButtonCallback(glfw, [](GLFWwindow* g, int button, int action, int) {
    UINT msg = 0;
    // GLFW reports just press and release for buttons. Other buttons leave `msg` at 0 and are
    // dropped.
    if (button == GLFW_MOUSE_BUTTON_LEFT) msg = action == GLFW_PRESS ? WM_LBUTTONDOWN : WM_LBUTTONUP;
    if (button == GLFW_MOUSE_BUTTON_RIGHT) msg = action == GLFW_PRESS ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    if (msg) PostInput(g, msg, 0, CursorLParam(g));
  });
  glfwSetScrollCallback(glfw, [](GLFWwindow* g, double, double dy) {
    // One notch is 1.0 in GLFW and 120 in Win32, carried in the high word; half a notch gives 60.
    PostInput(g, WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<int>(dy * 120)) << 16, CursorLParam(g));
  });
  // wparam holds the whole code point, not a UTF-16 unit, so one message is enough for any
  // character.
  glfwSetCharCallback(glfw, [](GLFWwindow* g, unsigned int cp) { PostInput(g, WM_CHAR, cp, 0); });
  glfwSetKeyCallback(glfw, [](GLFWwindow* g, int key, int scancode, int action, int mods) {
    int vk = VirtualKey(key);
    // Keys without a virtual key send no key message; the text they type still arrives through the
    // character callback.
    if (!vk) return;
    LPARAM state = ((mods & GLFW_MOD_SHIFT) ? KEYSTATE_SHIFT : 0) | ((mods & GLFW_MOD_CONTROL) ? KEYSTATE_CONTROL : 0) |
                   ((mods & GLFW_MOD_ALT) ? KEYSTATE_ALT : 0) | ((mods & GLFW_MOD_SUPER) ? KEYSTATE_SUPER : 0);
    // A modifier key counts itself while it is down, as in a browser's key events.
    LPARAM own = vk == VK_SHIFT ? KEYSTATE_SHIFT : vk == VK_CONTROL ? KEYSTATE_CONTROL : vk == VK_MENU ? KEYSTATE_ALT : 0;
    // The key's own bit is set or cleared explicitly: pressing Shift reports KEYSTATE_SHIFT,
    // releasing it does not, whatever `mods` contains.
    state = action == GLFW_RELEASE ? state & ~own : state | own;
    // The scan code fills bits 16 to 24: 38 becomes 0x260000.
    state |= static_cast<LPARAM>(scancode & 0x1FF) << 16;
    if (action == GLFW_REPEAT) state |= KEYSTATE_REPEAT;
    PostInput(g, action == GLFW_RELEASE ? WM_KEYUP : WM_KEYDOWN, static_cast<WPARAM>(vk), state);
  });
  glfwSetWindowCloseCallback(glfw, [](GLFWwindow* g) {
    glfwSetWindowShouldClose(g, GLFW_FALSE);  // closing is the window procedure's decision
    // Takes the same way as a close request from another process, so the window procedure sees one
    // kind of request.
    PostMessage(FromGlfw(g), WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  glfwSetFramebufferSizeCallback(glfw, [](GLFWwindow* g, int cx, int cy) {
    PostMessage(FromGlfw(g), WM_SIZE, 0, MAKELPARAM(cx, cy));
    InvalidateRect(FromGlfw(g));
  });
  glfwSetWindowRefreshCallback(glfw, [](GLFWwindow* g) { InvalidateRect(FromGlfw(g)); });
  glfwSetWindowFocusCallback(glfw, [](GLFWwindow* g, int focused) {
    PostMessage(FromGlfw(g), focused ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
  });
}

// Collects the due timers under the lock and dispatches after releasing it, because Dispatch locks
// `g_mu` again and a procedure may destroy windows.
int RunTimers(const std::shared_ptr<MessageQueue>& queue) {
  int64_t now = NowMs();
  std::vector<std::pair<HWND, UINT_PTR>> due;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& [hwnd, w] : g_windows) {
      if (w->queue != queue || w->destroying) continue;
      for (auto& t : w->timers) {
        if (t.due <= now) {
          due.emplace_back(hwnd, t.id);
          // Counted from now, so missed ticks are not made up: a 10 ms timer served 35 ms late
          // fires once and is due again 10 ms later.
          t.due = now + t.elapse;
        }
      }
    }
  }
  for (auto& [hwnd, id] : due) Dispatch(hwnd, WM_TIMER, id, 0);
  return static_cast<int>(due.size());
}

// Like RunTimers, picks the windows under the lock and paints them without it. Hidden windows keep
// their `dirty` flag and are painted once they are shown.
void PaintInvalidWindows(const std::shared_ptr<MessageQueue>& queue) {
  std::vector<HWND> invalid;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& [hwnd, w] : g_windows) {
      if (w->queue != queue || !w->visible || w->iconic || w->external || w->destroying) continue;
      // Dispatch sets this flag when a paint meets a new size. The next round turns it into one
      // more paint, and as the size is unchanged by then, the repetition ends there.
      if (w->repaint_at_new_size) {
        w->repaint_at_new_size = false;
        w->dirty = true;
      }
      if (w->dirty) invalid.push_back(hwnd);
    }
  }
  for (HWND hwnd : invalid) Dispatch(hwnd, WM_PAINT, 0, 0);
}

// Brings a window to the front for another process or for RequestRaiseWindow. The window is made
// topmost on the way and keeps that setting.
void RaiseWindow(HWND hwnd) {
  Log(rtc::LS_INFO, "showing window \"" + GetWindowText(hwnd) + "\" on request of another process");
  // Restored as the window's own restore button would, so that the window hears of it.
  if (IsZoomed(hwnd)) SendMessage(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(hwnd);
}

HWND FindByRegistryId(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [hwnd, w] : g_windows)
    if (w->registry_id == id && !w->destroying) return hwnd;
  return nullptr;
}

// Requests of other processes for this process's windows (the registry calls the
// handler from DispatchRequests, on the pumping thread).
void ServeRegistryRequests() {
  auto* registry = win32::WindowRegistry::Instance();
  // The handler is installed once; DispatchRequests below then runs it for what has arrived.
  if (!g_registry_handler_set) {
    g_registry_handler_set = true;
    registry->SetRequestHandler([](const win32::WindowRequest& request) {
      HWND hwnd = FindByRegistryId(request.window_id);
      // The window may have been closed since the request was sent; such a request is dropped.
      if (!hwnd) return;
      if (request.command == win32::kShowWindow) RaiseWindow(hwnd);
      else if (request.command == win32::kCloseWindow) PostMessage(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
  }
  registry->DispatchRequests();
}

// INT64_MAX stands for "no timer", which the callers either test or cap with their own limit.
int64_t NextTimerDue(const std::shared_ptr<MessageQueue>& queue) {
  int64_t next = INT64_MAX;
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [hwnd, w] : g_windows) {
    if (w->queue != queue) continue;
    for (auto& t : w->timers) next = std::min(next, t.due);
  }
  return next;
}

}  // namespace

void SetLogSink(std::function<void(rtc::LoggingSeverity, const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_log_sink = std::move(sink);
}

// The sink runs with `g_log_mu` held, so it must not call Log or SetLogSink, which would block on
// the same mutex.
void Log(rtc::LoggingSeverity severity, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  if (g_log_sink) {
    g_log_sink(severity, line);
  } else {
    LOG_V(severity) << "duilib: " << line;
  }
}

bool FindRegisteredWindow(const std::string& class_name, const std::string& title) {
  win32::WindowInfo info;
  return win32::WindowRegistry::Find(class_name.c_str(), title.c_str(), &info);
}

bool RequestRaiseWindow(const std::string& class_name, const std::string& title) {
  win32::WindowInfo info;
  if (!win32::WindowRegistry::Find(class_name.c_str(), title.c_str(), &info)) return false;
  // A window of this process is raised at once. For one of another process, the result is merely
  // that of posting the request.
  if (info.pid == getpid()) {
    HWND hwnd = FindByRegistryId(info.id);
    if (hwnd) RaiseWindow(hwnd);
    return hwnd != nullptr;
  }
  return win32::WindowRegistry::PostRequest(info, win32::kShowWindow);
}

HWND CreateWindowEx(DWORD ex_style, const std::string& class_name, const std::string& title, DWORD style, int x,
                    int y, int cx, int cy, HWND owner, WNDPROC proc) {
  if (!EnsureGlfw()) return nullptr;
  // CW_USEDEFAULT becomes 800 x 600. Other sizes below 1 become 1, since GLFW refuses windows
  // without an area.
  if (cx == CW_USEDEFAULT || cx <= 0) cx = cx == CW_USEDEFAULT ? 800 : 1;
  if (cy == CW_USEDEFAULT || cy <= 0) cy = cy == CW_USEDEFAULT ? 600 : 1;
  // Hints persist between creations, so they are reset before this window's own are set.
  glfwDefaultWindowHints();
  // Created hidden, so that position, callbacks and WM_CREATE are done before anything appears.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, (style & WS_POPUP) ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, (ex_style & WS_EX_TOPMOST) ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, class_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, class_name.c_str());
  GLFWwindow* glfw = glfwCreateWindow(cx, cy, title.c_str(), nullptr, nullptr);
  if (!glfw) {
    Log(rtc::LS_ERROR, "cannot create the OS window of class " + class_name);
    return nullptr;
  }
  // The swap interval applies to the current context, so this one is made current briefly and the
  // caller's is put back. With 0, a buffer swap does not wait for the screen's refresh.
  GLFWwindow* previous = glfwGetCurrentContext();
  glfwMakeContextCurrent(glfw);
  glfwSwapInterval(0);
  glfwMakeContextCurrent(previous);

  auto w = std::make_unique<Window>();
  HWND hwnd;
  {
    // Other threads may search the map at any time, so the entry is filled and inserted under the
    // lock.
    std::lock_guard<std::mutex> lock(g_mu);
    hwnd = reinterpret_cast<HWND>(g_next_handle++);
    w->hwnd = hwnd;
    w->glfw = glfw;
    w->proc = std::move(proc);
    w->cls = class_name;
    w->title = title;
    w->owner = owner;
    w->style = style;
    w->ex_style = ex_style;
    w->topmost = (ex_style & WS_EX_TOPMOST) != 0;
    // The creating thread becomes the owner: its pump delivers this window's messages, timers and
    // paints.
    w->queue = CurrentQueue();
    g_windows[hwnd] = std::move(w);
  }
  glfwSetWindowUserPointer(glfw, hwnd);
  InstallCallbacks(glfw);
  // Both coordinates must be given; otherwise the position is left to the window system.
  if (x != CW_USEDEFAULT && y != CW_USEDEFAULT) glfwSetWindowPos(glfw, x, y);

  // The procedure can refuse creation with -1 or destroy the window itself. In the second case
  // DestroyWindow finds nothing left to do and returns false.
  if (Dispatch(hwnd, WM_CREATE, 0, 0) == -1 || !IsWindow(hwnd)) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // Only windows without an owner can be found by other processes. Registering after WM_CREATE
  // keeps refused windows out of the registry.
  if (!owner) {
    uint64_t id = win32::WindowRegistry::Instance()->Register(class_name, title);
    if (Window* w = Find(hwnd)) w->registry_id = id;
  }
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

// What happens to messages a window procedure leaves alone: WM_CLOSE destroys the window, system
// commands are carried out and everything else returns 0.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // Win32 reserves the low four bits of a system command, so they are masked off before
      // comparing.
      switch (wparam & 0xFFF0) {
        case SC_CLOSE:
          // Goes through the window's own procedure, which can keep the window open; only the
          // default handling of WM_CLOSE destroys it.
          SendMessage(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MAXIMIZE:
          ShowWindow(hwnd, SW_SHOWMAXIMIZED);
          break;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          break;
      }
      return 0;
    default:
      return 0;
  }
}

// Runs in a fixed order: owned windows, WM_DESTROY with the OS window still present, registry
// entry, OS window, WM_NCDESTROY, map entry. Procedures that release GL resources have to do so in
// WM_DESTROY.
bool DestroyWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || w->destroying) return false;
  // Set before any message goes out, so a DestroyWindow call from inside the procedure returns
  // false instead of running a second time.
  w->destroying = true;
  // Owned windows go first, as their owner disappears.
  std::vector<HWND> owned;
  {
    // The handles are copied first, because the recursive calls lock `g_mu` and erase entries from
    // the map.
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& [h, other] : g_windows)
      if (other->owner == hwnd && !other->destroying) owned.push_back(h);
  }
  for (HWND h : owned) DestroyWindow(h);
  // Queued messages are not waited for; those still in the queue later meet a missing window in
  // Dispatch.
  Dispatch(hwnd, WM_DESTROY, 0, 0);
  if (w->registry_id) win32::WindowRegistry::Instance()->Unregister(w->registry_id);
  if (glfwGetCurrentContext() == w->glfw) glfwMakeContextCurrent(nullptr);
  glfwDestroyWindow(w->glfw);
  w->glfw = nullptr;
  Dispatch(hwnd, WM_NCDESTROY, 0, 0);
  // Keeps the Window alive until the lock is released: destroying its procedure may run
  // destructors of captured objects, which could call functions that lock `g_mu`.
  std::unique_ptr<Window> doomed;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_windows.find(hwnd);
    if (it != g_windows.end()) {
      doomed = std::move(it->second);
      g_windows.erase(it);
    }
  }
  return true;
}

// False as soon as destruction begins, which is what ends RunModalLoop.
bool IsWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && !w->destroying;
}

// May be called from any thread. The queue pointer is copied under `g_mu` and the message added
// under the queue's own mutex, so the two locks are never held together.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end() || it->second->destroying) return false;
    queue = it->second->queue;
  }
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->messages.push_back({hwnd, msg, wparam, lparam, nullptr});
  }
  // Wakes a pump that sleeps in glfwWaitEventsTimeout, so the message need not wait for the
  // timeout.
  if (g_glfw_ready) glfwPostEmptyEvent();
  return true;
}

// On the owner thread the procedure runs at once, ahead of queued messages. From another thread
// the call blocks until the owner pumps, so the owner must not be waiting for the caller at that
// time.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return 0;
    queue = it->second->queue;
  }
  if (queue->owner == std::this_thread::get_id()) return Dispatch(hwnd, msg, wparam, lparam);
  auto completion = std::make_shared<SendCompletion>();
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->messages.push_back({hwnd, msg, wparam, lparam, completion});
  }
  if (g_glfw_ready) glfwPostEmptyEvent();
  std::unique_lock<std::mutex> lock(completion->mu);
  // Testing `done` covers an answer that arrives before the wait begins. The sender is also
  // released when the window has gone meanwhile, with 0 as the result.
  completion->cv.wait(lock, [&] { return completion->done; });
  return completion->result;
}

// Passes a string to the window: the text is kept under a token, and the receiver trades the token
// for the text with TakeMessageText.
bool PostMessageWithText(HWND hwnd, UINT msg, const std::string& text, LPARAM lparam) {
  WPARAM token;
  {
    std::lock_guard<std::mutex> lock(g_text_mu);
    // Stored before posting, because the receiving thread may handle the message at once.
    token = g_next_token++;
    g_texts[token] = text;
  }
  if (PostMessage(hwnd, msg, token, lparam)) return true;
  std::lock_guard<std::mutex> lock(g_text_mu);
  // The message was not queued, so no receiver would ever collect the text.
  g_texts.erase(token);
  return false;
}

// Each token works once. A null `text` just discards the string.
bool TakeMessageText(WPARAM token, std::string* text) {
  std::lock_guard<std::mutex> lock(g_text_mu);
  auto it = g_texts.find(token);
  if (it == g_texts.end()) return false;
  if (text) *text = std::move(it->second);
  g_texts.erase(it);
  return true;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms) {
  Window* w = Find(hwnd);
  if (!w) return 0;
  // At least 1 ms, so that serving a timer always moves its due time forward.
  elapse_ms = std::max<UINT>(elapse_ms, 1);
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& t : w->timers) {
    // Setting an id again restarts that timer with the new period instead of adding a second one.
    if (t.id == id) {
      t.elapse = elapse_ms;
      t.due = NowMs() + elapse_ms;
      return id ? id : 1;
    }
  }
  w->timers.push_back({id, elapse_ms, NowMs() + elapse_ms});
  // 0 means failure to the caller, so a timer with id 0 reports 1; KillTimer still expects the id
  // as it was passed in.
  return id ? id : 1;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  Window* w = Find(hwnd);
  if (!w) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  auto before = w->timers.size();
  std::erase_if(w->timers, [id](const Timer& t) { return t.id == id; });
  return w->timers.size() != before;
}

// Returns whether the window was visible before, as in Win32, not whether the call worked.
bool ShowWindow(HWND hwnd, int cmd) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  bool was_visible = w->visible && !w->iconic;
  auto show = [w] {
    // A child window is mapped without GLFW's wait for it to become visible, which
    // never ends while its parent is not shown yet.
    if ((!w->visible || w->iconic) && (w->style & WS_CHILD)) {
      XMapWindow(glfwGetX11Display(), glfwGetX11Window(w->glfw));
      XFlush(glfwGetX11Display());
    } else if (!w->visible || w->iconic) {
      glfwShowWindow(w->glfw);
    }
    w->visible = true;
    w->iconic = false;
  };
  switch (cmd) {
    case SW_HIDE:
      glfwHideWindow(w->glfw);
      w->visible = false;
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
      // Without a window manager X11 cannot iconify; an iconic window is kept hidden.
      w->iconic = true;
      glfwHideWindow(w->glfw);
      break;
    case SW_SHOWMAXIMIZED:
      show();
      // Remembered only on the first maximise; a repeated call would overwrite the old placement
      // with the full-screen one.
      if (!w->zoomed) {
        GetWindowRect(hwnd, &w->restore_rect);
        w->zoomed = true;
        glfwMaximizeWindow(w->glfw);
        if (!glfwGetWindowAttrib(w->glfw, GLFW_MAXIMIZED)) {
          // No window manager to do it: fill the screen ourselves.
          glfwSetWindowPos(w->glfw, 0, 0);
          glfwSetWindowSize(w->glfw, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        }
      }
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      show();
      if (w->zoomed && (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL)) {
        w->zoomed = false;
        glfwRestoreWindow(w->glfw);
        const RECT& r = w->restore_rect;
        // Set explicitly, because when the screen was filled by hand above, GLFW has no maximised
        // state to undo.
        if (!r.IsEmpty()) {
          glfwSetWindowPos(w->glfw, r.left, r.top);
          glfwSetWindowSize(w->glfw, r.Width(), r.Height());
        }
      }
      break;
    default:
      show();
      break;
  }
  // Any change of state asks for a new paint; a window hidden now keeps the request until it is
  // shown.
  w->dirty = true;
  bool now_visible = w->visible && !w->iconic;
  // Sent only on a real change: maximising a window that is already visible sends none.
  if (now_visible != was_visible) Dispatch(hwnd, WM_SHOWWINDOW, now_visible ? 1 : 0, 0);
  return was_visible;
}

// A minimised window keeps `visible` set, so `iconic` has to be tested too.
bool IsWindowVisible(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->visible && !w->iconic;
}

bool IsIconic(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->iconic;
}

bool IsZoomed(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->zoomed;
}

// Returns whether the window was disabled before. Disabling stops mouse and keyboard messages in
// PostInput, but not timers, paints or posted messages.
bool EnableWindow(HWND hwnd, bool enable) {
  Window* w = Find(hwnd);
  if (!w) return false;
  bool was_disabled = !w->enabled;
  w->enabled = enable;
  return was_disabled;
}

bool IsWindowEnabled(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->enabled;
}

bool SetForegroundWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  if (w->visible) glfwFocusWindow(w->glfw);
  return true;
}

// Of the `insert_after` values only the topmost pair has an effect; others leave the stacking as
// it is. Sizes below 1 are skipped while the move still takes place.
bool SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  if (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST) {
    w->topmost = insert_after == HWND_TOPMOST;
    glfwSetWindowAttrib(w->glfw, GLFW_FLOATING, w->topmost ? GLFW_TRUE : GLFW_FALSE);
  }
  if (!(flags & SWP_NOMOVE)) glfwSetWindowPos(w->glfw, x, y);
  if (!(flags & SWP_NOSIZE) && cx > 0 && cy > 0) glfwSetWindowSize(w->glfw, cx, cy);
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  w->dirty = true;
  return true;
}

bool IsTopmost(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->topmost;
}

bool MoveWindow(HWND hwnd, int x, int y, int cx, int cy, bool repaint) {
  bool ok = SetWindowPos(hwnd, HWND_TOP, x, y, cx, cy, 0);
  if (ok && repaint) InvalidateRect(hwnd);
  return ok;
}

// GLFW gives the position and size of the content area, so the frame and title bar are not
// included.
bool GetWindowRect(HWND hwnd, RECT* rc) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw || !rc) return false;
  int x = 0, y = 0, cx = 0, cy = 0;
  glfwGetWindowPos(w->glfw, &x, &y);
  glfwGetWindowSize(w->glfw, &cx, &cy);
  *rc = {x, y, x + cx, y + cy};
  return true;
}

// Measured in framebuffer pixels, the unit of painting, while GetWindowRect uses screen
// coordinates; the two can differ on scaled displays.
bool GetClientRect(HWND hwnd, RECT* rc) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw || !rc) return false;
  int cx = 0, cy = 0;
  glfwGetFramebufferSize(w->glfw, &cx, &cy);
  *rc = {0, 0, cx, cy};
  return true;
}

// Adds the content area's origin: (10, 20) in a window at (300, 200) becomes (310, 220).
bool ClientToScreen(HWND hwnd, POINT* pt) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw || !pt) return false;
  int x = 0, y = 0;
  glfwGetWindowPos(w->glfw, &x, &y);
  pt->x += x;
  pt->y += y;
  return true;
}

// Changes the stored title, the one on screen and the registry entry together, so that lookups by
// title follow.
bool SetWindowText(HWND hwnd, const std::string& text) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  w->title = text;
  glfwSetWindowTitle(w->glfw, text.c_str());
  if (w->registry_id) win32::WindowRegistry::Instance()->SetTitle(w->registry_id, text);
  return true;
}

// Changes only what the user sees. GetWindowText, FindWindow and the registry keep the old title,
// so the window can still be found by it.
bool SetWindowCaption(HWND hwnd, const std::string& text) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  glfwSetWindowTitle(w->glfw, text.c_str());
  return true;
}

std::string GetWindowText(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->title : std::string();
}

bool SetClipboardText(HWND hwnd, const std::string& text) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return false;
  glfwSetClipboardString(w->glfw, text.c_str());
  return true;
}

std::string GetClipboardText(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return std::string();
  // Null when the clipboard is empty or holds no text.
  const char* text = glfwGetClipboardString(w->glfw);
  return text ? std::string(text) : std::string();
}

bool HasInputFocus(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->glfw && glfwGetWindowAttrib(w->glfw, GLFW_FOCUSED) == GLFW_TRUE;
}

std::string GetClassName(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->cls : std::string();
}

HWND GetWindowOwner(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->owner : nullptr;
}

// Marks the whole window and paints nothing itself; the next pump round does. It does not wake a
// sleeping pump either.
bool InvalidateRect(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w) return false;
  w->dirty = true;
  return true;
}

bool IsWindowInvalid(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->dirty;
}

// Reads and clears the flag in one step, for a painter that does its drawing without WM_PAINT.
bool TakeWindowInvalid(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w) return false;
  bool invalid = w->dirty;
  w->dirty = false;
  return invalid;
}

// Paints now instead of at the end of the pump round, and only if something is invalid.
bool UpdateWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || w->destroying) return false;
  if (w->dirty && !w->external) Dispatch(hwnd, WM_PAINT, 0, 0);
  return true;
}

// Every index other than SM_CXSCREEN gives the height. Without a usable monitor the screen counts
// as 1280 x 800.
int GetSystemMetrics(int index) {
  if (!EnsureGlfw()) return 0;
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return index == SM_CXSCREEN ? 1280 : 800;
  return index == SM_CXSCREEN ? mode->width : mode->height;
}

bool GetCursorPos(POINT* pt) {
  if (!pt) return false;
  // The pointer's position on the screen, wherever it is (a drag may leave the window).
  if (Display* display = EnsureGlfw() ? glfwGetX11Display() : nullptr) {
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // Fails when the pointer is on another X screen; the search over the windows then follows.
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      *pt = {rx, ry};
      return true;
    }
  }
  // Without a display: relative to the window that has the cursor; screen origin otherwise.
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [hwnd, w] : g_windows) {
    if (!w->glfw || !glfwGetWindowAttrib(w->glfw, GLFW_HOVERED)) continue;
    double x = 0, y = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(w->glfw, &x, &y);
    glfwGetWindowPos(w->glfw, &wx, &wy);
    *pt = {wx + static_cast<int>(x), wy + static_cast<int>(y)};
    return true;
  }
  *pt = {};
  return true;
}

// Gives the style last set here, not what the window system made of it; 0 also stands for an
// unknown window.
DWORD GetWindowStyle(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->style : 0;
}

void SetWindowUserData(HWND hwnd, void* data) {
  if (Window* w = Find(hwnd)) w->user_data = data;
}

void* GetWindowUserData(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->user_data : nullptr;
}

// The full style is stored, but only the frame follows it: WS_POPUP removes the decoration.
void SetWindowStyle(HWND hwnd, DWORD style) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return;
  w->style = style;
  glfwSetWindowAttrib(w->glfw, GLFW_DECORATED, (style & WS_POPUP) ? GLFW_FALSE : GLFW_TRUE);
}

// Searches this process only and needs both names to match exactly; FindRegisteredWindow asks the
// registry instead.
HWND FindWindow(const std::string& class_name, const std::string& title) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [hwnd, w] : g_windows)
    if (!w->destroying && w->cls == class_name && w->title == title) return hwnd;
  return nullptr;
}

namespace {

// Hot keys are grabbed through a display connection of their own, so that the
// root window's key events reach no GLFW window. Main thread only.
struct HotKey {
  HWND hwnd;
  int id;
  KeyCode code;
  // X modifier masks without the lock keys, so they can be compared with a cleaned event state.
  unsigned mods;
};
Display* g_hotkey_display = nullptr;
std::thread::id g_hotkey_thread;  // the thread that registered them serves them
std::vector<HotKey> g_hotkeys;
// X reports a refused grab later, through the error handler, so the code is left here for
// RegisterHotKey to read.
int g_grab_error = 0;
// Caps Lock and Num Lock must not stop the key from working.
const unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Stands in for Xlib's default handler, which would end the process on a refused grab.
int CatchGrabError(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

// X matches modifiers exactly, so one hot key needs four grabs: without locks, with Caps Lock,
// with Num Lock and with both.
void GrabHotKey(Display* d, KeyCode code, unsigned mods, bool grab) {
  for (unsigned lock : kLockVariants) {
    if (grab)
      XGrabKey(d, code, mods | lock, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(d, code, mods | lock, DefaultRootWindow(d));
  }
}

// Turns pending key presses into WM_HOTKEY messages. It returns at once on threads other than the
// one that registered the keys.
void ServeHotKeys() {
  Display* d = g_hotkey_display;
  if (!d || std::this_thread::get_id() != g_hotkey_thread) return;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    // Releases and other events on this connection are read and dropped, so that they do not pile
    // up.
    if (e.type != KeyPress) continue;
    // Clears the lock bits that GrabHotKey added: Control with Num Lock is 0x14 and becomes 0x04,
    // the registered value.
    unsigned mods = e.xkey.state & ~(LockMask | Mod2Mask);
    for (const HotKey& k : g_hotkeys)
      if (k.code == e.xkey.keycode && k.mods == mods) PostMessage(k.hwnd, WM_HOTKEY, static_cast<WPARAM>(k.id), 0);
  }
}

}  // namespace

bool RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT virtual_key) {
  // Only letters and digits are accepted; their virtual keys equal the ASCII codes of 'A' to 'Z'
  // and '0' to '9'.
  bool letter = virtual_key >= 'A' && virtual_key <= 'Z', digit = virtual_key >= '0' && virtual_key <= '9';
  if (!IsWindow(hwnd) || (!letter && !digit)) return false;
  if (!g_hotkey_display) {
    g_hotkey_display = XOpenDisplay(nullptr);
    // The first caller's thread is fixed here, and calls from other threads are refused from then
    // on.
    g_hotkey_thread = std::this_thread::get_id();
  }
  if (std::this_thread::get_id() != g_hotkey_thread) return false;
  Display* d = g_hotkey_display;
  if (!d) return false;
  // Uses the unshifted symbol: 'C' gives XK_a + 2, which is XK_c.
  KeySym sym = letter ? XK_a + (virtual_key - 'A') : XK_0 + (virtual_key - '0');
  KeyCode code = XKeysymToKeycode(d, sym);
  // The current keyboard layout has no key for this symbol.
  if (code == 0) return false;
  unsigned mods = ((modifiers & MOD_ALT) ? Mod1Mask : 0) | ((modifiers & MOD_CONTROL) ? ControlMask : 0) |
                  ((modifiers & MOD_SHIFT) ? ShiftMask : 0) | ((modifiers & MOD_WIN) ? Mod4Mask : 0);
  // Refuses a combination that is already held here, and an id that the same window already uses.
  for (const HotKey& k : g_hotkeys)
    if ((k.code == code && k.mods == mods) || (k.hwnd == hwnd && k.id == id)) return false;
  // Errors of earlier requests are brought in first, so that they reach the old handler and are
  // not taken for a failed grab.
  XSync(d, False);
  g_grab_error = 0;
  auto previous = XSetErrorHandler(CatchGrabError);
  GrabHotKey(d, code, mods, true);
  // Waits for the server's answer to the grabs; without it an error could arrive after the old
  // handler is back.
  XSync(d, False);
  XSetErrorHandler(previous);
  if (g_grab_error != 0) {
    // Some of the four variants may have been granted, so all of them are released.
    GrabHotKey(d, code, mods, false);
    XFlush(d);
    Log(rtc::LS_WARNING, "the hot key is held by another program (X error " + std::to_string(g_grab_error) + ")");
    return false;
  }
  g_hotkeys.push_back({hwnd, id, code, mods});
  return true;
}

bool UnregisterHotKey(HWND hwnd, int id) {
  if (!g_hotkey_display || std::this_thread::get_id() != g_hotkey_thread) return false;
  for (auto it = g_hotkeys.begin(); it != g_hotkeys.end(); ++it) {
    if (it->hwnd != hwnd || it->id != id) continue;
    GrabHotKey(g_hotkey_display, it->code, it->mods, false);
    // Sends the request now; it could otherwise sit in Xlib's buffer and the key would stay taken.
    XFlush(g_hotkey_display);
    g_hotkeys.erase(it);
    return true;
  }
  return false;
}

// One round of the owner thread's work. Returns the number of messages and timers handled; paints
// are not counted.
int PumpMessages() {
  auto queue = CurrentQueue();
  if (g_glfw_ready) glfwPollEvents();
  ServeRegistryRequests();
  ServeHotKeys();
  // Only what is queued now: messages posted while dispatching wait for the next round.
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    pending = queue->messages.size();
  }
  int worked = 0;
  while (pending-- > 0) {
    QueuedMessage m;
    {
      // Locked anew for each message, never during a dispatch, because procedures post messages
      // themselves.
      std::lock_guard<std::mutex> lock(queue->mu);
      // A procedure may have run a modal loop whose own pump emptied the queue, so `pending` can
      // be too high.
      if (queue->messages.empty()) break;
      m = std::move(queue->messages.front());
      queue->messages.pop_front();
    }
    LRESULT result = Dispatch(m.hwnd, m.msg, m.wparam, m.lparam);
    ++worked;
    // Releases a SendMessage waiting on another thread; the lock makes the result visible before
    // `done` is seen.
    if (m.completion) {
      std::lock_guard<std::mutex> lock(m.completion->mu);
      m.completion->result = result;
      m.completion->done = true;
      m.completion->cv.notify_all();
    }
  }
  // Timers come after the messages and painting last, so one paint shows the effects of the whole
  // round.
  worked += RunTimers(queue);
  PaintInvalidWindows(queue);
  return worked;
}

// Tells a frame loop how long it may sleep: 0 with messages queued, 0.04 with a timer due in 40
// ms, and 0.25 with one due in 2 s. An overdue timer gives 0.
double SecondsUntilWork() {
  auto queue = CurrentQueue();
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    if (!queue->messages.empty()) return 0;
  }
  // Requests of other processes (raise, close) arrive on the window registry's socket,
  // which only a pump reads: a few times a second is soon enough for them.
  constexpr double kRegistryPollSeconds = 0.25;
  int64_t next = NextTimerDue(queue);
  if (next == INT64_MAX) return kRegistryPollSeconds;
  return std::min(kRegistryPollSeconds, static_cast<double>(std::max<int64_t>(0, next - NowMs())) / 1000.0);
}

// Sleeps for at most `ms`, less if a timer is due sooner and not at all with messages queued, then
// runs one round. With GLFW running, a message posted after the check ends the sleep.
void WaitAndPumpMessages(int ms) {
  auto queue = CurrentQueue();
  bool busy;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    busy = !queue->messages.empty();
  }
  int64_t wait = busy ? 0 : std::min<int64_t>(ms, std::max<int64_t>(0, NextTimerDue(queue) - NowMs()));
  if (g_glfw_ready && wait > 0) glfwWaitEventsTimeout(static_cast<double>(wait) / 1000.0);
  else if (!g_glfw_ready && wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  PumpMessages();
}

// Hooks belong to the calling thread and run after each round of its modal loops. The returned id
// is for RemoveModalIdleHook.
int AddModalIdleHook(std::function<void()> hook) {
  int id = t_next_idle_hook++;
  t_idle_hooks[id] = std::move(hook);
  return id;
}

void RemoveModalIdleHook(int id) { t_idle_hooks.erase(id); }

// Blocks until `hwnd` is destroyed, pumping this thread's messages meanwhile. The result is the
// wparam of the last WM_CLOSE dispatched to the window, or 0 when it was destroyed without one.
UINT RunModalLoop(HWND hwnd, HWND owner) {
  if (!IsWindow(hwnd)) return 0;
  UINT result = 0;
  t_modal_results[hwnd] = &result;
  // An owner that is already disabled is left alone, so an inner loop does not enable it while an
  // outer one still needs it blocked.
  bool disabled_owner = owner && IsWindowEnabled(owner);
  if (disabled_owner) EnableWindow(owner, false);
  bool close_posted = false;
  while (IsWindow(hwnd)) {
    // Posted once only. A window that ignores WM_CLOSE keeps its loop running even when cancelled.
    if (t_modal_loops_cancelled && !close_posted) close_posted = PostMessage(hwnd, WM_CLOSE, 0, 0);
    // The 10 ms limit keeps the hooks running while no events arrive.
    WaitAndPumpMessages(10);
    auto hooks = t_idle_hooks;  // a hook may add or remove hooks
    for (auto& [id, hook] : hooks) hook();
  }
  t_modal_results.erase(hwnd);
  if (disabled_owner && IsWindow(owner)) EnableWindow(owner, true);
  return result;
}

void CancelModalLoops() { t_modal_loops_cancelled = true; }

GLFWwindow* GetGLFWWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  return w ? w->glfw : nullptr;
}

unsigned long GetX11WindowId(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->glfw ? static_cast<unsigned long>(glfwGetX11Window(w->glfw)) : 0;
}

void SetExternallyPresented(HWND hwnd, bool on) {
  if (Window* w = Find(hwnd)) w->external = on;
}

// Shows the finished back buffer. The window's GL context must be current, since a pending capture
// reads from it.
void PresentWindow(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return;
  // Read before the swap, as the back buffer's content is undefined afterwards.
  if (w->capture_pending) {
    int cx = 0, cy = 0;
    glfwGetFramebufferSize(w->glfw, &cx, &cy);
    Image image;
    image.width = cx;
    image.height = cy;
    image.rgba.resize(static_cast<size_t>(cx) * cy * 4);
    std::vector<uint8_t> rows(image.rgba.size());
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, cx, cy, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // With 3 rows, target row 0 comes from source row 2.
    for (int y = 0; y < cy; ++y)  // GL rows run bottom-up
      std::copy_n(&rows[static_cast<size_t>(cy - 1 - y) * cx * 4], static_cast<size_t>(cx) * 4,
                  &image.rgba[static_cast<size_t>(y) * cx * 4]);
    w->capture = std::move(image);
    w->capture_pending = false;
    w->has_capture = true;
  }
  glfwSwapBuffers(w->glfw);
}

// Copies just the given rectangles to the screen. Every false comes before the first copy, so the
// caller can still present the whole window. A pending capture is one such case, as PresentWindow
// has to take it.
bool PresentWindowParts(HWND hwnd, const std::vector<RECT>& rects) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw || w->capture_pending) return false;
  Display* display = glfwGetX11Display();
  if (!display) return false;
  // Looked up once for the process. The extension string is tested first, because GLX may return a
  // non-null address for a function it does not support.
  static const PFNGLXCOPYSUBBUFFERMESAPROC copy = [display]() -> PFNGLXCOPYSUBBUFFERMESAPROC {
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (!extensions || !strstr(extensions, "GLX_MESA_copy_sub_buffer")) return nullptr;
    return reinterpret_cast<PFNGLXCOPYSUBBUFFERMESAPROC>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  }();
  GLXWindow drawable = glfwGetGLXWindow(w->glfw);
  if (!copy || !drawable || glXGetCurrentDrawable() != drawable) return false;
  int cx = 0, cy = 0;
  glfwGetFramebufferSize(w->glfw, &cx, &cy);
  for (const RECT& rc : rects) {
    // Clipped to the framebuffer. The copy takes the lower edge counted from the bottom: a height
    // of 600 and a bottom of 150 give 450.
    const RECT r{std::max(rc.left, 0), std::max(rc.top, 0), std::min(rc.right, cx), std::min(rc.bottom, cy)};
    if (r.IsEmpty()) continue;
    // GL's rows run bottom-up.
    copy(display, drawable, r.left, cy - r.bottom, r.Width(), r.Height());
  }
  return true;
}

// Tells how many frames old the back buffer's content is: 1 is the previous frame. 0 means
// unknown, so everything has to be drawn.
int GetBackBufferAge(HWND hwnd) {
  Window* w = Find(hwnd);
  if (!w || !w->glfw) return 0;
  Display* display = glfwGetX11Display();
  if (!display) return 0;
  static const bool supported = [display] {
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    return extensions && strstr(extensions, "GLX_EXT_buffer_age") != nullptr;
  }();
  GLXWindow drawable = glfwGetGLXWindow(w->glfw);
  // The query is an error unless the window is drawn by the calling thread now.
  if (!supported || !drawable || glXGetCurrentDrawable() != drawable) return 0;
  unsigned int age = 0;
  glXQueryDrawable(display, drawable, GLX_BACK_BUFFER_AGE_EXT, &age);
  return static_cast<int>(age);
}

bool IsWindowCapturePending(HWND hwnd) {
  Window* w = Find(hwnd);
  return w && w->capture_pending;
}

// The picture is taken at the next PresentWindow; marking the window dirty makes sure that a paint
// follows.
void RequestWindowCapture(HWND hwnd) {
  if (Window* w = Find(hwnd)) {
    w->capture_pending = true;
    w->dirty = true;
  }
  if (g_glfw_ready) glfwPostEmptyEvent();  // a sleeping frame loop draws it
}

// Hands over a finished capture once; a second call is false until another one has been taken.
bool TakeWindowCapture(HWND hwnd, Image* image) {
  Window* w = Find(hwnd);
  if (!w || !w->has_capture) return false;
  if (image) *image = std::move(w->capture);
  w->capture = {};
  w->has_capture = false;
  return true;
}

// Paints right away instead of waiting for the pump. It works only if the procedure presents
// through PresentWindow; otherwise it returns false and the request stays pending.
bool CaptureWindowNow(HWND hwnd, Image* image) {
  Window* w = Find(hwnd);
  if (!w || w->external) return false;
  RequestWindowCapture(hwnd);
  Dispatch(hwnd, WM_PAINT, 0, 0);
  return TakeWindowCapture(hwnd, image);
}

bool SavePng(const std::string& path, const Image& image) {
  if (image.width <= 0 || image.height <= 0) return false;
  return stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) != 0;
}

namespace {
constexpr off_t kMaxIconFileSize = 4 << 20;
std::mutex g_chooser_mu;
ChooserHook g_chooser_hook;

// Copies the hook under the lock and calls it without, since a chooser may stay open for long. An
// empty choice counts as none, and `*path` is then left unchanged.
bool RunChooser(ChooserKind kind, HWND owner, const std::string& title, std::string* path) {
  ChooserHook hook;
  {
    std::lock_guard<std::mutex> lock(g_chooser_mu);
    hook = g_chooser_hook;
  }
  if (!hook) {
    Log(rtc::LS_WARNING, "no chooser on this desktop for \"" + title + "\": nothing chosen");
    return false;
  }
  std::string chosen;
  if (!hook(kind, owner, title, &chosen) || chosen.empty()) return false;
  *path = chosen;
  return true;
}
}  // namespace

bool LoadIconImage(const std::string& path, Image* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Log(rtc::LS_WARNING, "icon " + path + " cannot be opened");
    return false;
  }
  struct stat st {};
  std::string data;
  // Tested on the open descriptor, so the checks concern the very file that is read below.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxIconFileSize;
  if (ok) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may deliver less than asked for. An error or early end shortens the data, and the
    // decoder decides whether that is still an image.
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  if (!ok) {
    Log(rtc::LS_WARNING, "icon " + path + " is not a regular file of at most 4 MiB");
    return false;
  }
  int w = 0, h = 0, channels = 0;
  // The last argument asks for four channels, so the pixels are RGBA whatever the file holds;
  // `channels` merely reports the file's own count.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()),
                                          &w, &h, &channels, 4);
  if (!pixels) {
    Log(rtc::LS_WARNING, "icon " + path + " is no image: " + stbi_failure_reason());
    return false;
  }
  // Written only after decoding succeeded, so a failure leaves the caller's image as it was.
  out->width = w;
  out->height = h;
  out->rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  stbi_image_free(pixels);
  return true;
}

bool SetWindowIcon(HWND hwnd, const Image& icon) {
  GLFWwindow* glfw = GetGLFWWindow(hwnd);
  // GLFW reads width * height * 4 bytes without knowing the buffer's length, so the size has to
  // match.
  if (!glfw || icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return false;
  GLFWimage image;
  image.width = icon.width;
  image.height = icon.height;
  // GLFWimage has a non-const pointer, but GLFW only copies the pixels, so the icon need not
  // outlive the call.
  image.pixels = const_cast<unsigned char*>(icon.rgba.data());
  glfwSetWindowIcon(glfw, 1, &image);
  return true;
}

// An empty hook switches the choosers off: they then log a warning and return false.
void SetChooserHook(ChooserHook hook) {
  std::lock_guard<std::mutex> lock(g_chooser_mu);
  g_chooser_hook = std::move(hook);
}

// The filter label reaches the hook in the title's place; the kind tells the hook which dialog is
// meant.
bool ChooseOpenFile(HWND owner, const std::string& filter_label, std::string* path) {
  return RunChooser(ChooserKind::kOpenFile, owner, filter_label, path);
}

bool ChooseFolder(HWND owner, const std::string& title, std::string* path) {
  return RunChooser(ChooserKind::kFolder, owner, title, path);
}

}  // namespace DuiLib
