#include "platform/CCApplication.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/CCDirector.h"
#include "platform/CCGLView.h"
#include "platform/CCGLViewImpl.h"

namespace cocos2d {
namespace {
Application* g_application = nullptr;
bool g_waitingWithGlfw = false;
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

void Application::wakeUp() {
  if (g_waitingWithGlfw) glfwPostEmptyEvent();
}

void Application::setAnimationInterval(float interval) {
  Director::getInstance()->setAnimationInterval(interval);
}

std::string Application::getVersion() const { return _version; }

void Application::step() {
  Director* director = Director::getInstance();
  std::vector<Hook> hooks = _hooks;  // a hook may add or remove hooks
  for (auto& hook : hooks)
    if (hook.fn) hook.fn();
  if (GLView* view = director->getOpenGLView()) {
    view->pollEvents();
    if (view->windowShouldClose()) director->end();
  }
  director->mainLoop();
}

int Application::run() {
  Director* director = Director::getInstance();
  director->prepareRun();
  initGLContextAttrs();
  if (!applicationDidFinishLaunching()) return 1;
  using Clock = std::chrono::steady_clock;
  while (!director->isEnded()) {
    auto frameStart = Clock::now();
    step();
    if (director->isEnded()) break;
    auto interval = std::chrono::duration<double>(director->getAnimationInterval());
    auto deadline = frameStart + std::chrono::duration_cast<Clock::duration>(interval);
    // Wait out the rest of the frame. With GLFW the wait also delivers window
    // events as they come and can be cut short by wakeUp().
    g_waitingWithGlfw = director->getOpenGLView() != nullptr;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      double remaining = std::chrono::duration<double>(deadline - now).count();
      if (g_waitingWithGlfw) {
        glfwWaitEventsTimeout(remaining);
      } else {
        std::this_thread::sleep_for(deadline - now);
      }
    }
    g_waitingWithGlfw = false;
  }
  return 0;
}

}  // namespace cocos2d
