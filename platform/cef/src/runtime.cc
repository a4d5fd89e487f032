/*
 * Runs the library's two task threads and the process-wide state around them. CefInitialize() sets
 * up logging, the command line, the threads and the chosen browser backend; CefShutdown() closes
 * the browsers and then takes backend and threads down in turn. CefPostTask() and its relatives
 * map a thread id to one of the TaskThreads, whose Run() loop takes tasks from a queue keyed by
 * due time. The browser table, the frame counter and the initialized flag in Runtime are used
 * under its mutex.
 */
#include "src/runtime.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include "include/base/cef_logging.h"

namespace cef_internal {

namespace {
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TaskThread::TaskThread(std::string name) : name_(std::move(name)) {}

TaskThread::~TaskThread() { Stop(); }

void TaskThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  // mutex_ is still held here and Run() begins by taking it, so id_ is set before the first task
  // can ask IsCurrent().
  thread_ = std::thread([this] { Run(); });
  id_ = thread_.get_id();
}

void TaskThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // Run() needs mutex_ to see the flag and leave, so the lock is given up before the join. From
    // here on Post() refuses new work.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  queue_.clear();
}

bool TaskThread::Post(std::function<void()> task, int64_t delay_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_) return false;
    // The key is the due time in milliseconds: a delay of 200 posted at 5000 gives 5200, and a
    // zero or negative delay is due at once.
    queue_.emplace(NowMs() + (delay_ms > 0 ? delay_ms : 0), std::move(task));
  }
  cv_.notify_all();
  return true;
}

bool TaskThread::IsCurrent() const { return std::this_thread::get_id() == id_; }

bool TaskThread::Invoke(const std::function<void()>& task) {
  // On the thread itself the task runs directly, because waiting there for its own queue would
  // hang.
  if (IsCurrent()) {
    task();
    return true;
  }
  // The caller blocks until the task has run, which is why task may be captured by reference. The
  // promise is shared so that it outlives set_value() even when the caller has already woken and
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  if (!Post([&task, done] {
        task();
        done->set_value();
      }))
    return false;
  f.wait();
  return true;
}

void TaskThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    int64_t now = NowMs();
    if (first->first > now) {
      // Delayed tasks still pending at stop are dropped.
      if (stopping_) {
        bool only_delayed = true;
        for (auto& e : queue_)
          if (e.first <= now) only_delayed = false;
        if (only_delayed) return;
      }
      // The wait ends early when Post() notifies, since the new task may be due sooner; the loop
      // then looks at the front of the queue again.
      cv_.wait_for(lock, std::chrono::milliseconds(first->first - now));
      continue;
    }
    std::function<void()> task = std::move(first->second);
    queue_.erase(first);
    // The task runs unlocked so that it can post to this thread; it has already left the queue,
    // which may change meanwhile. Its captures are also released before the lock is taken again,
    // as their destructors may post too.
    lock.unlock();
    task();
    task = nullptr;  // its captures go on this thread
    lock.lock();
  }
}

Runtime& Rt() {
  static Runtime* rt = new Runtime();  // lives to the end: late tasks may still look
  return *rt;
}

int64_t NewFrameId() {
  std::lock_guard<std::mutex> lock(Rt().mutex);
  return Rt().next_frame_id++;
}

// The shared_ptr is copied under the lock, so the browser stays alive for the caller even if
// ForgetBrowser() removes it meanwhile. An unknown id gives null.
std::shared_ptr<BrowserCore> FindBrowser(int id) {
  std::lock_guard<std::mutex> lock(Rt().mutex);
  auto it = Rt().browsers.find(id);
  return it == Rt().browsers.end() ? nullptr : it->second;
}

void ForgetBrowser(int id) {
  std::lock_guard<std::mutex> lock(Rt().mutex);
  Rt().browsers.erase(id);
}

}  // namespace cef_internal

using cef_internal::Rt;

namespace {
// TID_FILE shares the UI thread. The pointers are null until CefInitialize() has first created the
// threads, and an id not listed gives null too; the posting functions then return false.
cef_internal::TaskThread* ThreadOf(CefThreadId id) {
  switch (id) {
    case TID_UI:
    case TID_FILE:
      return Rt().ui.get();
    case TID_RENDERER:
      return Rt().renderer.get();
  }
  return nullptr;
}

CefRefPtr<CefCommandLine>& GlobalCommandLine() {
  static CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  return line;
}
}  // namespace

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
  if (!task) return false;
  return CefPostTask(thread, std::function<void()>([task] { task->Execute(); }));
}

bool CefPostTask(CefThreadId thread, std::function<void()> task) { return CefPostDelayedTask(thread, std::move(task), 0); }

bool CefPostDelayedTask(CefThreadId thread, std::function<void()> task, int64_t delay_ms) {
  cef_internal::TaskThread* t = ThreadOf(thread);
  return t && t->Post(std::move(task), delay_ms);
}

bool CefCurrentlyOn(CefThreadId thread) {
  cef_internal::TaskThread* t = ThreadOf(thread);
  return t && t->IsCurrent();
}

CefRefPtr<CefCommandLine> CefCommandLine::GetGlobalCommandLine() { return GlobalCommandLine(); }

void CefCommandLine::InitFromArgv(int argc, const char* const* argv) {
  switches_.clear();
  program_ = argc > 0 && argv[0] ? argv[0] : "";
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    // The first '=' divides, so "--a=b=c" is switch "a" with the value "b=c".
    size_t eq = a.find('=');
    if (eq == std::string::npos)
      AppendSwitch(a);
    else
      AppendSwitchWithValue(a.substr(0, eq), a.substr(eq + 1));
  }
}

