// The client of a browser and the handler interfaces it hands out.
#pragma once

#include <string>
#include <vector>

#include "include/cef_base.h"
#include "include/cef_browser.h"
#include "include/cef_values.h"

// Defines the callbacks through which a browser reports events to the program and asks it for
// decisions. The program derives a class from CefClient, whose getters hand out one handler per
// subject; a null result means there is no handler for it. Handler methods with a default body do
// nothing or return false or null, so a program overrides just those it needs. Questions that may
// be answered later, such as dialogs and download targets, come with a callback object that takes
// the answer. Small counted classes for requests, menus and downloads carry the data of these
// calls.
class CefContextMenuHandler;
class CefDialogHandler;
class CefDisplayHandler;
class CefDownloadHandler;
class CefDragHandler;
class CefFindHandler;
class CefFocusHandler;
class CefJSDialogHandler;
class CefKeyboardHandler;
class CefLifeSpanHandler;
class CefLoadHandler;
class CefRenderHandler;
class CefRequestHandler;

// Handlers that this program leaves to the library.
enum cef_file_dialog_mode_t { FILE_DIALOG_OPEN = 0, FILE_DIALOG_OPEN_MULTIPLE, FILE_DIALOG_OPEN_FOLDER, FILE_DIALOG_SAVE };

// The answer to a file dialog; only the first call counts.
class CefFileDialogCallback : public virtual CefBaseRefCounted {
 public:
  // Takes a list because FILE_DIALOG_OPEN_MULTIPLE can yield several paths; the other modes need
  // one entry.
  virtual void Continue(const std::vector<CefString>& file_paths) = 0;
  virtual void Cancel() = 0;
};

// File dialogs the library would show (a download's save dialog). Returning false leaves
// the dialog to the library, which has none: a download then goes to the proposed path.
class CefDialogHandler : public virtual CefBaseRefCounted {
 public:
  // An override that returns true takes over the dialog and must answer through `callback`, at
  // once or later. Keeping a CefRefPtr to the callback holds it alive until then.
  virtual bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString& title,
                            const CefString& default_file_path, const std::vector<CefString>& accept_filters,
                            CefRefPtr<CefFileDialogCallback> callback) {
    (void)browser, (void)mode, (void)title, (void)default_file_path, (void)accept_filters, (void)callback;
    return false;
  }
};
// Left empty, yet defined: the CefRefPtr results of CefClient's getters call AddRef and Release on
// this type, which needs more than the forward declaration.
class CefDragHandler : public virtual CefBaseRefCounted {};
class CefFindHandler : public virtual CefBaseRefCounted {};

// The virtual base lets one class be the client and several handlers at once with a single
// counting base. Its getters can then return `this`, and one IMPLEMENT_REFCOUNTING serves all
// those roles.
class CefClient : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
  virtual CefRefPtr<CefDialogHandler> GetDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
  virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
  virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
  virtual CefRefPtr<CefFindHandler> GetFindHandler() { return nullptr; }
  virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
  virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
  virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
  // A message from the renderer side of `frame`.
  virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                        CefProcessId source_process, CefRefPtr<CefProcessMessage> message) {
    (void)browser, (void)frame, (void)source_process, (void)message;
    return false;
  }
};

// These numbers differ from cef_logging::Severity, where LOG_INFO is 0 and not 2, so a value must
// be mapped and not cast between the two. LOGSEVERITY_DISABLE lies above the other levels, so none
// of them reaches it as a minimum.
enum cef_log_severity_t {
  LOGSEVERITY_DEFAULT = 0,
  LOGSEVERITY_VERBOSE = 1,
  LOGSEVERITY_INFO = 2,
  LOGSEVERITY_WARNING = 3,
  LOGSEVERITY_ERROR = 4,
  LOGSEVERITY_FATAL = 5,
  LOGSEVERITY_DISABLE = 99
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) { (void)browser, (void)title; }
  virtual bool OnConsoleMessage(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const CefString& message,
                                const CefString& source, int line) {
    (void)browser, (void)level, (void)message, (void)source, (void)line;
    return false;
  }
};

