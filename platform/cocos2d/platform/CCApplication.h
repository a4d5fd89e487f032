// The application: one per process. run() starts the engine through the
// application's launch hook and then runs the frame loop at the director's
// animation interval until the director ends.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cocos2d {

class Application {
 public:
  Application();
  virtual ~Application();
  static Application* getInstance();

  virtual void initGLContextAttrs() {}
  virtual bool applicationDidFinishLaunching() = 0;
  virtual void applicationDidEnterBackground() = 0;
  virtual void applicationWillEnterForeground() = 0;
  virtual void applicationScreenSizeChanged(int newWidth, int newHeight);

  // Launches and runs the frame loop; returns when the director has ended.
  int run();
  // Exactly one frame: the frame hooks, window events, the director's main loop.
  void step();
  // Work done at the start of every frame on the main thread (pumping the
  // native window layer and the main thread's messages). Returns an id.
  int addFrameHook(std::function<void()> hook);
  void removeFrameHook(int id);
  // Called (from any thread) to wake the loop early, e.g. glfwPostEmptyEvent.
  void wakeUp();

  void setAnimationInterval(float interval);
  std::string getVersion() const;
  void setVersion(const std::string& version) { _version = version; }

 private:
  struct Hook {
    int id;
    std::function<void()> fn;
  };
  std::vector<Hook> _hooks;
  int _nextHookId = 1;
  std::string _version = "1.0.0.0";
};

}  // namespace cocos2d
