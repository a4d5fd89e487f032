/*
 * Serves as the single browser-side client for the CEF pages the program shows. A page request
 * arrives as a process message, passes the frame trust check and goes either to a FuncHandler,
 * with a MyCallback for the reply, or to the message router. Pictures, titles, dialogs and the
 * close notice go to per-browser sinks kept in maps under paint_mutex_; a sink is copied or moved
 * out under the lock and called after its release. The browser list has its own mutex.
 * OnAfterCreated builds the router with the first browser, and OnBeforeClose takes it down with
 * the last.
 */
#include "cef_handler.h"

#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge_origins.h"
#include "host_services.h"
#include "include/base/cef_logging.h"
#include "include/cef_parser.h"
#include "platform/CCFileUtils.h"
#include "tovel_binding.h"

namespace tovel_cef {

namespace {

// One message name for both directions: OnProcessMessageReceived matches requests by it, and the
// replies go back to the renderer under it.
const char kInvoke[] = "TLInvoke";
// Files the pseudo-host serves are read whole; larger ones are refused.
constexpr long kMaxResourceBytes = 64L << 20;

// Callers append names directly, so the folder has to end with '/'.
std::string ProgramFolder() { return cocos2d::FileUtils::getExecutableFolder(); }

// One pass over the input, so the '&' of an entity just written is not escaped again: <a&b> gives
// &lt;a&amp;b&gt;.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A regular file read whole, at most `limit` bytes; false otherwise.
bool ReadRegularFile(const std::string& path, long limit, std::string* out) {
  struct stat st;
  // Anything but a regular file is refused before it is opened: a directory has no content to read
  // and a pipe could block. A file of exactly `limit` bytes still passes.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // Inserting an empty file sets the stream's failbit, but str() is still "", so an empty file
  // counts as read.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// A variable that is set but empty counts as unset. "" means that no folder is known;
// OnBeforeDownload then proposes the bare file name.
std::string DocumentsFolder() {
  if (const char* d = getenv("XDG_DOCUMENTS_DIR"); d && *d) return d;
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/Documents";
  return "";
}

// Every byte but the unreserved ones as %XX: the text is one query value.
std::string QueryEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 0x7F held in a signed char would give a negative index
  // into kHex and an invalid argument to isalnum.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // High half first, then low: '/' is 0x2F, so 2 and 15 give "%2F". A UTF-8 letter of two
      // bytes becomes two such groups.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Answers without a reply object, in the layout MyCallback uses: entry 0 the request id, entry 1
// the code, entry 2 the value. Without a frame nothing is sent.
void SendOneOffReply(CefRefPtr<CefFrame> frame, int id, int code, const char* text) {
  CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(kInvoke);
  m->GetArgumentList()->SetInt(0, id);
  m->GetArgumentList()->SetInt(1, code);
  m->GetArgumentList()->SetString(2, text);
  if (frame) frame->SendProcessMessage(PID_RENDERER, m);
}

}  // namespace

// ---- reply object ----

MyCallback::MyCallback(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int id)
    : browser_(std::move(browser)), frame_(std::move(frame)), message_(CefProcessMessage::Create(kInvoke)) {
  // The id lets the renderer match the reply to its request. Code 0 is set in advance, so the
  // Success overloads fill in entry 2 alone and only Failure changes entry 1.
  message_->GetArgumentList()->SetInt(0, id);
  message_->GetArgumentList()->SetInt(1, 0);
}

// Called with mutex_ held, so no other thread changes message_ between filling it and handing it
// over.
void MyCallback::Send() {
  if (frame_) frame_->SendProcessMessage(PID_RENDERER, message_);
}

void MyCallback::Success(const CefString& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetString(2, value);
  Send();
}

void MyCallback::Failure(int code, const CefString& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetInt(1, code);
  message_->GetArgumentList()->SetString(2, message);
  Send();
}

// Takes no lock here, since the overload it calls does and std::mutex is not recursive. The
// explicit CefString picks that overload; a plain char pointer would call this method again. Null
// is sent as "".
void MyCallback::Success(const char* text) { Success(CefString(text ? text : "")); }

void MyCallback::Success(double value) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetDouble(2, value);
  Send();
}

void MyCallback::Success(int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetInt(2, value);
  Send();
}

// Stored as a boolean entry, so the receiver can tell true from the number 1.
void MyCallback::Success(bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetBool(2, value);
  Send();
}

// Entry 2 gets the null type, which the receiver can tell apart from an empty string.
void MyCallback::SuccessNull() {
  std::lock_guard<std::mutex> lock(mutex_);
  message_->GetArgumentList()->SetNull(2);
  Send();
}

// ---- client handler ----

class CefHandler::PaintForwarder : public CefRenderHandler {
 public:
  explicit PaintForwarder(CefHandler* owner) : owner_(owner) {}
  void OnPaint(CefRefPtr<CefBrowser> browser, const std::vector<uint8_t>& rgba, int width, int height) override {
    // The sink is copied under the lock and called outside it. Calling it inside would deadlock as
    // soon as the sink used SetPaintSink or another setter on the same mutex, and a slow paint
    // would hold up those setters.
    PaintSink sink;
    {
      std::lock_guard<std::mutex> lock(owner_->paint_mutex_);
      auto it = owner_->paint_sinks_.find(browser ? browser->GetIdentifier() : 0);
      if (it != owner_->paint_sinks_.end()) sink = it->second;
    }
    if (sink) sink(rgba, width, height);
  }