struct CefPopupFeatures {};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
 public:
  // true cancels the pop-up.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                             const CefString& target_frame_name) {
    (void)browser, (void)frame, (void)target_url, (void)target_frame_name;
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
  // Asked when the browser is about to close. False lets the close go on; true means the program
  // finishes it itself.
  virtual bool DoClose(CefRefPtr<CefBrowser> browser) {
    (void)browser;
    return false;
  }
  // The last notice for this browser. References kept since OnAfterCreated should be dropped here,
  // as each one keeps the CefBrowser object alive.
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) { (void)browser; }
};

// Chromium's network error numbers. Failures are negative and ERR_NONE is 0, so a test for below 0
// also catches codes that have no name here.
enum cef_errorcode_t {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  // Also the result of a load that was stopped or replaced by another navigation, so a handler
  // that shows an error page normally has to leave this code out.
  ERR_ABORTED = -3,
  ERR_FILE_NOT_FOUND = -6,
  ERR_CONNECTION_REFUSED = -102,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_BLOCKED_BY_CLIENT = -20,
};

class CefLoadHandler : public virtual CefBaseRefCounted {
 public:
  // Concerns the browser as a whole, while the three methods below are called for a frame. Those
  // also run for subframes, so code meant for the page itself must test frame->IsMain().
  virtual void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool is_loading, bool can_go_back,
                                    bool can_go_forward) {
    (void)browser, (void)is_loading, (void)can_go_back, (void)can_go_forward;
  }
  virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) { (void)browser, (void)frame; }
  // An HTTP error still ends here, because the server did answer: a missing page arrives with
  // status 404. OnLoadError is for loads that failed without a usable answer.
  virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int http_status_code) {
    (void)browser, (void)frame, (void)http_status_code;
  }
  virtual void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t error_code,
                           const CefString& error_text, const CefString& failed_url) {
    (void)browser, (void)frame, (void)error_code, (void)error_text, (void)failed_url;
  }
};

class CefRequest : public CefBaseRefCounted {
 public:
  // The strings are taken by value and moved into place. There are no setters, so a request stays
  // the same for all who share it.
  explicit CefRequest(std::string url, std::string method = "GET") : url_(std::move(url)), method_(std::move(method)) {}
  CefString GetURL() const { return url_; }
  CefString GetMethod() const { return method_; }

 private:
  std::string url_, method_;
  IMPLEMENT_REFCOUNTING(CefRequest);
};

// Bytes that answer a request in place of the network.
class CefResourceHandler : public virtual CefBaseRefCounted {
 public:
  virtual std::string GetMimeType() const = 0;
  // Returns a reference, so an implementation must keep the bytes in a member that lives as long
  // as the handler; a local string would be gone before the caller reads it.
  virtual const std::string& GetData() const = 0;
  // An override is needed to answer with an error, for example 404 for a file that is not there.
  virtual int GetStatus() const { return 200; }
};

// A whole answer read from memory or from a file when it is made.
class CefStreamResourceHandler : public CefResourceHandler {
 public:
  // Both strings are moved into the object, so a caller that passes a large body with std::move
  // avoids copying it.
  CefStreamResourceHandler(std::string mime_type, std::string data)
      : mime_(std::move(mime_type)), data_(std::move(data)) {}
  std::string GetMimeType() const override { return mime_; }
  const std::string& GetData() const override { return data_; }

 private:
  std::string mime_, data_;
  IMPLEMENT_REFCOUNTING(CefStreamResourceHandler);
};

enum cef_termination_status_t { TS_ABNORMAL_TERMINATION, TS_PROCESS_WAS_KILLED, TS_PROCESS_CRASHED };

class CefRequestHandler : public virtual CefBaseRefCounted {
 public:
  // Null lets the request go its normal way. To answer from memory, an override returns a new
  // CefStreamResourceHandler with the type and the bytes; the returned CefRefPtr then owns it.
  virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                           CefRefPtr<CefRequest> request) {
    (void)browser, (void)frame, (void)request;
    return nullptr;
  }
  virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t status) {
    (void)browser, (void)status;
  }
};

