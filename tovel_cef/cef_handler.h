// The browser client of the program: open browsers, routing of page requests to the
// request handler, events to every page, error pages, zoom, keys, console, downloads,
// the internal pseudo-host and the context menu.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "include/cef_app.h"
#include "include/cef_client.h"
#include "include/wrapper/cef_message_router.h"

namespace tovel_cef {

// The reply object of one request; answers may come from any thread, now or later.
class FuncCallback : public CefMessageRouterBrowserSide::Callback {
 public:
  using CefMessageRouterBrowserSide::Callback::Failure;
  using CefMessageRouterBrowserSide::Callback::Success;
  virtual void Success(const char* text) = 0;
  virtual void Success(double value) = 0;
  virtual void Success(int value) = 0;
  virtual void Success(bool value) = 0;
  virtual void SuccessNull() = 0;
};

class FuncHandler {
 public:
  virtual ~FuncHandler() = default;
  // true when the handler takes the request; `args` entry 0 is the name.
  virtual bool Handle(const CefString& name, CefRefPtr<CefListValue> args, CefRefPtr<FuncCallback> callback) = 0;
};

class MyCallback : public FuncCallback {
 public:
  MyCallback(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int id);
  void Success(const CefString& value) override;
  void Failure(int code, const CefString& message) override;
  void Success(const char* text) override;
  void Success(double value) override;
  void Success(int value) override;
  void Success(bool value) override;
  void SuccessNull() override;

 private:
  void Send();
  std::mutex mutex_;  // one reply object may be answered from two threads in turn
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefFrame> frame_;
  CefRefPtr<CefProcessMessage> message_;
  IMPLEMENT_REFCOUNTING(MyCallback);
};

class CefHandler : public CefClient,
                   public CefDisplayHandler,
                   public CefLifeSpanHandler,
                   public CefLoadHandler,
                   public CefRequestHandler,
                   public CefContextMenuHandler,
                   public CefDownloadHandler,
                   public CefKeyboardHandler,
                   public CefFocusHandler,
                   public CefJSDialogHandler,
                   public CefDialogHandler {
 public:
  static constexpr int kShowDevTools = 26500;
  static constexpr int kCloseDevTools = 26501;
  static constexpr int kInspectElement = 26502;
  static constexpr int kRefresh = 26503;

  static CefRefPtr<CefHandler> GetInstance();
  ~CefHandler() override;

  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefDialogHandler> GetDialogHandler() override { return this; }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
  CefRefPtr<CefFocusHandler> GetFocusHandler() override { return this; }
  CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefRenderHandler> GetRenderHandler() override;
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefProcessId source_process,
                                CefRefPtr<CefProcessMessage> message) override;

