// Inside the stand-in: the UI and renderer threads, the application, the open browsers
// and the back end that runs their pages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/cef_app.h"
#include "include/cef_browser.h"
#include "include/cef_client.h"

namespace cef_internal {

// One thread with a queue of tasks (and delayed tasks).
class TaskThread {
 public:
  explicit TaskThread(std::string name);
  ~TaskThread();
  void Start();
  void Stop();  // runs what is queued, then ends the thread
  bool Post(std::function<void()> task, int64_t delay_ms = 0);
  bool IsCurrent() const;
  // Runs `task` there and waits for it (runs it at once when called on that thread).
  bool Invoke(const std::function<void()>& task);

 private:
  void Run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<int64_t, std::function<void()>> queue_;  // due time (ms) -> task, FIFO per time
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

class BrowserCore;

// "name (n).ext" for the n-th other name of `path` (n > 0): where a download goes when a
// file of its name is there.
std::string NumberedName(const std::string& path, int n);
// The first of `path`, "name (1).ext", "name (2).ext", ... that names nothing yet: the
// name a download chosen as `path` would be saved as now.
std::string FreeDownloadPath(const std::string& path);

// The client's answer to a download: the path it chose, handed to `done` ("" drops the
// download). With the dialog asked for, the client's file dialog (when it shows one)
// decides the path, proposing the name the download would really take; only the first
// answer counts.
class DownloadContinue : public CefBeforeDownloadCallback {
 public:
  explicit DownloadContinue(std::function<void(const std::string&)> done, CefRefPtr<CefBrowser> browser = nullptr)
      : done_(std::make_shared<Once>(std::move(done))), browser_(browser) {}
  void Continue(const CefString& path, bool show_dialog) override;

 private:
  struct Once {
    explicit Once(std::function<void(const std::string&)> f) : done(std::move(f)) {}
    void operator()(const std::string& path) {
      if (!answered.exchange(true)) done(path);
    }
    std::function<void(const std::string&)> done;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<Once> done_;
  CefRefPtr<CefBrowser> browser_;
  IMPLEMENT_REFCOUNTING(DownloadContinue);
};

// What a back end does for one browser. Calls come from any thread; results come back
// through the BrowserCore's notifications.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Navigate(int64_t frame_id, const std::string& url) = 0;
  virtual void LoadHtml(int64_t frame_id, const std::string& html, const std::string& url) = 0;
  virtual void Reload(bool ignore_cache) = 0;
  virtual void StopLoad() {}
  virtual void ExecuteJavaScript(int64_t frame_id, const std::string& code) = 0;
  virtual void SetZoomFactor(double factor) = 0;
  virtual void Resize(int width, int height) = 0;
  virtual void Mouse(const char* type, int x, int y, int button, int click_count, uint32_t modifiers) {
    (void)type, (void)x, (void)y, (void)button, (void)click_count, (void)modifiers;
  }
  virtual void Wheel(int x, int y, int dx, int dy) { (void)x, (void)y, (void)dx, (void)dy; }
  virtual void Key(const CefKeyEvent& event) { (void)event; }
  virtual void StartDownload(const std::string& url) { (void)url; }
  virtual void ShowDevTools(bool show) { (void)show; }
  // The address of Chromium's DevTools page inspecting this page; "" when not served.
  virtual std::string DevToolsUrl() { return std::string(); }
  // The page's clipboard; both wait for the page (UI thread).
  virtual bool PutClipboard(const std::string& text) { (void)text; return false; }
  virtual bool TakeClipboard(std::string* text) { (void)text; return false; }
  // Ends the page; the core's OnDriverClosed follows.
  virtual void Close() = 0;
};

class BrowserCore : public std::enable_shared_from_this<BrowserCore> {
 public:
  BrowserCore(int id, CefRefPtr<CefClient> client, CefWindowInfo window);
  ~BrowserCore();

  int id() const { return id_; }
  CefRefPtr<CefClient> client() const { return client_; }
  CefRefPtr<CefBrowser> browser() const;
  CefRefPtr<CefBrowserHost> host() const { return host_; }
  Driver* driver() const { return driver_.get(); }
  void SetDriver(std::unique_ptr<Driver> driver) { driver_ = std::move(driver); }
  void AttachBrowser(CefRefPtr<CefBrowser> browser);
  const CefWindowInfo& window() const { return window_; }

  // Frames.
  CefRefPtr<CefFrame> MainFrame() const;
  CefRefPtr<CefFrame> Frame(int64_t id) const;
  std::vector<int64_t> FrameIds() const;
  CefRefPtr<CefFrame> AddFrame(int64_t id, int64_t parent_id, const std::string& url);
  void RemoveFrame(int64_t id);  // with its children; their contexts are released
  bool HasDocument() const;