struct CefPoint {
  int x = 0, y = 0;
};

// Command ids below 26500 are the library's own; editing commands 110-116.
enum cef_menu_id_t {
  MENU_ID_BACK = 100,
  MENU_ID_FORWARD = 101,
  MENU_ID_RELOAD = 102,
  MENU_ID_UNDO = 110,
  MENU_ID_REDO = 111,
  MENU_ID_CUT = 112,
  MENU_ID_COPY = 113,
  MENU_ID_PASTE = 114,
  MENU_ID_DELETE = 115,
  MENU_ID_SELECT_ALL = 116,
  MENU_ID_PRINT = 131,
  MENU_ID_VIEW_SOURCE = 132,
  // The program numbers its own commands from here, such as MENU_ID_USER_FIRST + 1 = 26501 for the
  // second. A smaller number could be taken for one of the library's commands.
  MENU_ID_USER_FIRST = 26500,
};

// A flat list in display order. Entries are addressed by position, not by command id, and ids are
// not checked for duplicates.
class CefMenuModel : public CefBaseRefCounted {
 public:
  struct Item {
    int command_id;  // -1 for a separator
    std::string label;
  };
  static CefRefPtr<CefMenuModel> Create() { return new CefMenuModel(); }
  size_t GetCount() const { return items_.size(); }
  // An index past the end gives -1, the same value that marks a separator.
  int GetCommandIdAt(size_t index) const { return index < items_.size() ? items_[index].command_id : -1; }
  CefString GetLabelAt(size_t index) const { return index < items_.size() ? items_[index].label : std::string(); }
  // Also true past the end: with 3 entries, IsSeparatorAt(3) is true. A loop must therefore stop
  // at GetCount() and not rely on this result.
  bool IsSeparatorAt(size_t index) const { return GetCommandIdAt(index) == -1; }
  bool AddItem(int command_id, const CefString& label) {
    items_.push_back({command_id, label.ToString()});
    return true;
  }
  bool AddSeparator() {
    items_.push_back({-1, ""});
    return true;
  }
  // Later entries move down by one: removing index 0 from ids 100, 101, -1 leaves 101 at index 0.
  // A loop that removes several entries should run from the end. An index out of range changes
  // nothing and returns false.
  bool RemoveAt(size_t index) {
    if (index >= items_.size()) return false;
    items_.erase(items_.begin() + static_cast<long>(index));
    return true;
  }
  bool Clear() {
    items_.clear();
    return true;
  }

 private:
  std::vector<Item> items_;
  IMPLEMENT_REFCOUNTING(CefMenuModel);
};

class CefContextMenuParams : public CefBaseRefCounted {
 public:
  CefContextMenuParams(int x, int y) : x_(x), y_(y) {}
  int GetXCoord() const { return x_; }
  int GetYCoord() const { return y_; }

 private:
  int x_, y_;
  IMPLEMENT_REFCOUNTING(CefContextMenuParams);
};

class CefContextMenuHandler : public virtual CefBaseRefCounted {
 public:
  // The handler edits `model` in place, since the reference is shared with the caller. Clear()
  // leaves nothing to show.
  virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) {
    (void)browser, (void)frame, (void)params, (void)model;
  }
  // Gets the id of the chosen entry. Return true for the program's own commands once they are
  // done, and false for the library's ids so that it carries them out.
  virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    CefRefPtr<CefContextMenuParams> params, int command_id, int event_flags) {
    (void)browser, (void)frame, (void)params, (void)command_id, (void)event_flags;
    return false;
  }
};

class CefDownloadItem : public CefBaseRefCounted {
 public:
  CefDownloadItem(uint32_t id, std::string url) : id_(id), url_(std::move(url)) {}
  uint32_t GetId() const { return id_; }
  CefString GetURL() const { return url_; }
  bool IsComplete() const { return complete_; }
  bool IsCanceled() const { return canceled_; }
  CefString GetFullPath() const { return path_; }
  // 64 bits wide, so that files above 2147483647 bytes are counted correctly.
  int64_t GetReceivedBytes() const { return received_; }
  // Stand-in bookkeeping.
  bool complete_ = false, canceled_ = false;
  // These public fields change while the download runs and have no lock, so they must not be read
  // on one thread while another writes them.
  std::string path_;
  int64_t received_ = 0;