  // Display
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const CefString& message,
                        const CefString& source, int line) override;
  // Life span
  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                     const CefString& target_frame_name) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
  // Load
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int http_status_code) override;
  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t error_code,
                   const CefString& error_text, const CefString& failed_url) override;
  // Request
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                   CefRefPtr<CefRequest> request) override;
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status) override;
  // Context menu
  void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            CefRefPtr<CefContextMenuParams> params, int command_id, int event_flags) override;
  // Download
  void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                        const CefString& suggested_name, CefRefPtr<CefBeforeDownloadCallback> callback) override;
  void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                         CefRefPtr<CefDownloadItemCallback> callback) override;
  // Keyboard, focus
  bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void* os_event,
                     bool* is_keyboard_shortcut) override;
  void OnGotFocus(CefRefPtr<CefBrowser> browser) override;
  // Page dialogs: to the dialog sink of the browser's control; dismissed without one.
  bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& origin_url, cef_jsdialog_type_t dialog_type,
                  const CefString& message_text, const CefString& default_prompt_text,
                  CefRefPtr<CefJSDialogCallback> callback, bool& suppress_message) override;
  // A download's save dialog, shown by the control that shows the browser (none: false).
  bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString& title,
                    const CefString& default_file_path, const std::vector<CefString>& accept_filters,
                    CefRefPtr<CefFileDialogCallback> callback) override;
  bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& message_text, bool is_reload,
                            CefRefPtr<CefJSDialogCallback> callback) override;

  // Events to every open browser.
  void SendEvent(const char* name, CefRefPtr<CefListValue> payload);
  CefRefPtr<CefBrowser> GetBrowser();
  std::vector<CefRefPtr<CefBrowser>> GetBrowsers();
  void CloseAllBrowsers(bool force);
  bool IsClosing() const { return closing_; }
  void ShowDevTools(CefRefPtr<CefBrowser> browser, const CefPoint& inspect);
  void CloseDevTools(CefRefPtr<CefBrowser> browser);

  // Where a browser's picture goes (the control that shows it); null for none.
  using PaintSink = std::function<void(const std::vector<uint8_t>& rgba, int width, int height)>;
  void SetPaintSink(int browser_id, PaintSink sink);

  // A page's dialog as the control that shows the browser asks it of the user.
  struct PageDialog {
    // kSaveFile: where a download goes; default_text is the proposed path, the typed text the chosen one.
    enum Kind { kAlert, kConfirm, kPrompt, kLeavePage, kSaveFile } kind = kAlert;
    std::string origin, message, default_text;
    CefRefPtr<CefJSDialogCallback> answer;  // Continue(accepted, typed text)
  };
  using DialogSink = std::function<void(PageDialog dialog)>;
  void SetDialogSink(int browser_id, DialogSink sink);
  // The page's title as it changes, to the control that shows the browser.
  using TitleSink = std::function<void(const std::string& title)>;
  void SetTitleSink(int browser_id, TitleSink sink);
  // Runs once when the browser has closed (UI thread).
  using CloseSink = std::function<void()>;
  void SetCloseSink(int browser_id, CloseSink sink);

  // The page a failed load shows: file:// of 404/404_<lang>.html or 404/404.html beside the
  // program, "" when neither exists.
  static std::string ErrorPageUrl(const std::string& program_folder, const std::string& lang);
  static std::string InlineErrorPage(const std::string& url, const std::string& text, int code);
  // The zoom level that shows pages at `dpi`/96 of their size.
  static double ZoomLevelForDpi(int dpi);

 private:
  class PaintForwarder;
  CefHandler();
  bool FrameTrusted(CefRefPtr<CefFrame> frame, const std::string& what) const;
  void RouteInvoke(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefProcessMessage> message);
  // The window that shows the browser's dialogs; empty when none does.
  DialogSink DialogSinkOf(CefRefPtr<CefBrowser> browser);

  std::unique_ptr<FuncHandler> default_handler_;
  std::map<CefString, FuncHandler*> named_handlers_;
  mutable std::mutex browsers_mutex_;  // the list changes on the UI thread; events read it anywhere
  std::vector<CefRefPtr<CefBrowser>> browsers_;
  CefRefPtr<CefMessageRouterBrowserSide> router_;
  std::set<CefMessageRouterBrowserSide::Handler*> query_handlers_;
  bool closing_ = false;
  std::mutex paint_mutex_;
  std::map<int, PaintSink> paint_sinks_;
  std::map<int, DialogSink> dialog_sinks_;  // under paint_mutex_
  std::map<int, TitleSink> title_sinks_;    // under paint_mutex_
  std::map<int, CloseSink> close_sinks_;    // under paint_mutex_
  CefRefPtr<CefRenderHandler> paint_forwarder_;
  IMPLEMENT_REFCOUNTING(CefHandler);
};

// On the UI thread: a browser at `url` (the "url" switch when empty) shown as `info` says.
CefRefPtr<CefBrowser> CreateBrowser(const CefString& url, const CefWindowInfo& info);
void SendEventString(const char* name, const char* text);

// Splits an internal URL into the file name and MIME type it serves.
bool ParseResourceUrl(const std::string& url, std::string& name, std::string& mime);

bool file_exists_utf8(const char* path);
FILE* fopen_utf8(const char* path, const char* mode);

}  // namespace tovel_cef