 private:
  // A plain pointer, because the handler already holds a reference to this object and a counted
  // one back would form a cycle.
  CefHandler* owner_;  // the handler is the process-wide singleton
  IMPLEMENT_REFCOUNTING(PaintForwarder);
};

CefRefPtr<CefHandler> CefHandler::GetInstance() {
  // Made once, even when two first calls meet; kept to the end of the process.
  static CefHandler* instance = [] {
    CefHandler* h = new CefHandler();
    // This extra reference is not given back, so the count cannot reach zero when the callers'
    // references go.
    h->AddRef();
    return h;
  }();
  return instance;
}

CefHandler::CefHandler() : default_handler_(new TovelHandler()) { paint_forwarder_ = new PaintForwarder(this); }

CefHandler::~CefHandler() = default;

CefRefPtr<CefRenderHandler> CefHandler::GetRenderHandler() { return paint_forwarder_; }

// An empty sink removes the entry, so a control that stops showing the browser passes nullptr. The
// other setters follow the same rule.
void CefHandler::SetPaintSink(int browser_id, PaintSink sink) {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (sink)
    paint_sinks_[browser_id] = std::move(sink);
  else
    paint_sinks_.erase(browser_id);
}

void CefHandler::SetDialogSink(int browser_id, DialogSink sink) {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (sink)
    dialog_sinks_[browser_id] = std::move(sink);
  else
    dialog_sinks_.erase(browser_id);
}

// Returns a copy, so the caller runs it without paint_mutex_. The result is empty when no control
// has registered for this browser.
CefHandler::DialogSink CefHandler::DialogSinkOf(CefRefPtr<CefBrowser> browser) {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  auto it = dialog_sinks_.find(browser ? browser->GetIdentifier() : 0);
  return it != dialog_sinks_.end() ? it->second : DialogSink();
}

bool CefHandler::OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                            cef_jsdialog_type_t dialog_type, const CefString& message_text,
                            const CefString& default_prompt_text, CefRefPtr<CefJSDialogCallback> callback, bool&) {
  // Without a sink the dialog is not taken over, and false leaves it to CEF. With one, true
  // promises an answer through d.answer, which may come after this method has returned.
  DialogSink sink = DialogSinkOf(browser);
  if (!sink) return false;
  PageDialog d;
  // Any type other than confirm and prompt is shown as an alert.
  d.kind = dialog_type == JSDIALOGTYPE_CONFIRM ? PageDialog::kConfirm
           : dialog_type == JSDIALOGTYPE_PROMPT ? PageDialog::kPrompt
                                                : PageDialog::kAlert;
  d.origin = origin_url.ToString();
  d.message = message_text.ToString();
  d.default_text = default_prompt_text.ToString();
  d.answer = callback;
  sink(std::move(d));
  return true;
}