  // Zoom and closing.
  void SetZoomLevel(double level);
  double zoom_level() const;
  void RequestClose(bool force);
  bool closed() const;
  void OnDriverClosed();  // the page is gone: OnBeforeClose, then the browser is dropped

  // Notifications from the back end, handed to the client on the UI thread.
  void NotifyLoadStart(int64_t frame_id);
  void NotifyLoadEnd(int64_t frame_id, int status);
  void NotifyLoadError(int64_t frame_id, int code, const std::string& text, const std::string& url);
  void NotifyTitle(const std::string& title);
  void NotifyConsole(cef_log_severity_t level, const std::string& text, const std::string& source, int line);
  void NotifyPopup(int64_t frame_id, const std::string& url);
  void NotifyKey(const CefKeyEvent& event, std::function<void(bool consumed)> done);
  void NotifyFocus();
  // The window's focus; the client hears of a gain. False when nothing changed.
  bool SetFocused(bool focused);
  // Clipboard work queued behind the keys already sent.
  void PutClipboard(const std::string& text);
  void TakeClipboard(std::function<void(bool ok, const std::string& text)> done);
  void NotifyPaint(std::vector<uint8_t> rgba, int width, int height);
  void NotifyRendererGone();
  CefRefPtr<CefResourceHandler> AskResource(int64_t frame_id, const std::string& url);  // UI thread, waits

  // Renderer side, on the renderer thread.
  CefRefPtr<CefV8Context> CreateContext(int64_t frame_id);
  void ReleaseContext(int64_t frame_id);
  CefRefPtr<CefV8Context> Context(int64_t frame_id) const;
  CefRefPtr<CefV8Context> ContextByBackendId(int64_t backend_id) const;

  // Messages between the two sides (copied, delivered in order on the other thread).
  void SendToBrowser(CefRefPtr<CefFrame> frame, CefRefPtr<CefProcessMessage> message);
  void SendToRenderer(CefRefPtr<CefFrame> frame, CefRefPtr<CefProcessMessage> message);

 private:
  void OnUi(std::function<void()> task);
  int id_;
  CefRefPtr<CefClient> client_;
  CefWindowInfo window_;
  CefRefPtr<CefBrowserHost> host_;
  std::unique_ptr<Driver> driver_;
  mutable std::mutex mutex_;
  CefRefPtr<CefBrowser> browser_;  // held until the browser has closed
  std::map<int64_t, CefRefPtr<CefFrame>> frames_;
  std::map<int64_t, int64_t> parents_;
  int64_t main_frame_id_ = 0;
  // The key of a press the client took (0: none): its character and its release are not
  // the page's either, as in a browser (UI thread).
  int taken_key_ = 0;
  double zoom_level_ = 0;
  bool close_requested_ = false;
  bool closed_ = false;
  bool focused_ = false;
  std::map<int64_t, CefRefPtr<CefV8Context>> contexts_;  // renderer thread (guarded for readers)
  // Messages posted to the renderer thread and not yet delivered, and those refused meanwhile.
  static constexpr int kMaxQueuedForRenderer = 1000;
  std::atomic<int> to_renderer_{0};
  std::atomic<int> dropped_for_renderer_{0};
};

// Process-wide state.
struct Runtime {
  std::mutex mutex;
  bool initialized = false;
  CefSettings settings;
  CefRefPtr<CefApp> app;
  CefRefPtr<CefRenderProcessHandler> render_handler;
  std::unique_ptr<TaskThread> ui, renderer;
  std::map<int, std::shared_ptr<BrowserCore>> browsers;
  int next_browser_id = 1;
  int64_t next_frame_id = 1;
  // Makes the back end of a new browser (set by CefInitialize).
  std::function<std::unique_ptr<Driver>(const std::shared_ptr<BrowserCore>&, const std::string& url)> make_driver;
  std::function<void()> shutdown_backend;
};

Runtime& Rt();
int64_t NewFrameId();
std::shared_ptr<BrowserCore> FindBrowser(int id);
void ForgetBrowser(int id);

// Back ends.
std::unique_ptr<Driver> MakeInProcessDriver(const std::shared_ptr<BrowserCore>& core, const std::string& url);
bool StartChromium(const CefSettings& settings);
void StopChromium();
std::unique_ptr<Driver> MakeChromiumDriver(const std::shared_ptr<BrowserCore>& core, const std::string& url);

}  // namespace cef_internal
