/*
 * Drives the engine's frames: wantsFrame tells whether a turn of mainLoop has work, and mainLoop
 * advances time, runs the scheduler, draws the running scene if something changed and empties the
 * autorelease pool. Redraw requests set a flag that the next drawScene takes. The view and the
 * running scene are each held by one reference, and purgeDirector, run from mainLoop, lets both
 * go.
 */
#include "base/CCDirector.h"

#include <GL/glew.h>

#include "2d/CCScene.h"
#include "base/CCEventDispatcher.h"
#include "base/CCScheduler.h"
#include "platform/CCApplication.h"
#include "platform/CCGLView.h"
#include "renderer/CCGLProgramCache.h"
#include "renderer/ccGLStateCache.h"

namespace cocos2d {

Director* Director::getInstance() {
  // Lives until the process ends: nodes and timers may still refer to it
  // while static objects are destroyed.
  static Director* director = new Director();
  return director;
}

Director::Director() : _scheduler(new Scheduler()), _eventDispatcher(new EventDispatcher()) {}

Director::~Director() {
  _eventDispatcher->release();
  _scheduler->release();
}

// Other types get the model-view stack. Callers use back() unchecked, so a stack must hold at
// least one entry.
std::vector<Mat4>& Director::stack(MATRIX_STACK_TYPE type) {
  switch (type) {
    case MATRIX_STACK_TYPE::MATRIX_STACK_PROJECTION:
      return _projectionStack;
    case MATRIX_STACK_TYPE::MATRIX_STACK_TEXTURE:
      return _textureStack;
    default:
      return _modelViewStack;
  }
}

const Mat4& Director::getMatrix(MATRIX_STACK_TYPE type) const {
  return const_cast<Director*>(this)->stack(type).back();
}

void Director::pushMatrix(MATRIX_STACK_TYPE type) {
  std::vector<Mat4>& s = stack(type);
  s.push_back(s.back());
}

void Director::popMatrix(MATRIX_STACK_TYPE type) {
  std::vector<Mat4>& s = stack(type);
  if (s.size() > 1) s.pop_back();  // the bottom entry stays
}

void Director::loadIdentityMatrix(MATRIX_STACK_TYPE type) { stack(type).back() = Mat4(); }

void Director::loadMatrix(MATRIX_STACK_TYPE type, const Mat4& mat) { stack(type).back() = mat; }

void Director::multiplyMatrix(MATRIX_STACK_TYPE type, const Mat4& mat) {
  Mat4& top = stack(type).back();
  top = Mat4::multiply(top, mat);
}

void Director::setAnimationInterval(float interval) {
  if (interval > 0) _animationInterval = interval;
}

void Director::startAnimation() {
  _invalid = false;
  // The time spent stopped must not reach the timers as one big step.
  _nextDeltaTimeZero = true;
  requestRedraw();
}

void Director::resume() {
  _paused = false;
  _nextDeltaTimeZero = true;
  requestRedraw();
}

void Director::setOpenGLView(GLView* view) {
  if (view == _openGLView) return;
  if (view) view->retain();
  if (_openGLView) {
    _openGLView->end();
    _openGLView->release();
  }
  _openGLView = view;
  requestRedraw();
  // GL names of the previous view's context mean nothing in the next one.
  GL::newContext();
}

Size Director::getWinSize() const { return _openGLView ? _openGLView->getDesignResolutionSize() : Size(); }

Size Director::getWinSizeInPixels() const {
  Size s = getWinSize();
  return Size(s.width * getContentScaleFactor(), s.height * getContentScaleFactor());
}

Size Director::getVisibleSize() const { return _openGLView ? _openGLView->getVisibleSize() : Size(); }

void Director::runWithScene(Scene* scene) { replaceScene(scene); }

// Switches at once, not at the next frame: the old scene leaves and is released before the new one
// enters. Null and the scene already running are ignored.
void Director::replaceScene(Scene* scene) {
  if (!scene || scene == _runningScene) return;
  scene->retain();
  if (_runningScene) {
    _runningScene->onExit();
    _runningScene->cleanup();
    _runningScene->release();
  }
  _runningScene = scene;
  _runningScene->onEnter();
  requestRedraw();
}

void Director::requestRedraw() {
  // The request that turns the flag on wakes the waiting application; further ones before the next
  // frame do not wake it again.
  if (!_redrawRequested.exchange(true)) Application::interruptWait();
}

// A pending purge counts as work because mainLoop carries it out. A paused director disregards the
// scheduler but still answers redraw requests.
bool Director::wantsFrame() {
  if (_ended || _purgeDirectorInNextLoop) return true;
  if (_invalid) return false;
  if (_redrawRequested || _nextFrameRequested || (!_paused && _scheduler->secondsUntilWork() == 0)) return true;
  return _openGLView && _openGLView->needsFrame();
}

float Director::secondsUntilWork() const { return _invalid || _paused ? -1 : _scheduler->secondsUntilWork(); }

void Director::calculateDeltaTime() {
  auto now = std::chrono::steady_clock::now();
  if (_nextDeltaTimeZero) {
    _deltaTime = 0;
    _nextDeltaTimeZero = false;
  } else {
    _deltaTime = std::chrono::duration<float>(now - _lastUpdate).count();
    if (_deltaTime < 0) _deltaTime = 0;
  }
  _lastUpdate = now;
}

void Director::drawScene() {
  calculateDeltaTime();
  // Without _drawOnlyWhenChanged each frame counts as changed; with it, scheduler work, a redraw
  // request or the previous drawing has to ask.
  bool changed = !_drawOnlyWhenChanged;
  if (!_paused) {
    _scheduler->update(_deltaTime);
    _totalTime += _deltaTime;
    changed = changed || _scheduler->didWorkInLastUpdate();
  }
  // Cleared after the scheduler ran and before drawing, so a request from a timer is served in
  // this frame and one made while drawing stays for the next.
  if (_redrawRequested.exchange(false)) changed = true;
  // Not cleared until the scene is really drawn, so it outlives a turn in which beginFrame fails.
  if (_nextFrameRequested) changed = true;
  _drewLastFrame = false;
  // A scheduled function may have ended the engine or dropped the view.
  if (_openGLView && !_purgeDirectorInNextLoop && !changed && _openGLView->needsFrame() &&
      _openGLView->presentWithoutScene()) {
    // Only the window around the scene changed (a video window): the scene stays as drawn.
    _drewLastFrame = true;
    ++_drawnFrames;
  } else if (_openGLView && !_purgeDirectorInNextLoop && (changed || _openGLView->needsFrame()) &&
             _openGLView->beginFrame()) {
    _drewLastFrame = true;
    ++_drawnFrames;
    // The host may have painted with its own GL state.
    GL::invalidateStateCache();
    glClearColor(_clearColor.r, _clearColor.g, _clearColor.b, _clearColor.a);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    _renderer.beginFrame(getWinSize());
    // The stacks start the frame with one entry each, so pushes left without a pop do not carry
    // over.
    _projectionStack.assign(1, _renderer.getProjection());
    _modelViewStack.assign(1, Mat4());
    _textureStack.assign(1, Mat4());
    // Drawing this frame asks again for the next one where it needs it.
    _nextFrameRequested = false;
    if (_runningScene) _runningScene->visit(&_renderer, Mat4::IDENTITY, 0);
    _renderer.render();
    // Leave GL as the host expects it: no program, no arrays, no blending.
    GL::useProgram(0);
    GL::enableVertexAttribs(0);
    GL::bindTexture2D(0);
    GL::blendFunc(GL_ONE, GL_ZERO);
    _openGLView->endFrame();
  }
  ++_totalFrames;
}

// The pool is cleared last, so autoreleased objects live through the turn. Once the director has
// ended, a call does nothing.
void Director::mainLoop() {
  if (_ended) return;
  if (_purgeDirectorInNextLoop) {
    _purgeDirectorInNextLoop = false;
    purgeDirector();
  } else if (!_invalid) {
    drawScene();
  }
  PoolManager::getInstance()->clear();
}

// Timers go first so that none is left to fire into a scene being torn down. The scene goes before
// the view, so its nodes clean up while the view is still set.
void Director::purgeDirector() {
  _scheduler->unscheduleAll();
  if (_runningScene) {
    _runningScene->onExit();
    _runningScene->cleanup();
    _runningScene->release();
    _runningScene = nullptr;
  }
  setOpenGLView(nullptr);
  _ended = true;
}

}  // namespace cocos2d