bool CefHandler::OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& message_text, bool,
                                      CefRefPtr<CefJSDialogCallback> callback) {
  DialogSink sink = DialogSinkOf(browser);
  if (!sink) return false;
  PageDialog d;
  // Only kind, message and answer are filled in; origin and default_text stay empty for this kind.
  d.kind = PageDialog::kLeavePage;
  d.message = message_text.ToString();
  d.answer = callback;
  sink(std::move(d));
  return true;
}

namespace {

// The save dialog's answer as a file dialog's: a path typed without a folder stays in the
// proposed one; nothing typed cancels.
class SaveAnswer : public CefJSDialogCallback {
 public:
  SaveAnswer(CefRefPtr<CefFileDialogCallback> callback, std::string folder)
      : callback_(callback), folder_(std::move(folder)) {}
  void Continue(bool success, const CefString& user_input) override {
    std::string path = user_input.ToString();
    // A trailing '/' names a folder and no file, so it cancels like an empty answer. The file
    // callback has to be answered in this case too, or the download would stay pending.
    if (!success || path.empty() || path.back() == '/') {
      LOG(INFO) << "download not saved: the user cancelled it";
      callback_->Cancel();
      return;
    }
    // folder_ is empty or ends with '/'. With "/home/u/Documents/", the answer "a.pdf" becomes
    // "/home/u/Documents/a.pdf" and "sub/a.pdf" lands below the same folder, while "/tmp/a.pdf" is
    // kept as typed.
    if (path.front() != '/') path = folder_ + path;
    callback_->Continue({CefString(path)});
  }

 private:
  CefRefPtr<CefFileDialogCallback> callback_;
  std::string folder_;
  IMPLEMENT_REFCOUNTING(SaveAnswer);
};

}  // namespace

bool CefHandler::OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString&,
                              const CefString& default_file_path, const std::vector<CefString>&,
                              CefRefPtr<CefFileDialogCallback> callback) {
  // Open dialogs and the other modes are left to CEF; only the save dialog is turned into a page
  // dialog.
  if (mode != FILE_DIALOG_SAVE) return false;
  DialogSink sink = DialogSinkOf(browser);
  if (!sink) return false;
  PageDialog d;
  d.kind = PageDialog::kSaveFile;
  d.default_text = default_file_path.ToString();
  size_t slash = d.default_text.rfind('/');
  // Wraps the file callback so that the sink answers it like any page dialog. The proposed folder
  // is cut just after its last '/', so "/tmp/a.pdf" gives "/tmp/"; a proposal without a slash
  // gives no folder.
  d.answer = new SaveAnswer(callback, slash == std::string::npos ? std::string() : d.default_text.substr(0, slash + 1));
  sink(std::move(d));
  return true;
}

bool CefHandler::FrameTrusted(CefRefPtr<CefFrame> frame, const std::string& what) const {
  // The address is read for the log line only; the decision comes from IsBridgeFrame, which looks
  // at the frame and its ancestors.
  std::string url = frame ? frame->GetURL().ToString() : std::string();
  if (IsBridgeFrame(frame)) return true;
  LOG(WARNING) << "refused " << what << " from a page outside the trusted origins (or framed by one): " << url;
  return false;
}

bool CefHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                          CefProcessId source_process, CefRefPtr<CefProcessMessage> message) {
  // The return value says whether the message was consumed. A refused request also returns true:
  // it goes no further, and the page gets no reply.
  if (!message) return false;
  const std::string name = message->GetName().ToString();
  // Every request names its frame; only the program's trusted pages are served.
  if (!FrameTrusted(frame, name)) return true;
  if (name == kInvoke) {
    RouteInvoke(browser, frame, message);
    return true;
  }
  // The local reference keeps the router alive through the call, even if OnBeforeClose clears
  // router_ meanwhile.
  CefRefPtr<CefMessageRouterBrowserSide> router = router_;
  return router ? router->OnProcessMessageReceived(browser, frame, source_process, message) : false;
}

