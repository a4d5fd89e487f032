// Back end whose pages are played by the program's tests: loads succeed at once (or fail
// as SetLoadFailure says), each load makes a fresh script context for the frame.
#include <map>
#include <mutex>
#include <vector>

#include "include/base/cef_logging.h"
#include "include/cef_in_process.h"
#include "src/runtime.h"

namespace cef_internal {
namespace {

// Guards g_failures, which SetLoadFailure and ClearLoadFailures change on the caller's thread
// while Load reads it in a task posted to ui.
std::mutex g_fail_mutex;
// Each entry is (URL prefix, (error code, error text)). The list is shared by all browsers and
// searched in insertion order, so when two prefixes match a URL, the one added first decides the
// error.
std::vector<std::pair<std::string, std::pair<int, std::string>>> g_failures;

}  // namespace

class InProcessDriver : public Driver {
 public:
  // Holds the core weakly, so the driver does not keep it alive; each use locks core_ first and
  // does nothing once the core is gone.
  explicit InProcessDriver(std::weak_ptr<BrowserCore> core) : core_(std::move(core)) {}

  void Navigate(int64_t frame_id, const std::string& url) override { Load(frame_id, url, nullptr); }
  void LoadHtml(int64_t frame_id, const std::string& html, const std::string& url) override {
    Load(frame_id, url, std::make_shared<std::string>(html));
  }
  // The flag is ignored. The main frame's current URL is loaded again without any HTML text, so a
  // page first shown through LoadHtml is now subject to the failure list and AskResource.
  void Reload(bool) override {
    auto core = core_.lock();
    if (!core) return;
    CefRefPtr<CefFrame> main = core->MainFrame();
    if (main) Navigate(main->GetIdentifier(), main->GetURL());
  }
  void ExecuteJavaScript(int64_t, const std::string&) override {}
  void SetZoomFactor(double factor) override {
    std::lock_guard<std::mutex> lock(mutex);
    zoom = factor;
  }
  void Resize(int, int) override {}
  void StartDownload(const std::string& url) override { (void)url; }
  void Close() override {
    if (auto core = core_.lock()) core->OnDriverClosed();
  }

  // Guards the four fields below. They are public because the cef_in_process functions read and
  // write them directly.
  std::mutex mutex;
  std::map<int64_t, std::pair<std::string, std::string>> documents;  // frame -> (mime, text)
  double zoom = 1;
  // Counts successful main-frame loads; subframe loads and failed loads leave it unchanged.
  int loads = 0;
  std::string download_path;

 private:
  // Shared path of Navigate, LoadHtml and Reload. A null html means the content must be asked for
  // by URL; otherwise the given text is the document and the failure list is not consulted. The
  // work is posted, so the caller returns before the load has necessarily happened.
  void Load(int64_t frame_id, const std::string& url, std::shared_ptr<std::string> html) {
    std::weak_ptr<BrowserCore> weak = core_;
    Rt().ui->Post([this, weak, frame_id, url, html] {
      // The core may have closed, or the frame been removed, between posting and running, so both
      // are looked up again here.
      auto core = weak.lock();
      if (!core || core->closed()) return;
      CefRefPtr<CefFrame> frame = core->Frame(frame_id);
      if (!frame) return;
      core->NotifyLoadStart(frame_id);
      if (!html) {
        std::lock_guard<std::mutex> lock(g_fail_mutex);
        for (auto& f : g_failures) {
          // rfind with position 0 is a starts-with test: prefix "app:bad" matches "app:bad/page"
          // but not "x-app:bad". An empty prefix matches every URL.
          if (url.rfind(f.first, 0) == 0) {
            core->NotifyLoadError(frame_id, f.second.first, f.second.second, url);
            // A failed load stops here, so the stored document, load count, frame URL and script
            // context stay as they were, and NotifyLoadEnd is not called.
            return;
          }
        }
      }
      // Stays empty when no handler answers; the load still completes with status 200 and stores
      // empty MIME type and text.
      std::pair<std::string, std::string> doc;
      if (html) {
        doc = {"text/html", *html};
      } else if (CefRefPtr<CefResourceHandler> r = core->AskResource(frame_id, url)) {
        doc = {r->GetMimeType(), r->GetData()};
      }
      {
        // The lock ends with this block, before the context is created and NotifyLoadEnd runs, so
        // code reached from there can call Document or LoadCount, which take the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        documents[frame_id] = doc;
        if (frame->IsMain()) ++loads;
      }
      Rt().renderer->Invoke([&] {
        // The URL is set before the context is created, so anything run during creation already
        // sees the new address.
        frame->SetURL(url);
        core->CreateContext(frame_id);
      });
      core->NotifyLoadEnd(frame_id, 200);
    });
  }
  std::weak_ptr<BrowserCore> core_;
};

std::unique_ptr<Driver> MakeInProcessDriver(const std::shared_ptr<BrowserCore>& core, const std::string&) {
  return std::make_unique<InProcessDriver>(core);
}

namespace {
// Gives null for a null browser or one run by another kind of driver; the accessors below then
// return an empty or zero result.
InProcessDriver* DriverOf(CefRefPtr<CefBrowser> browser) {
  if (!browser) return nullptr;
  return dynamic_cast<InProcessDriver*>(browser->core()->driver());
}
}  // namespace

}  // namespace cef_internal

