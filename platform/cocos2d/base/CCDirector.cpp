#include "base/CCDirector.h"

#include <GL/gl.h>

#include "2d/CCScene.h"
#include "base/CCScheduler.h"
#include "platform/CCGLView.h"

namespace cocos2d {

Director* Director::getInstance() {
  // Lives until the process ends: nodes and timers may still refer to it
  // while static objects are destroyed.
  static Director* director = new Director();
  return director;
}

Director::Director() : _scheduler(new Scheduler()) {}

Director::~Director() { _scheduler->release(); }

void Director::setAnimationInterval(float interval) {
  if (interval > 0) _animationInterval = interval;
}

void Director::startAnimation() {
  _invalid = false;
  _nextDeltaTimeZero = true;
}

void Director::resume() {
  _paused = false;
  _nextDeltaTimeZero = true;
}

void Director::setOpenGLView(GLView* view) {
  if (view == _openGLView) return;
  if (view) view->retain();
  if (_openGLView) {
    _openGLView->end();
    _openGLView->release();
  }
  _openGLView = view;
}

Size Director::getWinSize() const { return _openGLView ? _openGLView->getDesignResolutionSize() : Size(); }

Size Director::getVisibleSize() const { return _openGLView ? _openGLView->getVisibleSize() : Size(); }

void Director::runWithScene(Scene* scene) { replaceScene(scene); }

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
}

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
  if (!_paused) _scheduler->update(_deltaTime);
  // A scheduled function may have ended the engine or dropped the view.
  if (_openGLView && !_purgeDirectorInNextLoop && _openGLView->beginFrame()) {
    glClearColor(_clearColor.r, _clearColor.g, _clearColor.b, _clearColor.a);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    _renderer.beginFrame(getWinSize());
    if (_runningScene) _runningScene->visit(&_renderer, Mat4::IDENTITY, 0);
    _openGLView->endFrame();
  }
  ++_totalFrames;
}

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