void CefHandler::RouteInvoke(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefProcessMessage> message) {
  // Entry 0 is the request id and entry 1 a list whose first item is the request name. The whole
  // list, name included, goes on to the handler.
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  int id = args->GetInt(0);
  CefRefPtr<CefListValue> request = args->GetList(1);
  if (!request || request->GetType(0) != VTYPE_STRING) {
    LOG(INFO) << "args error!!!";
    // Code -2 marks a malformed request and -1 one that no handler exists for.
    SendOneOffReply(frame, id, -2, "args error");
    return;
  }
  CefString name = request->GetString(0);
  auto named = named_handlers_.find(name);
  if (named != named_handlers_.end()) {
    // A handler that returns false passes the request on to the default handler, which gets a
    // reply object of its own.
    if (named->second->Handle(name, request, new MyCallback(browser, frame, id))) return;
  }
  if (default_handler_) {
    // The result is not looked at: the default handler is the last stop and answers through its
    // callback.
    default_handler_->Handle(name, request, new MyCallback(browser, frame, id));
    return;
  }
  SendOneOffReply(frame, id, -1, "no implement");
  LOG(INFO) << id << " TL_INVOKE " << name.ToString() << " no implement";
}

void CefHandler::SendEvent(const char* name, CefRefPtr<CefListValue> payload) {
  CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(name ? name : "");
  CefRefPtr<CefListValue> list = m->GetArgumentList();
  if (payload)
    for (size_t i = 0; i < payload->GetSize(); ++i) list->CopyEntry(i, *payload, i);
  // Goes over a copy of the list, so browsers_mutex_ is not held while sending. Only main frames
  // get the event; a page inside a subframe does not.
  for (CefRefPtr<CefBrowser>& b : GetBrowsers())
    if (CefRefPtr<CefFrame> main = b->GetMainFrame()) main->SendProcessMessage(PID_RENDERER, m);
}

// Returns a copy, which callers can walk while browsers open or close. Its references keep the
// browser objects valid meanwhile.
std::vector<CefRefPtr<CefBrowser>> CefHandler::GetBrowsers() {
  std::lock_guard<std::mutex> lock(browsers_mutex_);
  return browsers_;
}

// The browser that was created first among those still open, or null when there is none.
CefRefPtr<CefBrowser> CefHandler::GetBrowser() {
  std::lock_guard<std::mutex> lock(browsers_mutex_);
  return browsers_.empty() ? nullptr : browsers_.front();
}

void CefHandler::CloseAllBrowsers(bool force) {
  if (!CefCurrentlyOn(TID_UI)) {
    // The posted task holds its own reference to the handler and runs this method again on the UI
    // thread, where it takes the path below.
    CefRefPtr<CefHandler> self(this);
    CefPostTask(TID_UI, [self, force] { self->CloseAllBrowsers(force); });
    return;
  }
  // The copy matters here: closing leads to OnBeforeClose, which locks the same mutex and erases
  // from browsers_.
  for (CefRefPtr<CefBrowser>& b : GetBrowsers()) b->GetHost()->CloseBrowser(force);
}

void CefHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
  LOG(INFO) << "page title: " << title.ToString();
  TitleSink sink;
  {
    std::lock_guard<std::mutex> lock(paint_mutex_);
    auto it = title_sinks_.find(browser ? browser->GetIdentifier() : 0);
    if (it != title_sinks_.end()) sink = it->second;
  }
  if (sink) sink(title.ToString());
}

void CefHandler::SetTitleSink(int browser_id, TitleSink sink) {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (sink)
    title_sinks_[browser_id] = std::move(sink);
  else
    title_sinks_.erase(browser_id);
}

void CefHandler::SetCloseSink(int browser_id, CloseSink sink) {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (sink)
    close_sinks_[browser_id] = std::move(sink);
  else
    close_sinks_.erase(browser_id);
}

bool CefHandler::OnConsoleMessage(CefRefPtr<CefBrowser>, cef_log_severity_t, const CefString& message,
                                  const CefString& source, int line) {
  // The logging service is optional and empty messages are dropped. Returning false lets CEF do
  // its own console output as well.
  if (!message.empty() && Services().log_console) Services().log_console(source, line, message);
  return false;
}

