#include "platform/CCApplication.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/CCDirector.h"
#include "platform/CCGLView.h"
#include "platform/CCGLViewImpl.h"

namespace cocos2d {
namespace {
Application* g_application = nullptr;
// Set while run() may sleep in GLFW: a wake-up then posts an empty event.
std::atomic<bool> g_loopUsesGlfw{false};
std::mutex g_wakeMutex;
std::condition_variable g_wakeCond;
bool g_workPosted = false;   // under g_wakeMutex: posted work waits for the hooks
bool g_interrupted = false;  // under g_wakeMutex: what the loop waits for may have changed

bool Take(bool* flag) {
  std::lock_guard<std::mutex> lock(g_wakeMutex);
  bool was = *flag;
  *flag = false;
  return was;
}

void Interrupt(bool workPosted) {
  {
    std::lock_guard<std::mutex> lock(g_wakeMutex);
    g_interrupted = true;
    if (workPosted) g_workPosted = true;
  }
  g_wakeCond.notify_all();
  if (g_loopUsesGlfw) glfwPostEmptyEvent();
}
}  // namespace

Application::Application() { g_application = this; }

Application::~Application() {
  if (g_application == this) g_application = nullptr;
}

Application* Application::getInstance() { return g_application; }

void Application::applicationScreenSizeChanged(int, int) {}

int Application::addFrameHook(std::function<void()> hook) {
  int id = _nextHookId++;
  _hooks.push_back({id, std::move(hook)});
  return id;
}

void Application::removeFrameHook(int id) {
  _hooks.erase(std::remove_if(_hooks.begin(), _hooks.end(), [id](const Hook& h) { return h.id == id; }),
               _hooks.end());
}

int Application::addWorkSource(std::function<double()> secondsUntilWork) {
  int id = _nextHookId++;
  _sources.push_back({id, std::move(secondsUntilWork)});
  return id;
}

void Application::removeWorkSource(int id) {
  _sources.erase(std::remove_if(_sources.begin(), _sources.end(), [id](const Source& s) { return s.id == id; }),
                 _sources.end());
}

void Application::wakeUp() { Interrupt(true); }

void Application::interruptWait() { Interrupt(false); }

void Application::setAnimationInterval(float interval) {
  Director::getInstance()->setAnimationInterval(interval);
}

std::string Application::getVersion() const { return _version; }

void Application::runHooksAndEvents() {
  Director* director = Director::getInstance();
  std::vector<Hook> hooks = _hooks;  // a hook may add or remove hooks
  for (auto& hook : hooks)
    if (hook.fn) hook.fn();
  if (GLView* view = director->getOpenGLView()) {
    view->pollEvents();
    if (view->windowShouldClose()) director->end();
  }
}

void Application::step() {
  runHooksAndEvents();
  Director::getInstance()->mainLoop();
}

void Application::waitForWork(std::chrono::steady_clock::time_point nextFrame) {
  using Clock = std::chrono::steady_clock;
  Director* director = Director::getInstance();
  for (;;) {
    Take(&g_interrupted);
    if (Take(&g_workPosted) || director->isEnded()) return;
    auto now = Clock::now();
    double untilFrame = std::chrono::duration<double>(nextFrame - now).count();
    // The soonest time something is due; below 0: nothing is.
    double due = -1;
    auto consider = [&due](double seconds) {
      if (seconds < 0) return;
      if (due < 0 || seconds < due) due = seconds;
    };
    for (auto& source : _sources)
      if (source.fn) consider(source.fn());
    if (due == 0) return;  // a queue has work: its hook runs now, between frames
    if (director->wantsFrame()) {
      consider(std::max(untilFrame, 0.0));
    } else if (double scheduled = director->secondsUntilWork(); scheduled >= 0) {
      consider(std::max(scheduled, untilFrame));
    }
    if (due == 0) return;
    bool glfw = director->getOpenGLView() != nullptr;
    g_loopUsesGlfw = glfw;
    // A wake-up between the look above and here would be lost in the wait.
    if (Take(&g_interrupted)) continue;
    if (glfw) {
      // Window events are handled inside the wait as they come.
      if (due < 0)
        glfwWaitEvents();
      else
        glfwWaitEventsTimeout(due);
    } else {
      // Without a view of its own the loop cannot see the window layer's
      // events: it looks at least once per frame interval.
      double cap = director->getAnimationInterval();
      double wait = due < 0 ? cap : std::min(due, cap);
      std::unique_lock<std::mutex> lock(g_wakeMutex);
      g_wakeCond.wait_for(lock, std::chrono::duration<double>(wait), [] { return g_interrupted; });
      if (due < 0 || wait < due) return;
    }
    if (due >= 0 && Clock::now() >= now + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(due)))
      return;
  }
}

int Application::run() {
  Director* director = Director::getInstance();
  director->prepareRun();
  initGLContextAttrs();
  if (!applicationDidFinishLaunching()) return 1;
  director->setDrawOnlyWhenChanged(true);
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextFrame = Clock::now();
  while (!director->isEnded()) {
    runHooksAndEvents();
    auto now = Clock::now();
    if (now >= nextFrame) {
      director->mainLoop();
      if (director->isEnded()) break;
      // The next frame comes one interval after a drawn one; after a frame
      // that had nothing to draw, as soon as something changes.
      auto interval = std::chrono::duration<double>(director->getAnimationInterval());
      nextFrame = director->drewLastFrame() ? now + std::chrono::duration_cast<Clock::duration>(interval) : now;
    }
    waitForWork(nextFrame);
  }
  g_loopUsesGlfw = false;
  director->setDrawOnlyWhenChanged(false);
  return 0;
}

}  // namespace cocos2d
