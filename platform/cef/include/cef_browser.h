// Browsers, frames and browser hosts. One object serves the browser side and the
// renderer side: the renderer here runs in the program's own process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/cef_base.h"
#include "include/cef_values.h"

class CefBrowser;
class CefBrowserHost;
class CefClient;
class CefV8Context;
namespace cef_internal {
class BrowserCore;
class Driver;
}

using CefWindowHandle = void*;

struct CefRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a browser is shown. The stand-in keeps the rectangle as the page's viewport.
struct CefWindowInfo {
  CefWindowHandle parent_window = nullptr;
  CefRect bounds{0, 0, 800, 600};
  std::string window_name;
  unsigned style = 0;
  void SetAsChild(CefWindowHandle parent, const CefRect& rect) {
    parent_window = parent;
    bounds = rect;
  }
};

struct CefBrowserSettings {};

struct CefMouseEvent {
  int x = 0, y = 0;
  uint32_t modifiers = 0;
};
enum cef_mouse_button_type_t { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT };
enum cef_key_event_type_t { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR };
enum cef_event_flags_t {
  EVENTFLAG_NONE = 0,
  EVENTFLAG_SHIFT_DOWN = 1 << 1,
  EVENTFLAG_CONTROL_DOWN = 1 << 2,
  EVENTFLAG_ALT_DOWN = 1 << 3,
};
struct CefKeyEvent {
  cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
  uint32_t modifiers = 0;
  int windows_key_code = 0;
  int native_key_code = 0;
  char16_t character = 0;
  char16_t unmodified_character = 0;
  bool focus_on_editable_field = false;
};

class CefFrame : public CefBaseRefCounted {
 public:
  CefFrame(std::weak_ptr<cef_internal::BrowserCore> core, int64_t id, int64_t parent_id, std::string url);

  bool IsValid() const;
  bool IsMain() const { return parent_id_ == 0; }
  int64_t GetIdentifier() const { return id_; }
  CefRefPtr<CefFrame> GetParent() const;
  CefString GetURL() const;
  CefString GetName() const { return CefString(); }
  CefRefPtr<CefBrowser> GetBrowser() const;
  // Renderer side: the frame's current script context (empty when it has none).
  CefRefPtr<CefV8Context> GetV8Context() const;

  void LoadURL(const CefString& url);
  // Shows `html` with `url` as the document's address.
  void LoadString(const CefString& html, const CefString& url);
  void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line);
  // To the other process: PID_BROWSER from the renderer side, PID_RENDERER from the browser side.
  void SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message);

  // Stand-in bookkeeping.
  void SetURL(const std::string& url);
  void Detach();

 private:
  std::weak_ptr<cef_internal::BrowserCore> core_;
  int64_t id_;
  int64_t parent_id_;
  mutable std::mutex mutex_;
  std::string url_;
  bool valid_ = true;
  IMPLEMENT_REFCOUNTING(CefFrame);
};

class CefBrowser : public CefBaseRefCounted {
 public:
  explicit CefBrowser(std::shared_ptr<cef_internal::BrowserCore> core);

  int GetIdentifier() const;
  bool IsSame(CefRefPtr<CefBrowser> that) const { return that && that->core_ == core_; }
  bool IsPopup() const { return false; }
  bool HasDocument() const;
  bool IsLoading() const;
  CefRefPtr<CefBrowserHost> GetHost();
  CefRefPtr<CefFrame> GetMainFrame() const;
  CefRefPtr<CefFrame> GetFrame(int64_t identifier) const;
  std::vector<int64_t> GetFrameIdentifiers() const;
  void Reload();
  void ReloadIgnoreCache();
  void StopLoad();
  void GoBack();

  const std::shared_ptr<cef_internal::BrowserCore>& core() const { return core_; }

 private:
  std::shared_ptr<cef_internal::BrowserCore> core_;
  IMPLEMENT_REFCOUNTING(CefBrowser);
};

class CefClient;
class CefDevToolsClient;

class CefBrowserHost : public CefBaseRefCounted {
 public:
  // On the UI thread: a browser at `url` shown as `window_info` says.
  static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                                 const CefString& url, const CefBrowserSettings& settings);

  explicit CefBrowserHost(std::weak_ptr<cef_internal::BrowserCore> core) : core_(std::move(core)) {}
  CefRefPtr<CefBrowser> GetBrowser() const;
  CefRefPtr<CefClient> GetClient() const;
  void CloseBrowser(bool force_close);
  void SetFocus(bool focus);
  CefWindowHandle GetWindowHandle() const;
  // Level L shows the page at factor 1.2^L.
  void SetZoomLevel(double level);
  double GetZoomLevel() const;
  void ShowDevTools(const CefWindowInfo& window_info, CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
                    int inspect_x, int inspect_y);
  void CloseDevTools();
  bool HasDevTools() const;
  // This library's own: the address of the DevTools page that inspects this browser, for
  // the client to show in a window of its own; empty unless CefSettings::devtools.
  CefString GetDevToolsUrl() const;
  // The view's rectangle changed (stand-in: the viewport follows window_info bounds).
  void WasResized(int width, int height);
  void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouse_up, int click_count);
  void SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave);
  void SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y);
  void SendKeyEvent(const CefKeyEvent& event);
  // Stand-in: the desktop's clipboard belongs to the window that shows the browser, so the
  // page's clipboard is kept in step through these two, in order with the keys sent. Puts
  // `text` in the page's clipboard (a paste shortcut sent next pastes it).
  void SetClipboardText(const std::string& text);
  // What the page's clipboard holds once the keys sent before (a copy shortcut) are done;
  // `done` runs on the UI thread, with false when the page's clipboard could not be read.
  void GetClipboardText(std::function<void(bool ok, const std::string& text)> done);
  void StartDownload(const CefString& url);

 private:
  std::weak_ptr<cef_internal::BrowserCore> core_;
  IMPLEMENT_REFCOUNTING(CefBrowserHost);
};