bool CefHandler::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& target_url,
                               const CefString&) {
  LOG(INFO) << "skip create for popup window " << target_url.ToString();
  // True cancels the popup, so a page cannot open a window of its own; the address is only logged.
  return true;
}

void CefHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  // Created with the first browser, and again if one opens after OnBeforeClose has taken the
  // router down. The renderer side has to use the same router configuration, here the default one.
  if (!router_) {
    router_ = CefMessageRouterBrowserSide::Create(CefMessageRouterConfig());
    query_handlers_.insert(new binding_test::Handler());
    for (auto* h : query_handlers_) router_->AddHandler(h, false);
  }
  std::lock_guard<std::mutex> lock(browsers_mutex_);
  browsers_.push_back(browser);
}

bool CefHandler::DoClose(CefRefPtr<CefBrowser>) {
  std::lock_guard<std::mutex> lock(browsers_mutex_);
  // Only the close of the last remaining browser makes IsClosing() true. Returning false lets CEF
  // go on with the close.
  if (browsers_.size() == 1) closing_ = true;
  return false;
}

void CefHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  // The router comes first, so that it can cancel this browser's pending queries while their
  // handlers still exist.
  if (router_) router_->OnBeforeClose(browser);
  bool empty;
  {
    std::lock_guard<std::mutex> lock(browsers_mutex_);
    for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
      // Compared with IsSame, since two different references can stand for the same browser.
      if ((*it)->IsSame(browser)) {
        browsers_.erase(it);
        break;
      }
    }
    empty = browsers_.empty();
  }
  SetPaintSink(browser ? browser->GetIdentifier() : 0, nullptr);
  SetDialogSink(browser ? browser->GetIdentifier() : 0, nullptr);
  SetTitleSink(browser ? browser->GetIdentifier() : 0, nullptr);
  CloseSink closed;
  {
    std::lock_guard<std::mutex> lock(paint_mutex_);
    auto it = close_sinks_.find(browser ? browser->GetIdentifier() : 0);
    if (it != close_sinks_.end()) {
      // Taken out and erased under one lock, so the sink runs at most once. It is called after the
      // paint, dialog and title sinks are gone.
      closed = std::move(it->second);
      close_sinks_.erase(it);
    }
  }
  if (closed) closed();
  if (empty && router_) {
    for (auto* h : query_handlers_) {
      // The router does not own its handlers. Each is unregistered before its deletion, or the
      // router would be left with a dangling pointer.
      router_->RemoveHandler(h);
      delete h;
    }
    query_handlers_.clear();
    router_ = nullptr;
  }
}

double CefHandler::ZoomLevelForDpi(int dpi) {
  if (dpi <= 0) return 0;
  // Solves 1.2^L = dpi/96 for L: 96 gives 0, 120 gives ln 1.25 / ln 1.2, about 1.22, and 144 about
  // 2.22. A dpi of zero or below has no logarithm and gets level 0, the normal size.
  return std::log(dpi / 96.0) / std::log(1.2);
}

void CefHandler::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, int) {
  const HostServices& s = Services();
  if (!s.desktop_dpi || !s.app_config_int) return;
  int dpi = s.desktop_dpi();
  // Scaling is off unless CefScale is configured to something other than 0. It is set after a
  // load, so each finished load applies the level anew.
  if (dpi <= 0 || s.app_config_int("CefScale", 0) == 0) return;
  if (s.log_tagged) s.log_tagged("CefWnd", "OnLoadEnd DPI=" + std::to_string(dpi));
  // A level L shows pages at 1.2^L: the level that gives the factor dpi/96.
  browser->GetHost()->SetZoomLevel(ZoomLevelForDpi(dpi));
}

std::string CefHandler::ErrorPageUrl(const std::string& program_folder, const std::string& lang) {
  char name[128];
  snprintf(name, sizeof(name), "404/404_%s.html", lang.c_str());
  // The folder has to end with '/'. For "en" the first choice is 404/404_en.html, then the page
  // without a language.
  std::string candidate = program_folder + name;
  if (!file_exists_utf8(candidate.c_str())) candidate = program_folder + "404/404.html";
  if (!file_exists_utf8(candidate.c_str())) return "";
  return "file://" + candidate;
}

