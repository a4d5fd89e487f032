/*
 * Drives the engine's frame loop in real GLFW windows, either one step() at a time or through a
 * whole run(). A probe node above a red layer reads pixels in the middle of a frame and counts its
 * draws, while frame hooks count the passes of the loop, so a pass that draws nothing shows as a
 * difference between the two. The view is given to the Director before a scene runs, and tests
 * that open one end the Director, which lets go of view and scene for the next test.
 */
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cocos2d.h"

using namespace cocos2d;

namespace {

// Reads pixels of the frame being drawn, after everything queued below it.
class ProbeNode : public Node {
 public:
  // The points are GL window coordinates, counted from the bottom left.
  static ProbeNode* create(std::vector<std::array<int, 2>> points) {
    auto* node = new ProbeNode();
    node->points_ = std::move(points);
    node->autorelease();
    return node;
  }
  void draw(Renderer* renderer, const Mat4&, uint32_t) override {
    command_.init(0);
    // Reading has to happen inside the command: by then the nodes below are drawn, and the buffers
    // have not been swapped yet.
    command_.func = [this] {
      glFinish();
      // Keeps only the latest frame's pixels, in the order of the points.
      pixels.clear();
      for (auto& p : points_) {
        std::array<unsigned char, 4> rgba{};
        glReadPixels(p[0], p[1], 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        pixels.push_back(rgba);
      }
      ++draws;
    };
    renderer->addCommand(&command_);
  }
  std::vector<std::array<unsigned char, 4>> pixels;
  int draws = 0;

 private:
  std::vector<std::array<int, 2>> points_;
  CustomCommand command_;
};

class TestApp : public Application {
 public:
  bool applicationDidFinishLaunching() override {
    ++launches;
    // Without a launchResult the launch counts as successful.
    return launchResult ? launchResult() : true;
  }
  void applicationDidEnterBackground() override {}
  void applicationWillEnterForeground() override {}
  std::function<bool()> launchResult;
  int launches = 0;
};

// A native window that hosts the engine view in a rectangle and paints the
// rest blue, as the main window does with its controls.
class TestHost : public GLViewHost {
 public:
  TestHost(int w, int h) {
    // GLFW keeps window hints from one window to the next, so visibility is set explicitly.
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
    window_ = glfwCreateWindow(w, h, "host", nullptr, nullptr);
  }
  ~TestHost() override {
    if (window_) glfwDestroyWindow(window_);
  }
  GLFWwindow* GetGLFWWindow() override { return window_; }
  void GetViewRect(int* x, int* y, int* w, int* h) override {
    *x = rect[0];
    *y = rect[1];
    *w = rect[2];
    *h = rect[3];
  }
  void BeginFrame() override {
    ++begins;
    glfwMakeContextCurrent(window_);
    int fbw, fbh;
    glfwGetFramebufferSize(window_, &fbw, &fbh);
    // glClear respects the scissor box. One left on from the previous frame would keep the blue
    // from reaching the rest of the window.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, fbw, fbh);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  void EndFrame() override {
    ++ends;
    glfwSwapBuffers(window_);
  }
  // x, y, width and height from the window's top left. A test may change them between frames to
  // move the view.
  int rect[4] = {50, 40, 100, 80};
  int begins = 0, ends = 0;