 private:
  uint32_t id_;
  std::string url_;
  IMPLEMENT_REFCOUNTING(CefDownloadItem);
};

class CefBeforeDownloadCallback : public CefBaseRefCounted {
 public:
  // With `show_dialog` true the path is a proposal for the save dialog, which goes through
  // CefDialogHandler::OnFileDialog; with false it is the target itself.
  virtual void Continue(const CefString& download_path, bool show_dialog) = 0;
};

class CefDownloadItemCallback : public CefBaseRefCounted {
 public:
  virtual void Cancel() = 0;
};

class CefDownloadHandler : public virtual CefBaseRefCounted {
 public:
  // Pure, unlike OnDownloadUpdated, because a download handler has to decide where the file goes.
  // It does so by calling Continue on `callback`, here or later.
  virtual void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                const CefString& suggested_name, CefRefPtr<CefBeforeDownloadCallback> callback) = 0;
  // Can run many times for one download. IsComplete() or IsCanceled() on `item` tells that it has
  // ended; until then `callback` can stop it.
  virtual void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                 CefRefPtr<CefDownloadItemCallback> callback) {
    (void)browser, (void)item, (void)callback;
  }
};

typedef enum {
  JSDIALOGTYPE_ALERT = 0,
  JSDIALOGTYPE_CONFIRM,
  JSDIALOGTYPE_PROMPT,
} cef_jsdialog_type_t;

// The answer to a page's dialog; only the first call counts.
class CefJSDialogCallback : public virtual CefBaseRefCounted {
 public:
  // `success` is true for OK and false for Cancel. `user_input` matters just for a prompt; an
  // alert or confirm can pass empty text.
  virtual void Continue(bool success, const CefString& user_input) = 0;
};

// alert(), confirm(), prompt() and the leave-page question. Returning false leaves the
// dialog to the library, which dismisses it (alert closed, confirm and prompt cancelled,
// the page stays).
class CefJSDialogHandler : public virtual CefBaseRefCounted {
 public:
  // Returning true promises an answer through `callback`; the page's script waits for it, so each
  // path out of the program's dialog must call Continue. `default_prompt_text` is the initial text
  // of a prompt.
  virtual bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& origin_url, cef_jsdialog_type_t dialog_type,
                          const CefString& message_text, const CefString& default_prompt_text,
                          CefRefPtr<CefJSDialogCallback> callback, bool& suppress_message) {
    (void)browser, (void)origin_url, (void)dialog_type, (void)message_text, (void)default_prompt_text,
        (void)callback, (void)suppress_message;
    return false;
  }
  // Here Continue(true, ...) leaves or reloads the page and Continue(false, ...) stays on it.
  // `is_reload` tells which of the two is asked, so the question can be worded to match.
  virtual bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& message_text, bool is_reload,
                                    CefRefPtr<CefJSDialogCallback> callback) {
    (void)browser, (void)message_text, (void)is_reload, (void)callback;
    return false;
  }
};

class CefKeyboardHandler : public virtual CefBaseRefCounted {
 public:
  // true consumes the key.
  virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void* os_event,
                             bool* is_keyboard_shortcut) {
    (void)browser, (void)event, (void)os_event, (void)is_keyboard_shortcut;
    // By default the key is not consumed and goes on to the page.
    return false;
  }
};

class CefFocusHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnGotFocus(CefRefPtr<CefBrowser> browser) { (void)browser; }
};

// Stand-in: the page's picture, for a control that draws the browser itself.
class CefRenderHandler : public virtual CefBaseRefCounted {
 public:
  // One frame of the page: RGBA rows, width * 4 bytes each.
  virtual void OnPaint(CefRefPtr<CefBrowser> browser, const std::vector<uint8_t>& rgba, int width, int height) = 0;
};