std::string CefHandler::InlineErrorPage(const std::string& url, const std::string& text, int code) {
  // Address and error text come from outside and are escaped, so markup in them shows as text.
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + HtmlEscape(url) + " with error " +
         HtmlEscape(text) + " (" + std::to_string(code) + ").</h2></body></html>";
}

void CefHandler::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, cef_errorcode_t error_code,
                             const CefString& error_text, const CefString& failed_url) {
  // An aborted load is no failure to report: a newer navigation or a download often causes it, and
  // an error page would replace what the user is looking at.
  if (error_code == ERR_ABORTED || !frame) return;
  std::string lang = Services().lang_id ? Services().lang_id() : std::string("en");
  std::string page = ErrorPageUrl(ProgramFolder(), lang);
  LOG(INFO) << "load of " << failed_url.ToString() << " failed: " << error_text.ToString() << " (" << error_code << ")";
  if (!page.empty())
    frame->LoadURL(page + "?url=" + QueryEncoded(failed_url.ToString()));  // its "Try again" loads it
  else
    frame->LoadString(InlineErrorPage(failed_url, error_text, error_code), failed_url);
}

bool ParseResourceUrl(const std::string& url, std::string& name, std::string& mime) {
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return false;
  std::string path = parts.path.ToString();
  // A path of just "/" names no file. For "/logo.png" the name becomes "logo.png" with image/png,
  // and "/about" becomes "about.html".
  if (path.size() <= 1) return false;
  name = path.substr(1);
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    mime = "text/html";
    name += ".html";
    return true;
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"}, {"png", "image/png"}, {"gif", "image/gif"}, {"jpg", "image/jpg"}, {"ico", "image/ico"}};
  std::string ext = name.substr(dot + 1);
  for (auto& t : kTypes) {
    // The match is exact and case-sensitive; "PNG" or any ending outside the table is refused.
    if (ext == t.first) {
      mime = t.second;
      return true;
    }
  }
  return false;
}

CefRefPtr<CefResourceHandler> CefHandler::GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                             CefRefPtr<CefRequest> request) {
  std::string url = request->GetURL().ToString();
  // Tests for the prefix at position 0. Null means that the handler does not serve the request and
  // CEF loads it the usual way.
  if (url.rfind(kInternalPrefix, 0) != 0) return nullptr;
  std::string name, mime;
  if (!ParseResourceUrl(url, name, mime)) return nullptr;
  // Answered from memory before the disk is looked at, so a file of that name is not served. The
  // path "/request" ends up here too.
  if (name == "request.html")
    return new CefStreamResourceHandler(
        "text/html", "<html><body bgcolor=\"white\"><pre>this is test html</pre></body></html>");
  std::string data;
  if (!ReadRegularFile(ProgramFolder() + name, kMaxResourceBytes, &data)) return nullptr;
  return new CefStreamResourceHandler(mime, std::move(data));
}

void CefHandler::OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, cef_termination_status_t) {
  LOG(WARNING) << "the page's renderer has ended";
  // Lets the router drop the pending queries of the page, which can no longer receive answers.
  if (router_) router_->OnRenderProcessTerminated(browser);
}

void CefHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                     CefRefPtr<CefMenuModel> model) {
  // Runs from the end, because RemoveAt shifts the later items down and a forward loop would skip
  // some. The test comes before the decrement takes effect in the body, so the unsigned index
  // stops at 0.
  for (size_t i = model->GetCount(); i-- > 0;) {
    int id = model->GetCommandIdAt(i);
    // Of CEF's own items only the editing commands from undo to select all remain; the program's
    // items are added after this loop.
    if (id < MENU_ID_UNDO || id > MENU_ID_SELECT_ALL) model->RemoveAt(i);
  }
  model->AddItem(kRefresh, "Refresh");
  if (Services().app_config_int && Services().app_config_int("DevTools", 0) != 0) {
    model->AddSeparator();
    model->AddItem(kShowDevTools, "&Show DevTools");
    model->AddItem(kCloseDevTools, "Close DevTools");
    model->AddSeparator();
    model->AddItem(kInspectElement, "Inspect Element");
  }
}