 private:
  GLFWwindow* window_ = nullptr;
};

Scene* RedScene(ProbeNode* probe) {
  Scene* scene = Scene::create();
  scene->addChild(LayerColor::create(Color4B(255, 0, 0, 255)), 0);
  // The higher z order puts the probe after the red layer, so it reads the finished red.
  scene->addChild(probe, 1);
  return scene;
}

bool IsColour(const std::array<unsigned char, 4>& px, int r, int g, int b) {
  return px[0] == r && px[1] == g && px[2] == b;
}

TEST(FrameLoopTest, StandaloneViewDrawsTheSceneOneFramePerStep) {
  TestApp app;
  ASSERT_TRUE(GLViewImpl::ensureGlfw());
  auto* view = GLViewImpl::createWithRect("standalone", Rect(0, 0, 200, 100));
  ASSERT_NE(view, nullptr);
  Director* director = Director::getInstance();
  director->setOpenGLView(view);
  EXPECT_EQ(director->getWinSize(), Size(200, 100));
  auto* probe = ProbeNode::create({{{10, 10}}, {{190, 90}}});
  director->runWithScene(RedScene(probe));
  int hooks = 0;
  app.addFrameHook([&] { ++hooks; });

  // Taken after the setup, so that only the frame of the step below is counted.
  unsigned int frames = director->getTotalFrames();
  app.step();
  EXPECT_EQ(director->getTotalFrames(), frames + 1);
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(probe->draws, 1);
  for (auto& px : probe->pixels) EXPECT_TRUE(IsColour(px, 255, 0, 0));
  app.step();
  app.step();
  EXPECT_EQ(hooks, 3);
  EXPECT_EQ(probe->draws, 3);

  director->stopAnimation();  // no drawing, no timers while stopped
  app.step();
  EXPECT_EQ(probe->draws, 3);
  // Hooks run in every step, even while the animation is stopped.
  EXPECT_EQ(hooks, 4);
  director->startAnimation();
  // end() only asks for the end; the step after it lets go of the view and the scene.
  director->end();
  app.step();
  EXPECT_TRUE(director->isEnded());
  EXPECT_EQ(director->getOpenGLView(), nullptr);
  EXPECT_EQ(director->getRunningScene(), nullptr);
}

TEST(FrameLoopTest, HostedViewDrawsOnlyInsideItsRectangle) {
  TestApp app;
  ASSERT_TRUE(GLViewImpl::ensureGlfw());
  TestHost host(300, 200);
  ASSERT_NE(host.GetGLFWWindow(), nullptr);
  auto* view = GLViewImpl::createWithHost("hosted", &host);
  ASSERT_NE(view, nullptr);
  Director* director = Director::getInstance();
  director->prepareRun();
  director->setOpenGLView(view);
  // The size comes from the host's rectangle, not from its 300 x 200 window.
  EXPECT_EQ(view->getFrameSize(), Size(100, 80));
  // GL coordinates: the rectangle (50, 40, 100, 80) from the top-left of a
  // 200-pixel-high window spans x 50..149 and y 80..159.
  auto* probe = ProbeNode::create({{{100, 120}}, {{51, 81}}, {{148, 158}}, {{10, 10}}, {{200, 120}}, {{100, 170}}});
  director->runWithScene(RedScene(probe));
  app.step();
  EXPECT_EQ(host.begins, 1);
  EXPECT_EQ(host.ends, 1);
  ASSERT_EQ(probe->pixels.size(), 6u);
  // The first three points are the middle and one pixel inside two opposite corners. The other
  // three lie to the left of the rectangle, to its right and above it.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsColour(probe->pixels[i], 255, 0, 0)) << i;
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(IsColour(probe->pixels[i], 0, 0, 255)) << i;

  // The host moves the view; the next frame follows.
  host.rect[0] = 0;
  host.rect[1] = 0;
  app.step();
  EXPECT_TRUE(IsColour(probe->pixels[4], 0, 0, 255));
  director->end();
  app.step();
  // The step that ends the engine draws no hosted frame, so the count stays at the two frames
  // before it.
  EXPECT_EQ(host.ends, 2);
}

TEST(FrameLoopTest, RunLaunchesThenLoopsUntilTheDirectorEnds) {
  TestApp app;
  int hooks = 0;
  app.addFrameHook([&] { ++hooks; });
  int timerCalls = 0;
  app.launchResult = [&] {
    auto* view = GLViewImpl::createWithRect("run", Rect(0, 0, 64, 64));
    if (!view) return false;
    Director::getInstance()->setOpenGLView(view);
    Director::getInstance()->runWithScene(Scene::create());
    // The scheduler is given this address as the timer's target, and a static keeps it valid after
    // the launch function has returned.
    static int target;
    Director::getInstance()->getScheduler()->schedule(
        [&](float) {
          if (++timerCalls == 5) Director::getInstance()->end();
        },
        &target, 0, false, "ender");
    return true;
  };
  EXPECT_EQ(Director::getInstance()->getAnimationInterval(), 1.0f / 60);
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(app.launches, 1);
  EXPECT_EQ(timerCalls, 5);
  EXPECT_EQ(hooks, 6);  // five frames, then the one that ends the engine
  EXPECT_TRUE(Director::getInstance()->isEnded());
}

TEST(FrameLoopTest, FailedLaunchReturnsWithoutLooping) {
  TestApp app;
  int hooks = 0;
  app.addFrameHook([&] { ++hooks; });
  app.launchResult = [] { return false; };
  // The result tells the caller that the launch failed; no frame hook has run by then.
  EXPECT_NE(app.run(), 0);
  EXPECT_EQ(hooks, 0);
}

}  // namespace

TEST(FrameLoopTest, RunSleepsUntilSomethingChangesAndRunsPostedWorkAtOnce) {
  TestApp app;
  int hooks = 0;
  app.addFrameHook([&] { ++hooks; });
  // A queue of the test's own, pumped by a hook, as the signalling thread's is.
  std::atomic<int> posted{0};
  int ran = 0;
  app.addFrameHook([&] {
    while (posted > ran) ++ran;
  });
  // Tells the loop whether it may sleep: 0.0 means that work is waiting now, -1.0 that there is
  // none.
  app.addWorkSource([&] { return posted > ran ? 0.0 : -1.0; });
  ProbeNode* probe = nullptr;
  std::thread poster;
  app.launchResult = [&] {
    auto* view = GLViewImpl::createWithRect("run", Rect(0, 0, 64, 64));
    if (!view) return false;
    Director::getInstance()->setOpenGLView(view);
    probe = ProbeNode::create({{{10, 10}}});
    probe->retain();  // read after the engine has ended
    Director::getInstance()->runWithScene(RedScene(probe));
    // Started last in the launch, when the view and the scene already exist.
    poster = std::thread([&] {
      // Nothing changes for a while: no frames then. Then queue work, ask for
      // one frame, and end the engine from the main thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // The work is counted before the wake-up. The other way round, the loop could wake, find
      // nothing and go back to sleep.
      ++posted;
      Application::wakeUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Director::getInstance()->requestRedraw();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The engine is ended on the main thread, where its other calls run, and not from this
      // thread.
      Director::getInstance()->getScheduler()->performFunctionInCocosThread([] { Director::getInstance()->end(); });
    });
    return true;
  };
  EXPECT_EQ(app.run(), 0);
  // A thread must be joined before its object is destroyed, otherwise the program terminates.
  poster.join();
  EXPECT_EQ(ran, 1);
  // A loop at the animation interval would have drawn about 48 frames in 0.8 s.
  ASSERT_NE(probe, nullptr);
  EXPECT_GE(probe->draws, 2);  // the first frame, the requested one
  EXPECT_LE(probe->draws, 8) << "frames drawn while nothing changed";
  // The upper bounds leave room for a few extra wake-ups, for instance from window events, yet
  // stay far below a loop that never sleeps.
  EXPECT_LE(hooks, 16) << "the loop woke without work";
  // The posted work, the requested frame and the end come 200 ms apart, so each needs a pass of
  // its own.
  EXPECT_GE(hooks, 3);
  EXPECT_TRUE(Director::getInstance()->isEnded());
  probe->release();
}