bool CefCommandLine::HasSwitch(const CefString& name) const {
  for (auto& s : switches_)
    if (s.first == name.ToString()) return true;
  return false;
}

// The first of several equal switches wins. A switch without a value and a missing one both give
// an empty string, so HasSwitch() is needed to tell them apart.
CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
  for (auto& s : switches_)
    if (s.first == name.ToString()) return s.second;
  return CefString();
}

void CefCommandLine::AppendSwitch(const CefString& name) {
  switches_.emplace_back(name.ToString(), "");
  has_value_.push_back(false);
}

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
  switches_.emplace_back(name.ToString(), value.ToString());
  has_value_.push_back(true);
}

std::vector<std::string> CefCommandLine::GetSwitchArgs() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < switches_.size(); ++i)
    out.push_back("--" + switches_[i].first + (has_value_[i] ? "=" + switches_[i].second : std::string()));
  return out;
}

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> app, void*) {
  CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
  line->InitFromArgv(args.argc, args.argv);
  if (!line->HasSwitch("type")) return -1;
  // Chromium runs its sub-processes itself here; a program started as one only
  // lets the application see its switches and ends.
  if (app) app->OnBeforeCommandLineProcessing(line->GetSwitchValue("type"), line);
  return 0;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> app, void*) {
  cef_internal::Runtime& rt = Rt();
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (rt.initialized) return false;
  }
  std::string log_file = settings.log_file;
  if (log_file.empty()) {
    char exe[4096];
    // readlink() writes no terminating zero, so the returned length is used. A program at
    // /opt/app/view logs to /opt/app/debug.log. If the call fails, rfind() gives npos, npos + 1
    // wraps to 0, and the log becomes "debug.log" in the working directory.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    log_file = dir + "debug.log";
  }
  cef_logging::SetLogFile(log_file, settings.log_severity <= LOGSEVERITY_INFO ? cef_logging::LOG_INFO
                                                                              : settings.log_severity - 2);
  CefRefPtr<CefCommandLine> line = GlobalCommandLine();
  line->InitFromArgv(args.argc, args.argv);
  if (app) app->OnBeforeCommandLineProcessing("", line);

  rt.settings = settings;
  rt.app = app;
  rt.render_handler = app ? app->GetRenderProcessHandler() : nullptr;
  rt.ui = std::make_unique<cef_internal::TaskThread>("CefUI");
  rt.renderer = std::make_unique<cef_internal::TaskThread>("CefRenderer");
  rt.ui->Start();
  rt.renderer->Start();
  if (settings.backend == CefBackend::kChromium && settings.start_in_background) {
    // The start is queued on the UI thread and not waited for: if it fails, that is logged, but
    // CefInitialize() can still return true.
    rt.ui->Post([settings] {
      if (!cef_internal::StartChromium(settings))
        LOG(ERROR) << "Chromium could not be started (" << settings.browser_path << "): no page can be shown";
    });
    rt.make_driver = cef_internal::MakeChromiumDriver;
    rt.shutdown_backend = cef_internal::StopChromium;
  } else if (settings.backend == CefBackend::kChromium) {
    if (!cef_internal::StartChromium(settings)) {
      LOG(ERROR) << "Chromium could not be started (" << settings.browser_path << ")";
      // Stops the threads and lets go of the application again; initialized is still false, so a
      // later CefInitialize() is not turned away.
      rt.renderer->Stop();
      rt.ui->Stop();
      rt.app = nullptr;
      rt.render_handler = nullptr;
      return false;
    }
    rt.make_driver = cef_internal::MakeChromiumDriver;
    rt.shutdown_backend = cef_internal::StopChromium;
  } else {
    rt.make_driver = cef_internal::MakeInProcessDriver;
    rt.shutdown_backend = nullptr;
  }
  rt.renderer->Invoke([&] {
    if (rt.render_handler) rt.render_handler->OnWebKitInitialized();
  });
  std::lock_guard<std::mutex> lock(rt.mutex);
  rt.initialized = true;
  LOG(INFO) << "browser library started";
  return true;
}

bool CefIsInitialized() {
  std::lock_guard<std::mutex> lock(Rt().mutex);
  return Rt().initialized;
}

void CefShutdown() {
  cef_internal::Runtime& rt = Rt();
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (!rt.initialized) return;
    rt.initialized = false;
  }
  std::vector<std::shared_ptr<cef_internal::BrowserCore>> open;
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    // Copied so that RequestClose() is called without rt.mutex, which ForgetBrowser() needs to
    // take a browser off the table.
    for (auto& b : rt.browsers) open.push_back(b.second);
  }
  for (auto& b : open) b->RequestClose(true);
  // Closing goes through both threads; let it settle.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(rt.mutex);
      if (rt.browsers.empty()) break;
    }
    // 200 rounds of 10 ms make about two seconds; after that shutdown goes on even if browsers are
    // left.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  open.clear();
  rt.ui->Invoke([] {});  // a start still under way ends first
  if (rt.shutdown_backend) rt.shutdown_backend();
  // An empty Invoke() returns once the thread has got through the tasks due before it, so what the
  // closing backend left behind is worked off before the threads stop.
  rt.renderer->Invoke([] {});
  rt.ui->Invoke([] {});
  rt.renderer->Stop();
  rt.ui->Stop();
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.browsers.clear();
  }
  rt.render_handler = nullptr;
  rt.app = nullptr;
  rt.make_driver = nullptr;
  rt.shutdown_backend = nullptr;
  LOG(INFO) << "browser library stopped";
}

void CefEnableHighDPISupport() {}