bool CefHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                                      CefRefPtr<CefContextMenuParams> params, int command_id, int) {
  switch (command_id) {
    case kShowDevTools:
      ShowDevTools(browser, CefPoint{0, 0});
      return true;
    case kCloseDevTools:
      CloseDevTools(browser);
      return true;
    case kInspectElement:
      ShowDevTools(browser, CefPoint{params->GetXCoord(), params->GetYCoord()});
      return true;
    case kRefresh:
      browser->Reload();
      return true;
    default:
      // False hands the remaining commands, such as copy and paste, back to CEF to carry out.
      return false;
  }
}

void CefHandler::ShowDevTools(CefRefPtr<CefBrowser> browser, const CefPoint& inspect) {
  CefWindowInfo info;
  info.window_name = "DevTools";
  // The same handler is the client of the DevTools browser; the two coordinates select the element
  // to inspect.
  browser->GetHost()->ShowDevTools(info, this, CefBrowserSettings(), inspect.x, inspect.y);
}

void CefHandler::CloseDevTools(CefRefPtr<CefBrowser> browser) { browser->GetHost()->CloseDevTools(); }

void CefHandler::OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& suggested_name,
                                  CefRefPtr<CefBeforeDownloadCallback> callback) {
  // Only the name's last part: a suggested name cannot point into another folder.
  std::string name = suggested_name.ToString();
  // Backslashes become slashes first, so both kinds of separator are cut below: "x\y/a.pdf" gives
  // "a.pdf". Without a slash, npos + 1 wraps to 0 and the whole name stays.
  for (char& c : name)
    if (c == '\\') c = '/';
  name = name.substr(name.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  std::string docs = DocumentsFolder();
  // True asks for the save dialog, so the path is only a proposal; OnFileDialog passes it on to
  // the browser's control.
  callback->Continue(docs.empty() ? name : docs + "/" + name, true);
}

void CefHandler::OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                                   CefRefPtr<CefDownloadItemCallback>) {
  // A popup without a document exists only for its download, so it is closed when that completes;
  // other browsers stay open.
  if (item->IsComplete() && browser->IsPopup() && !browser->HasDocument()) browser->GetHost()->CloseBrowser(true);
}

bool CefHandler::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void*, bool*) {
  // Acts on the key press alone, so the release does not reload a second time. True consumes the
  // key before the page sees it.
  if (event.type == KEYEVENT_RAWKEYDOWN && event.windows_key_code == 0x74) {
    browser->Reload();
    return true;
  }
  return false;
}

void CefHandler::OnGotFocus(CefRefPtr<CefBrowser> browser) { browser->GetHost()->SetFocus(true); }

CefRefPtr<CefBrowser> CreateBrowser(const CefString& url, const CefWindowInfo& info) {
  std::string u = url.ToString();
  if (u.empty()) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::GetGlobalCommandLine();
    if (line->HasSwitch("url")) u = line->GetSwitchValue("url").ToString();
  }
  // Null when neither the argument nor the switch gives an address, so callers have to check the
  // result.
  if (u.empty()) return nullptr;
  return CefBrowserHost::CreateBrowserSync(info, CefHandler::GetInstance(), u, CefBrowserSettings());
}

void SendEventString(const char* name, const char* text) {
  CefRefPtr<CefListValue> payload = CefListValue::Create();
  // Null text is sent as "", so receivers always find a string in entry 0.
  payload->SetString(0, text ? text : "");
  CefHandler::GetInstance()->SendEvent(name, payload);
}

// Tests existence only: a directory or an unreadable file also gives true, and a null path gives
// false.
bool file_exists_utf8(const char* path) { return path && access(path, F_OK) == 0; }

// Null for a null argument as well as for a failed open; the caller closes the file.
FILE* fopen_utf8(const char* path, const char* mode) { return path && mode ? fopen(path, mode) : nullptr; }

}  // namespace tovel_cef