namespace cef_in_process {

using cef_internal::Rt;

// Returns true if the script was run inside the frame's entered context, whatever the script
// itself did. A null frame, a missing context or a failed Enter gives false.
bool RunScript(CefRefPtr<CefFrame> frame, const std::function<void(CefRefPtr<CefV8Context>)>& script) {
  bool ran = false;
  if (!frame) return false;
  Rt().renderer->Invoke([&] {
    CefRefPtr<CefV8Context> ctx = frame->GetV8Context();
    if (!ctx || !ctx->Enter()) return;
    script(ctx);
    ctx->Exit();
    ran = true;
  });
  return ran;
}

// Leaves found false if the script could not run or the global is not a function. The arguments
// come from a callback so that they are built inside the entered context, where V8 objects and
// arrays can be created.
CallResult CallGlobal(CefRefPtr<CefFrame> frame, const std::string& name,
                      const std::function<CefV8ValueList()>& make_args) {
  CallResult r;
  RunScript(frame, [&](CefRefPtr<CefV8Context> ctx) {
    CefRefPtr<CefV8Value> fn = ctx->GetGlobal()->GetValue(name);
    if (!fn->IsFunction()) return;
    r.found = true;
    CefV8ValueList args = make_args ? make_args() : CefV8ValueList();
    r.value = fn->ExecuteFunction(nullptr, args);
    if (fn->HasException()) r.exception = fn->GetException().ToString();
  });
  return r;
}

CefRefPtr<CefFrame> AddFrame(CefRefPtr<CefFrame> parent, const std::string& url) {
  if (!parent) return nullptr;
  CefRefPtr<CefBrowser> b = parent->GetBrowser();
  if (!b) return nullptr;
  CefRefPtr<CefFrame> f = b->core()->AddFrame(cef_internal::NewFrameId(), parent->GetIdentifier(), url);
  // The load is only posted, so Flush follows to let it run before the new frame is returned.
  f->LoadURL(url);
  Flush();
  return f;
}

void RemoveFrame(CefRefPtr<CefFrame> frame) {
  CefRefPtr<CefBrowser> b = frame ? frame->GetBrowser() : nullptr;
  if (!b) return;
  auto core = b->core();
  Rt().ui->Invoke([&] { core->RemoveFrame(frame->GetIdentifier()); });
}

void Console(CefRefPtr<CefBrowser> browser, cef_log_severity_t level, const std::string& text,
             const std::string& source, int line) {
  if (browser) browser->core()->NotifyConsole(level, text, source, line);
}

void OpenPopup(CefRefPtr<CefFrame> frame, const std::string& url) {
  CefRefPtr<CefBrowser> b = frame ? frame->GetBrowser() : nullptr;
  if (b) b->core()->NotifyPopup(frame->GetIdentifier(), url);
}

// Offers the download to the client's handler without transferring any data. Only the path the
// handler passes to the continuation is recorded, so DownloadPath stays empty until that happens.
void Download(CefRefPtr<CefBrowser> browser, const std::string& url, const std::string& suggested_name) {
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(browser);
  if (!d) return;
  auto core = browser->core();
  Rt().ui->Post([core, d, url, suggested_name] {
    CefRefPtr<CefDownloadHandler> h = core->client() ? core->client()->GetDownloadHandler() : nullptr;
    if (!h) return;
    CefRefPtr<CefDownloadItem> item = new CefDownloadItem(1, url);
    h->OnBeforeDownload(core->browser(), item, suggested_name,
                        new cef_internal::DownloadContinue([d](const std::string& path) {
                          std::lock_guard<std::mutex> lock(d->mutex);
                          d->download_path = path;
                        }));
  });
}

// Appends without replacing, so repeating a prefix with a new code has no effect until
// ClearLoadFailures is called. The list is read when the load task runs, so a load still queued is
// affected too.
void SetLoadFailure(const std::string& prefix, int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(cef_internal::g_fail_mutex);
  cef_internal::g_failures.push_back({prefix, {code, text}});
}

void ClearLoadFailures() {
  std::lock_guard<std::mutex> lock(cef_internal::g_fail_mutex);
  cef_internal::g_failures.clear();
}

// An empty result can mean a null frame, a different driver, no completed load, or a document that
// really is empty.
std::string Document(CefRefPtr<CefFrame> frame) {
  CefRefPtr<CefBrowser> b = frame ? frame->GetBrowser() : nullptr;
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(b);
  if (!d) return "";
  std::lock_guard<std::mutex> lock(d->mutex);
  auto it = d->documents.find(frame->GetIdentifier());
  return it == d->documents.end() ? "" : it->second.second;
}

std::string DocumentMime(CefRefPtr<CefFrame> frame) {
  CefRefPtr<CefBrowser> b = frame ? frame->GetBrowser() : nullptr;
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(b);
  if (!d) return "";
  std::lock_guard<std::mutex> lock(d->mutex);
  auto it = d->documents.find(frame->GetIdentifier());
  return it == d->documents.end() ? "" : it->second.first;
}

// Returns 0 when there is no in-process driver, which differs from the initial zoom of 1.
double ZoomFactor(CefRefPtr<CefBrowser> browser) {
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(browser);
  if (!d) return 0;
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->zoom;
}

int LoadCount(CefRefPtr<CefBrowser> browser) {
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(browser);
  if (!d) return 0;
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->loads;
}

std::string DownloadPath(CefRefPtr<CefBrowser> browser) {
  cef_internal::InProcessDriver* d = cef_internal::DriverOf(browser);
  if (!d) return "";
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->download_path;
}

// Goes through both threads three times because work on one can queue work on the other: a ui task
// may hand something to the renderer that then posts back to ui. Null checks let it be called when
// either thread does not exist.
void Flush() {
  for (int i = 0; i < 3; ++i) {
    if (Rt().ui) Rt().ui->Invoke([] {});
    if (Rt().renderer) Rt().renderer->Invoke([] {});
  }
}

}  // namespace cef_in_process
