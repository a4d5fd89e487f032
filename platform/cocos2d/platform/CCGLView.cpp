/*
 * Keeps the sizes a view is drawn with and turns raw pointer input into touch events. The four
 * public touch calls meet in handleTouches(), which finds or creates the Touch for an id, converts
 * its point to design coordinates and dispatches one event for the batch. _touches holds a
 * reference to each touch from its begin until its end or cancel.
 */
#include "platform/CCGLView.h"

#include <vector>

#include "base/CCDirector.h"
#include "base/CCEvent.h"
#include "base/CCEventDispatcher.h"
#include "base/CCTouch.h"

namespace cocos2d {
namespace {
GLContextAttrs g_contextAttrs;
}

void GLView::setGLContextAttrs(GLContextAttrs& attrs) { g_contextAttrs = attrs; }
GLContextAttrs GLView::getGLContextAttrs() { return g_contextAttrs; }

void GLView::setFrameSize(float width, float height) {
  if (!(_frameSize == Size(width, height))) Director::getInstance()->requestRedraw();
  _frameSize = Size(width, height);
  // Until a policy is set the design size follows the frame, so touch points are scaled by 1.
  if (_policy == ResolutionPolicy::UNKNOWN) _designSize = _frameSize;
}

void GLView::setDesignResolutionSize(float width, float height, ResolutionPolicy policy) {
  if (width <= 0 || height <= 0) return;
  _designSize = Size(width, height);
  _policy = policy;
}

Size GLView::getVisibleSize() const { return _designSize; }

}  // namespace cocos2d

namespace cocos2d {

GLView::~GLView() {
  for (auto& [id, touch] : _touches) touch->release();
}

void GLView::handleTouchesBegin(int num, const intptr_t ids[], const float xs[], const float ys[]) {
  handleTouches(TouchPhase::BEGAN, num, ids, xs, ys);
}
void GLView::handleTouchesMove(int num, const intptr_t ids[], const float xs[], const float ys[]) {
  handleTouches(TouchPhase::MOVED, num, ids, xs, ys);
}
void GLView::handleTouchesEnd(int num, const intptr_t ids[], const float xs[], const float ys[]) {
  handleTouches(TouchPhase::ENDED, num, ids, xs, ys);
}
void GLView::handleTouchesCancel(int num, const intptr_t ids[], const float xs[], const float ys[]) {
  handleTouches(TouchPhase::CANCELLED, num, ids, xs, ys);
}

void GLView::handleTouches(TouchPhase phase, int num, const intptr_t ids[], const float xs[], const float ys[]) {
  if (num <= 0 || !ids || !xs || !ys) return;
  Director::getInstance()->requestRedraw();  // listeners may change the scene
  // A 960x640 frame with a 480x320 design gives factors of 0.5: the point (240, 160) becomes (120,
  // 240), y being flipped to a bottom-left origin. A frame without a size uses 1 instead of
  // dividing by zero.
  float sx = _frameSize.width > 0 ? _designSize.width / _frameSize.width : 1;
  float sy = _frameSize.height > 0 ? _designSize.height / _frameSize.height : 1;
  std::vector<Touch*> touches;
  for (int i = 0; i < num; ++i) {
    auto it = _touches.find(ids[i]);
    Touch* touch = nullptr;
    if (phase == TouchPhase::BEGAN) {
      if (it != _touches.end()) continue;  // already down
      touch = new Touch();
      _touches[ids[i]] = touch;
    } else {
      if (it == _touches.end()) continue;  // never began here
      touch = it->second;
    }
    touch->setTouchInfo(static_cast<int>(ids[i]), xs[i] * sx, _designSize.height - ys[i] * sy);
    touches.push_back(touch);
  }
  if (touches.empty()) return;
  EventTouch event;
  event.setEventCode(phase == TouchPhase::BEGAN   ? EventTouch::EventCode::BEGAN
                     : phase == TouchPhase::MOVED ? EventTouch::EventCode::MOVED
                     : phase == TouchPhase::ENDED ? EventTouch::EventCode::ENDED
                                                  : EventTouch::EventCode::CANCELLED);
  event.setTouches(touches);
  Director::getInstance()->getEventDispatcher()->dispatchEvent(&event);
  // The references are dropped only after the dispatch, so listeners still get live touches. From
  // then on a move or end for that id is skipped until a new begin.
  if (phase == TouchPhase::ENDED || phase == TouchPhase::CANCELLED) {
    for (Touch* touch : touches) {
      _touches.erase(touch->getID());
      touch->release();
    }
  }
}

}  // namespace cocos2d
