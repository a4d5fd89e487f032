/*
 * Keeps the state of one browser in BrowserCore and puts the public CefFrame, CefBrowser and
 * CefBrowserHost calls on top of it. Client handlers are reached through tasks on the UI thread,
 * script contexts are released on the renderer thread, and page actions go to the driver. mutex_
 * guards the shared tables and flags and is let go before a handler runs, since handlers may call
 * back in. Frames and the host refer to the core weakly. The browser object and the core hold each
 * other strongly, and OnDriverClosed breaks that cycle.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "include/base/cef_logging.h"
#include "include/cef_app.h"
#include "src/runtime.h"

namespace cef_internal {

BrowserCore::BrowserCore(int id, CefRefPtr<CefClient> client, CefWindowInfo window)
    : id_(id), client_(std::move(client)), window_(std::move(window)) {}

BrowserCore::~BrowserCore() = default;

// Empty before AttachBrowser and again once OnDriverClosed has finished, so callers have to expect
// null.
CefRefPtr<CefBrowser> BrowserCore::browser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return browser_;
}

// Separate from the constructor because weak_from_this works only once a shared_ptr owns the core.
void BrowserCore::AttachBrowser(CefRefPtr<CefBrowser> browser) {
  std::lock_guard<std::mutex> lock(mutex_);
  browser_ = std::move(browser);
  host_ = new CefBrowserHost(weak_from_this());
}

CefRefPtr<CefFrame> BrowserCore::MainFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(main_frame_id_);
  return it == frames_.end() ? nullptr : it->second;
}

CefRefPtr<CefFrame> BrowserCore::Frame(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(id);
  return it == frames_.end() ? nullptr : it->second;
}

std::vector<int64_t> BrowserCore::FrameIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  for (auto& f : frames_) ids.push_back(f.first);
  return ids;
}

// A known id keeps its CefFrame object and just gets the new URL, so references held by clients
// stay good; `parent_id` is ignored then. Parent id 0 marks the main frame.
CefRefPtr<CefFrame> BrowserCore::AddFrame(int64_t id, int64_t parent_id, const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(id);
  if (it != frames_.end()) {
    // Takes the frame's own mutex while mutex_ is held. CefFrame methods do not call the core with
    // their mutex held, and that must stay so or the two locks could deadlock.
    it->second->SetURL(url);
    return it->second;
  }
  CefRefPtr<CefFrame> frame = new CefFrame(weak_from_this(), id, parent_id, url);
  frames_[id] = frame;
  parents_[id] = parent_id;
  if (parent_id == 0) main_frame_id_ = id;
  return frame;
}

// Removes a frame with all its descendants. With 2 inside 1 and 3 inside 2, removing 1 grows
// `gone` from {1} to {1, 2} to {1, 2, 3}. An unknown id does nothing.
void BrowserCore::RemoveFrame(int64_t id) {
  std::vector<int64_t> gone{id};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!frames_.count(id)) return;
    // Children first found by walking the parent table until nothing is added.
    for (size_t i = 0; i < gone.size(); ++i)
      for (auto& p : parents_)
        if (p.second == gone[i]) gone.push_back(p.first);
  }
  auto self = shared_from_this();
  // mutex_ is free here because ReleaseContext takes it and it is not recursive. The backward walk
  // releases the contexts of inner frames before those of the frames around them.
  Rt().renderer->Invoke([&] {
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) ReleaseContext(*it);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  for (int64_t g : gone) {
    // Looked up again, since the table was unlocked in between and a frame may have gone
    // meanwhile.
    auto it = frames_.find(g);
    if (it != frames_.end()) it->second->Detach();
    frames_.erase(g);
    parents_.erase(g);
  }
}

// True as soon as a main frame has been added, even if nothing has loaded in it yet.
bool BrowserCore::HasDocument() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_ && main_frame_id_ != 0;
}

void BrowserCore::SetZoomLevel(double level) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    zoom_level_ = level;
  }
  // Each level is a step of 20 percent: level 0 gives factor 1, level 2 gives 1.44 and level -1
  // about 0.83.
  if (driver_) driver_->SetZoomFactor(std::pow(1.2, level));
}

double BrowserCore::zoom_level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoom_level_;
}

bool BrowserCore::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// Queues a task for the UI thread, even when called on it. The queued lambda owns the core, which
// is why the tasks below can capture a plain `this`. A task whose turn comes after the browser has
// closed is skipped.
void BrowserCore::OnUi(std::function<void()> task) {
  if (!Rt().ui) return;
  auto self = shared_from_this();
  Rt().ui->Post([self, task = std::move(task)] {
    if (self->closed()) return;
    task();
  });
}

// Asks the client, then closes the driver. close_requested_ makes further requests return early
// while one is under way.
void BrowserCore::RequestClose(bool force) {
  auto self = shared_from_this();
  auto run = [self, force] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->close_requested_ || self->closed_) return;
      self->close_requested_ = true;
    }
    CefRefPtr<CefBrowser> b = self->browser();
    if (CefRefPtr<CefLifeSpanHandler> life = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr) {
      // DoClose is called for a forced close too, but its objection counts only when `force` is
      // false. Clearing the flag then lets a later request ask again.
      if (life->DoClose(b) && !force) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->close_requested_ = false;
        return;
      }
    }
    // A core without a driver has no page to shut down, so the teardown starts directly.
    if (self->driver_)
      self->driver_->Close();
    else
      self->OnDriverClosed();
  };
  if (Rt().ui->IsCurrent())
    run();
  else if (!Rt().ui->Post(run))
    OnDriverClosed();
}

// Final teardown: contexts are released first, then the client gets OnBeforeClose, then the core
// lets go of its frames and browser. A second call finds closed_ set and returns.
void BrowserCore::OnDriverClosed() {
  auto self = shared_from_this();
  auto finish = [self] {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->closed_) return;
    }
    CefRefPtr<CefBrowser> b = self->browser();
    if (Rt().renderer)
      Rt().renderer->Invoke([&] {
        // The ids are copied because ReleaseContext erases from contexts_ and locks mutex_ itself.
        std::vector<int64_t> ids;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          for (auto& c : self->contexts_) ids.push_back(c.first);
        }
        for (int64_t id : ids) self->ReleaseContext(id);
        if (Rt().render_handler && b) Rt().render_handler->OnBrowserDestroyed(b);
      });
    // closed_ is still false and the frames are still attached, so the client can use the browser
    // during OnBeforeClose.
    if (CefRefPtr<CefLifeSpanHandler> life = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr)
      life->OnBeforeClose(b);
    // These locals take over the references so that whatever they free is destroyed after the lock
    // is released. Giving up browser_ ends the cycle between core and browser.
    std::map<int64_t, CefRefPtr<CefFrame>> frames;
    CefRefPtr<CefBrowser> dropped;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->closed_ = true;
      frames.swap(self->frames_);
      dropped = std::move(self->browser_);
    }
    for (auto& f : frames) f.second->Detach();
    ForgetBrowser(self->id_);
  };
  // Runs in place when there is no UI thread, when already on it, or when it refuses the task, so
  // the teardown is not lost.
  if (!Rt().ui || Rt().ui->IsCurrent() || !Rt().ui->Post(finish)) finish();
}

// The frame is looked up when the task runs, not when it is queued, so an event for a frame
// removed in the meantime is dropped. The two load notices below work alike.
void BrowserCore::NotifyLoadStart(int64_t frame_id) {
  OnUi([this, frame_id] {
    CefRefPtr<CefFrame> f = Frame(frame_id);
    CefRefPtr<CefLoadHandler> h = client_ ? client_->GetLoadHandler() : nullptr;
    if (f && h) h->OnLoadStart(browser(), f);
  });
}

void BrowserCore::NotifyLoadEnd(int64_t frame_id, int status) {
  OnUi([this, frame_id, status] {
    CefRefPtr<CefFrame> f = Frame(frame_id);
    CefRefPtr<CefLoadHandler> h = client_ ? client_->GetLoadHandler() : nullptr;
    if (f && h) h->OnLoadEnd(browser(), f, status);
  });
}

void BrowserCore::NotifyLoadError(int64_t frame_id, int code, const std::string& text, const std::string& url) {
  OnUi([this, frame_id, code, text, url] {
    CefRefPtr<CefFrame> f = Frame(frame_id);
    CefRefPtr<CefLoadHandler> h = client_ ? client_->GetLoadHandler() : nullptr;
    if (f && h) h->OnLoadError(browser(), f, static_cast<cef_errorcode_t>(code), text, url);
  });
}

void BrowserCore::NotifyTitle(const std::string& title) {
  OnUi([this, title] {
    if (CefRefPtr<CefDisplayHandler> h = client_ ? client_->GetDisplayHandler() : nullptr)
      h->OnTitleChange(browser(), title);
  });
}

void BrowserCore::NotifyConsole(cef_log_severity_t level, const std::string& text, const std::string& source,
                                int line) {
  OnUi([this, level, text, source, line] {
    if (CefRefPtr<CefDisplayHandler> h = client_ ? client_->GetDisplayHandler() : nullptr)
      h->OnConsoleMessage(browser(), level, text, source, line);
  });
}

void BrowserCore::NotifyPopup(int64_t frame_id, const std::string& url) {
  OnUi([this, frame_id, url] {
    CefRefPtr<CefLifeSpanHandler> h = client_ ? client_->GetLifeSpanHandler() : nullptr;
    // Without a life-span handler nothing cancels the pop-up, so it is logged. Frame() may give
    // null here if the opener has gone.
    bool cancel = h && h->OnBeforePopup(browser(), Frame(frame_id), url, "");
    // Pop-up browsers are not made here: an allowed pop-up is only logged.
    if (!cancel) LOG(WARNING) << "pop-up windows are not supported: " << url;
  });
}

// Offers a key to the client and passes the verdict to `done` on the UI thread. When a press is
// consumed, its character and release are swallowed as well, without asking the handler. Example:
// a consumed press of key 87 sets taken_key_ to 87, the following KEYEVENT_CHAR counts as
// consumed, and the release of 87 does too and resets it to 0.
void BrowserCore::NotifyKey(const CefKeyEvent& event, std::function<void(bool)> done) {
  OnUi([this, event, done] {
    const bool press = event.type == KEYEVENT_RAWKEYDOWN || event.type == KEYEVENT_KEYDOWN;
    bool consumed = false;
    if (press) {
      // A new press forgets the previous taken key, so a release that never arrived cannot swallow
      // later characters.
      taken_key_ = 0;
    } else if (taken_key_ && (event.type == KEYEVENT_CHAR || event.windows_key_code == taken_key_)) {
      consumed = true;
      if (event.type == KEYEVENT_KEYUP) taken_key_ = 0;
    }
    if (!consumed) {
      if (CefRefPtr<CefKeyboardHandler> h = client_ ? client_->GetKeyboardHandler() : nullptr) {
        bool shortcut = false;
        consumed = h->OnPreKeyEvent(browser(), event, nullptr, &shortcut);
      }
    }
    // 0 means that no key is taken, so a consumed press without a key code is stored as -1 and its
    // characters are still swallowed.
    if (press && consumed) taken_key_ = event.windows_key_code ? event.windows_key_code : -1;
    if (done) done(consumed);
  });
}

void BrowserCore::NotifyFocus() {
  OnUi([this] {
    if (CefRefPtr<CefFocusHandler> h = client_ ? client_->GetFocusHandler() : nullptr) h->OnGotFocus(browser());
  });
}

namespace {

// A save dialog's answer to the download it was shown for.
class SaveDialogAnswer : public CefFileDialogCallback {
 public:
  // `done` receives the first chosen path, or an empty string when the dialog is cancelled or
  // returns no path.
  explicit SaveDialogAnswer(std::function<void(const std::string&)> done) : done_(std::move(done)) {}
  void Continue(const std::vector<CefString>& paths) override { done_(paths.empty() ? "" : paths[0].ToString()); }
  void Cancel() override { done_(""); }

 private:
  std::function<void(const std::string&)> done_;
  IMPLEMENT_REFCOUNTING(SaveDialogAnswer);
};

}  // namespace

// Puts the number before the last extension: "/a/b.tar.gz" with 2 becomes "/a/b.tar (2).gz". A dot
// in a directory name does not count, so "/a.d/file" with 1 becomes "/a.d/file (1)".
std::string NumberedName(const std::string& path, int n) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= base) dot = path.size();  // ".profile" has no extension
  return path.substr(0, dot) + " (" + std::to_string(n) + ")" + path.substr(dot);
}

// Tries the path itself, then the numbers 1 to 999. Only ENOENT counts as free; another error,
// such as a directory that may not be searched, does not. When no candidate is free the original
// path comes back unchanged.
std::string FreeDownloadPath(const std::string& path) {
  struct stat st;
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n ? NumberedName(path, n) : path;
    // A dangling link is a name taken as well.
    if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return path;
}

// Answers a download with a path, through a save dialog if one is wanted and the client takes it.
// The free name is only the dialog's suggestion; without a dialog the given path is used as it is.
void DownloadContinue::Continue(const CefString& path, bool show_dialog) {
  // The shared copy goes into the dialog's answer, which may come after this object is gone.
  std::shared_ptr<Once> done = done_;
  CefRefPtr<CefClient> client = browser_ ? browser_->GetHost()->GetClient() : nullptr;
  CefRefPtr<CefDialogHandler> dialogs = show_dialog && client ? client->GetDialogHandler() : nullptr;
  // When OnFileDialog returns false no dialog was taken on, and the code falls through to answer
  // with the given path.
  if (dialogs &&
      dialogs->OnFileDialog(browser_, FILE_DIALOG_SAVE, "", FreeDownloadPath(path.ToString()), {},
                            new SaveDialogAnswer([done](const std::string& chosen) { (*done)(chosen); })))
    return;
  (*done)(path.ToString());
}

// Returns false and notifies nobody when the state is unchanged. Only a gain of focus reaches the
// client; a loss is just recorded.
bool BrowserCore::SetFocused(bool focused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (focused_ == focused) return false;
    focused_ = focused;
  }
  if (focused) NotifyFocus();
  return true;
}

void BrowserCore::PutClipboard(const std::string& text) {
  OnUi([this, text] {
    if (driver_ && !driver_->PutClipboard(text)) LOG(WARNING) << "the page's clipboard was not filled for a paste";
  });
}

// `done` gets false and an empty text when there is no driver.
void BrowserCore::TakeClipboard(std::function<void(bool, const std::string&)> done) {
  OnUi([this, done] {
    std::string text;
    bool ok = driver_ && driver_->TakeClipboard(&text);
    if (done) done(ok, text);
  });
}

void BrowserCore::NotifyPaint(std::vector<uint8_t> rgba, int width, int height) {
  // std::function needs a copyable callable, and copying the lambda would copy the pixels with it;
  // the shared pointer makes such copies cheap.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(rgba));
  OnUi([this, shared, width, height] {
    if (CefRefPtr<CefRenderHandler> h = client_ ? client_->GetRenderHandler() : nullptr)
      h->OnPaint(browser(), *shared, width, height);
  });
}

void BrowserCore::NotifyRendererGone() {
  OnUi([this] {
    if (CefRefPtr<CefRequestHandler> h = client_ ? client_->GetRequestHandler() : nullptr)
      h->OnRenderProcessTerminated(browser(), TS_PROCESS_CRASHED);
  });
}

// Unlike the notices above, this waits for the UI thread, because the caller needs the handler as
// its result. Null means that the client does not serve this URL itself.
CefRefPtr<CefResourceHandler> BrowserCore::AskResource(int64_t frame_id, const std::string& url) {
  CefRefPtr<CefResourceHandler> out;
  Rt().ui->Invoke([&] {
    if (CefRefPtr<CefRequestHandler> h = client_ ? client_->GetRequestHandler() : nullptr)
      out = h->GetResourceHandler(browser(), Frame(frame_id), new CefRequest(url));
  });
  return out;
}

CefRefPtr<CefV8Context> BrowserCore::CreateContext(int64_t frame_id) {
  // The old context goes first, so the render handler sees its release before the new one is
  // created and a frame has one context at most.
  ReleaseContext(frame_id);
  CefRefPtr<CefFrame> frame = Frame(frame_id);
  CefRefPtr<CefBrowser> b = browser();
  if (!frame || !b) return nullptr;
  CefRefPtr<CefV8Context> ctx = new CefV8Context(b, frame);
  {
    // Stored before OnContextCreated runs, so that GetV8Context on the frame already finds it
    // inside that handler.
    std::lock_guard<std::mutex> lock(mutex_);
    contexts_[frame_id] = ctx;
  }
  if (Rt().render_handler) Rt().render_handler->OnContextCreated(b, frame, ctx);
  return ctx;
}

// Taking the entry out under the lock makes a second call for the same frame a no-op.
void BrowserCore::ReleaseContext(int64_t frame_id) {
  CefRefPtr<CefV8Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(frame_id);
    if (it == contexts_.end()) return;
    ctx = it->second;
    contexts_.erase(it);
  }
  if (Rt().render_handler) Rt().render_handler->OnContextReleased(ctx->GetBrowser(), ctx->GetFrame(), ctx);
  // Comes after the handler, which therefore still sees a valid context.
  ctx->Invalidate();
}

CefRefPtr<CefV8Context> BrowserCore::Context(int64_t frame_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(frame_id);
  return it == contexts_.end() ? nullptr : it->second;
}

CefRefPtr<CefV8Context> BrowserCore::ContextByBackendId(int64_t backend_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : contexts_)
    if (c.second->backend_id == backend_id) return c.second;
  return nullptr;
}

void BrowserCore::SendToBrowser(CefRefPtr<CefFrame> frame, CefRefPtr<CefProcessMessage> message) {
  if (!message) return;
  // Copied at the time of sending, so the sender can go on changing its message without affecting
  // the queued one.
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  OnUi([this, frame, copy] {
    if (client_) client_->OnProcessMessageReceived(browser(), frame, PID_RENDERER, copy);
  });
}

void BrowserCore::SendToRenderer(CefRefPtr<CefFrame> frame, CefRefPtr<CefProcessMessage> message) {
  if (!message || !Rt().renderer) return;
  // Senders on other threads can outrun the page: past the bound a message is dropped, so
  // that the queue (and the close that waits behind it) stays short.
  if (to_renderer_.fetch_add(1) >= kMaxQueuedForRenderer) {
    to_renderer_.fetch_sub(1);
    int dropped = dropped_for_renderer_.fetch_add(1);
    // Only the first drop of a run is logged; the total follows when the queue has drained.
    if (dropped == 0)
      LOG(WARNING) << "browser " << id_ << ": " << kMaxQueuedForRenderer
                   << " messages wait for its page; dropping messages until it catches up";
    return;
  }
  CefRefPtr<CefProcessMessage> copy = message->Copy();
  auto self = shared_from_this();
  bool posted = Rt().renderer->Post([self, frame, copy] {
    // Counted down before the closed check, so messages that are discarded for a closed browser
    // also free their place. fetch_sub returns the old value, hence the extra -1.
    int left = self->to_renderer_.fetch_sub(1) - 1;
    if (left == 0) {
      // Resetting to 0 lets the next overflow log its warning again.
      int dropped = self->dropped_for_renderer_.exchange(0);
      if (dropped > 0) LOG(WARNING) << "browser " << self->id_ << ": its page caught up; " << dropped << " messages were dropped";
    }
    CefRefPtr<CefBrowser> b = self->browser();
    if (!b || self->closed()) return;
    if (Rt().render_handler) Rt().render_handler->OnProcessMessageReceived(b, frame, PID_BROWSER, copy);
  });
  // A refused task will not run, so its place in the count is given back here.
  if (!posted) to_renderer_.fetch_sub(1);
}

}  // namespace cef_internal

using cef_internal::BrowserCore;
using cef_internal::Rt;

CefFrame::CefFrame(std::weak_ptr<BrowserCore> core, int64_t id, int64_t parent_id, std::string url)
    : core_(std::move(core)), id_(id), parent_id_(parent_id), url_(std::move(url)) {}

bool CefFrame::IsValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

// After this the load, script and message calls of the frame do nothing, even if a client still
// holds the object.
void CefFrame::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
}

// Null for the main frame, whose parent id is 0, and once the core is gone.
CefRefPtr<CefFrame> CefFrame::GetParent() const {
  auto core = core_.lock();
  return core && parent_id_ ? core->Frame(parent_id_) : nullptr;
}

CefString CefFrame::GetURL() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void CefFrame::SetURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
}

CefRefPtr<CefBrowser> CefFrame::GetBrowser() const {
  auto core = core_.lock();
  return core ? core->browser() : nullptr;
}

CefRefPtr<CefV8Context> CefFrame::GetV8Context() const {
  auto core = core_.lock();
  return core ? core->Context(id_) : nullptr;
}

// Does nothing without a driver or after Detach. url_ is not touched here; it changes through
// SetURL.
void CefFrame::LoadURL(const CefString& url) {
  auto core = core_.lock();
  if (core && core->driver() && IsValid()) core->driver()->Navigate(id_, url.ToString());
}

void CefFrame::LoadString(const CefString& html, const CefString& url) {
  auto core = core_.lock();
  if (core && core->driver() && IsValid()) core->driver()->LoadHtml(id_, html.ToString(), url.ToString());
}

// The script URL and start line are accepted but not used.
void CefFrame::ExecuteJavaScript(const CefString& code, const CefString&, int) {
  auto core = core_.lock();
  if (core && core->driver() && IsValid()) core->driver()->ExecuteJavaScript(id_, code.ToString());
}

void CefFrame::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
  auto core = core_.lock();
  if (!core || !IsValid()) return;
  // The queued task holds this reference, so the frame object lives until the message has been
  // delivered.
  CefRefPtr<CefFrame> self(this);
  if (target == PID_BROWSER)
    core->SendToBrowser(self, message);
  else
    core->SendToRenderer(self, message);
}

CefBrowser::CefBrowser(std::shared_ptr<BrowserCore> core) : core_(std::move(core)) {}

int CefBrowser::GetIdentifier() const { return core_->id(); }
bool CefBrowser::HasDocument() const { return core_->HasDocument(); }
bool CefBrowser::IsLoading() const { return false; }
CefRefPtr<CefBrowserHost> CefBrowser::GetHost() { return core_->host(); }
CefRefPtr<CefFrame> CefBrowser::GetMainFrame() const { return core_->MainFrame(); }
CefRefPtr<CefFrame> CefBrowser::GetFrame(int64_t identifier) const { return core_->Frame(identifier); }
std::vector<int64_t> CefBrowser::GetFrameIdentifiers() const { return core_->FrameIds(); }
void CefBrowser::Reload() {
  if (core_->driver()) core_->driver()->Reload(false);
}
void CefBrowser::ReloadIgnoreCache() {
  if (core_->driver()) core_->driver()->Reload(true);
}
void CefBrowser::StopLoad() {
  if (core_->driver()) core_->driver()->StopLoad();
}
void CefBrowser::GoBack() {}

// Builds the browser and starts its first load; null when the runtime is not initialized or no
// page can be made. Called off the UI thread, it may return before OnAfterCreated has run.
CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                                        const CefString& url, const CefBrowserSettings&) {
  cef_internal::Runtime& rt = Rt();
  int id;
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.initialized || !rt.make_driver) return nullptr;
    id = rt.next_browser_id++;
  }
  auto core = std::make_shared<BrowserCore>(id, client, window_info);
  CefRefPtr<CefBrowser> browser = new CefBrowser(core);
  core->AttachBrowser(browser);
  // Parent id 0 makes this the main frame, which has to exist before the Navigate call below asks
  // for its identifier.
  core->AddFrame(cef_internal::NewFrameId(), 0, url.ToString());
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.browsers[id] = core;
  }
  // The renderer side learns of the browser before a page is made for it.
  rt.renderer->Invoke([&] {
    if (rt.render_handler) rt.render_handler->OnBrowserCreated(browser);
  });
  auto after_created = [core] {
    CefRefPtr<CefLifeSpanHandler> life = core->client() ? core->client()->GetLifeSpanHandler() : nullptr;
    if (life) life->OnAfterCreated(core->browser());
  };
  if (rt.ui->IsCurrent())
    after_created();
  else
    rt.ui->Post(after_created);
  std::unique_ptr<cef_internal::Driver> driver = rt.make_driver(core, url.ToString());
  if (!driver) {
    LOG(ERROR) << "no page could be made for " << url.ToString();
    // The client may already have been told of this browser, so the full teardown runs and gives
    // it OnBeforeClose.
    core->OnDriverClosed();
    return nullptr;
  }
  core->SetDriver(std::move(driver));
  core->driver()->Navigate(core->MainFrame()->GetIdentifier(), url.ToString());
  return browser;
}

// The host does not keep the core alive, so this and the other host calls return an empty value or
// do nothing once it is gone.
CefRefPtr<CefBrowser> CefBrowserHost::GetBrowser() const {
  auto core = core_.lock();
  return core ? core->browser() : nullptr;
}

CefRefPtr<CefClient> CefBrowserHost::GetClient() const {
  auto core = core_.lock();
  return core ? core->client() : nullptr;
}

void CefBrowserHost::CloseBrowser(bool force_close) {
  if (auto core = core_.lock()) core->RequestClose(force_close);
}

void CefBrowserHost::SetFocus(bool focus) {
  // Only a change is passed on, so a client answering the gain with SetFocus(true) ends there.
  if (auto core = core_.lock()) core->SetFocused(focus);
}

CefWindowHandle CefBrowserHost::GetWindowHandle() const {
  auto core = core_.lock();
  return core ? core->window().parent_window : nullptr;
}

void CefBrowserHost::SetZoomLevel(double level) {
  if (auto core = core_.lock()) core->SetZoomLevel(level);
}

double CefBrowserHost::GetZoomLevel() const {
  auto core = core_.lock();
  return core ? core->zoom_level() : 0;
}

void CefBrowserHost::ShowDevTools(const CefWindowInfo&, CefRefPtr<CefClient>, const CefBrowserSettings&, int, int) {
  auto core = core_.lock();
  if (core && core->driver()) core->driver()->ShowDevTools(true);
}

void CefBrowserHost::CloseDevTools() {
  auto core = core_.lock();
  if (core && core->driver()) core->driver()->ShowDevTools(false);
}

bool CefBrowserHost::HasDevTools() const { return false; }

CefString CefBrowserHost::GetDevToolsUrl() const {
  auto core = core_.lock();
  return core && core->driver() ? core->driver()->DevToolsUrl() : std::string();
}

void CefBrowserHost::WasResized(int width, int height) {
  auto core = core_.lock();
  // A width or height of zero or less is ignored, and the page keeps its former size.
  if (core && core->driver() && width > 0 && height > 0) core->driver()->Resize(width, height);
}

void CefBrowserHost::SendMouseClickEvent(const CefMouseEvent& e, cef_mouse_button_type_t type, bool mouse_up,
                                         int click_count) {
  auto core = core_.lock();
  if (core && core->driver())
    core->driver()->Mouse(mouse_up ? "mouseReleased" : "mousePressed", e.x, e.y, type, click_count, e.modifiers);
}

void CefBrowserHost::SendMouseMoveEvent(const CefMouseEvent& e, bool) {
  auto core = core_.lock();
  // A move has no button and no clicks, hence -1 and 0.
  if (core && core->driver()) core->driver()->Mouse("mouseMoved", e.x, e.y, -1, 0, e.modifiers);
}

void CefBrowserHost::SendMouseWheelEvent(const CefMouseEvent& e, int dx, int dy) {
  auto core = core_.lock();
  if (core && core->driver()) core->driver()->Wheel(e.x, e.y, dx, dy);
}

void CefBrowserHost::SendKeyEvent(const CefKeyEvent& event) {
  auto core = core_.lock();
  if (!core) return;
  // The client sees the key first; what it does not consume reaches the page.
  std::weak_ptr<BrowserCore> weak = core;
  // NotifyKey only queues the question, so the page gets the key later, from the UI thread. If the
  // driver is gone by then, the key is dropped.
  core->NotifyKey(event, [weak, event](bool consumed) {
    auto c = weak.lock();
    if (!consumed && c && c->driver()) c->driver()->Key(event);
  });
}

void CefBrowserHost::SetClipboardText(const std::string& text) {
  if (auto core = core_.lock()) core->PutClipboard(text);
}

// With a live core the answer comes later on the UI thread; without one `done` is called at once
// on the caller's thread with false.
void CefBrowserHost::GetClipboardText(std::function<void(bool, const std::string&)> done) {
  auto core = core_.lock();
  if (core) {
    core->TakeClipboard(std::move(done));
  } else if (done) {
    done(false, std::string());
  }
}

void CefBrowserHost::StartDownload(const CefString& url) {
  auto core = core_.lock();
  if (core && core->driver()) core->driver()->StartDownload(url.ToString());
}
