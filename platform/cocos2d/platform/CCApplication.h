// The application: one per process. run() starts the engine through the
// application's launch hook and then runs the frame loop at the director's
// animation interval until the director ends.
#pragma once

#include <chrono>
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
  // The loop sleeps until something is due: a frame is drawn only when the
  // director has something new to show, at most one per animation interval;
  // work posted to the main thread runs as soon as it comes.
  int run();
  // Exactly one frame: the frame hooks, window events, the director's main loop.
  void step();
  // Work done at the start of every frame on the main thread (pumping the
  // native window layer and the main thread's messages). Returns an id.
  int addFrameHook(std::function<void()> hook);
  void removeFrameHook(int id);
  // Called (from any thread) when work was posted to the main thread: the
  // frame hooks run at once, without waiting for the next frame.
  static void wakeUp();
  // Any thread: wakes a sleeping loop to look again at what it waits for
  // (a redraw was requested).
  static void interruptWait();
  // A queue pumped by a frame hook tells the loop when it has work: seconds
  // until then, 0 for now, below 0 for none. The loop sleeps no longer.
  int addWorkSource(std::function<double()> secondsUntilWork);
  void removeWorkSource(int id);

  void setAnimationInterval(float interval);
  std::string getVersion() const;
  void setVersion(const std::string& version) { _version = version; }

 private:
  struct Hook {
    int id;
    std::function<void()> fn;
  };
  struct Source {
    int id;
    std::function<double()> fn;
  };
  void runHooksAndEvents();
  // Sleeps until posted work, a due source, or (when a frame is wanted) the
  // next frame time.
  void waitForWork(std::chrono::steady_clock::time_point nextFrame);

  std::vector<Hook> _hooks;
  std::vector<Source> _sources;
  int _nextHookId = 1;
  std::string _version = "1.0.0.0";
};

}  // namespace cocos2d
