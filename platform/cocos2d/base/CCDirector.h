// The director runs the engine: it owns the scheduler, the running scene and
// the GL view, and draws one frame per main-loop call.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "base/CCRef.h"
#include "base/ccTypes.h"
#include "renderer/CCRenderer.h"

namespace cocos2d {

class EventDispatcher;
class GLView;
class Scene;
class Scheduler;

enum class MATRIX_STACK_TYPE { MATRIX_STACK_MODELVIEW, MATRIX_STACK_PROJECTION, MATRIX_STACK_TEXTURE };

class Director : public Ref {
 public:
  static Director* getInstance();

  void setAnimationInterval(float interval);
  float getAnimationInterval() const { return _animationInterval; }
  void stopAnimation() { _invalid = true; }
  void startAnimation();
  bool isAnimating() const { return !_invalid; }
  void pause() { _paused = true; }
  void resume();
  bool isPaused() const { return _paused; }

  void setOpenGLView(GLView* view);
  GLView* getOpenGLView() const { return _openGLView; }
  Size getWinSize() const;
  Size getVisibleSize() const;
  // The window size in pixels (design units times the content scale).
  Size getWinSizeInPixels() const;
  void setClearColor(const Color4F& color) { _clearColor = color; }

  Scheduler* getScheduler() const { return _scheduler; }
  Renderer* getRenderer() { return &_renderer; }
  EventDispatcher* getEventDispatcher() const { return _eventDispatcher; }

  // Matrix stacks: the projection's top is the view's orthographic
  // projection (set at each frame), the model-view's top the identity.
  const Mat4& getMatrix(MATRIX_STACK_TYPE type) const;
  void pushMatrix(MATRIX_STACK_TYPE type);
  void popMatrix(MATRIX_STACK_TYPE type);
  void loadIdentityMatrix(MATRIX_STACK_TYPE type);
  void loadMatrix(MATRIX_STACK_TYPE type, const Mat4& mat);
  void multiplyMatrix(MATRIX_STACK_TYPE type, const Mat4& mat);

  // Design units per pixel are 1 on this platform.
  float getContentScaleFactor() const { return 1.0f; }
  // Seconds of animation since the engine started (built-in shader time).
  float getTotalTime() const { return _totalTime; }

  void runWithScene(Scene* scene);
  void replaceScene(Scene* scene);
  Scene* getRunningScene() const { return _runningScene; }

  // One frame: scheduler, scene, swap; or the purge that end() asked for.
  void mainLoop();
  void drawScene();

  // Off by default: every main-loop call draws. The application's own loop
  // turns it on, and a frame is then drawn only when something may have
  // changed: a scheduled callback or queued function ran, a redraw was
  // requested, or the view's host has news.
  void setDrawOnlyWhenChanged(bool on) { _drawOnlyWhenChanged = on; }
  // Any thread: the next frame draws (and a sleeping loop wakes).
  void requestRedraw();
  // Main thread, while a frame is drawn: what was just drawn changes by itself
  // (a script drawing in every frame, a shader that reads the time), so the
  // next frame is drawn too, one animation interval later. Asked again in each
  // frame; once nothing that is drawn asks, the loop sleeps.
  void requestNextFrame() { _nextFrameRequested = true; }
  // Whether a frame now would have something to do.
  bool wantsFrame();
  // Seconds until the scheduler has work; below 0 when none is scheduled.
  float secondsUntilWork() const;
  // Whether the last main-loop call drew and presented a frame.
  bool drewLastFrame() const { return _drewLastFrame; }
  unsigned int getDrawnFrames() const { return _drawnFrames; }
  // Ends the engine at the next main-loop call; the frame loop then returns.
  void end() { _purgeDirectorInNextLoop = true; }
  bool isEnded() const { return _ended; }
  // Called by Application::run: a new run starts with the engine not ended.
  void prepareRun() {
    _ended = false;
    _purgeDirectorInNextLoop = false;
    _nextDeltaTimeZero = true;
  }

  float getDeltaTime() const { return _deltaTime; }
  unsigned int getTotalFrames() const { return _totalFrames; }
  void setNextDeltaTimeZero(bool zero) { _nextDeltaTimeZero = zero; }

 private:
  Director();
  ~Director() override;
  void purgeDirector();
  void calculateDeltaTime();

  std::vector<Mat4>& stack(MATRIX_STACK_TYPE type);

  Scheduler* _scheduler = nullptr;
  EventDispatcher* _eventDispatcher = nullptr;
  std::vector<Mat4> _modelViewStack{Mat4()}, _projectionStack{Mat4()}, _textureStack{Mat4()};
  float _totalTime = 0;
  GLView* _openGLView = nullptr;
  Scene* _runningScene = nullptr;
  Renderer _renderer;
  Color4F _clearColor{0, 0, 0, 1};
  float _animationInterval = 1.0f / 60;
  float _deltaTime = 0;
  unsigned int _totalFrames = 0;
  bool _invalid = false;
  bool _paused = false;
  bool _purgeDirectorInNextLoop = false;
  bool _ended = false;
  bool _nextDeltaTimeZero = true;
  bool _drawOnlyWhenChanged = false;
  bool _drewLastFrame = false;
  unsigned int _drawnFrames = 0;
  std::atomic<bool> _redrawRequested{true};
  bool _nextFrameRequested = false;
  std::chrono::steady_clock::time_point _lastUpdate;
};

}  // namespace cocos2d
