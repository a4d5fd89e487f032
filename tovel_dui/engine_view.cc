/*
 * Passes the engine-view control's requests on to the engine's director and application, which are
 * looked up afresh on each call. Creation registers the new view with the director; the calls
 * after it do nothing while no view is there, and mouse and detach further require it to be a
 * GLViewImpl.
 */
#include "tovel_dui/engine_view.h"

#include "base/CCDirector.h"
#include "platform/CCApplication.h"
#include "platform/CCGLViewImpl.h"

namespace tovel_dui {

bool EngineHasView() { return cocos2d::Director::getInstance()->getOpenGLView() != nullptr; }

bool CreateEngineView(cocos2d::GLViewHost* host) {
  auto* view = cocos2d::GLViewImpl::createWithHost("", host);
  if (!view) return false;
  cocos2d::Director::getInstance()->setOpenGLView(view);
  return true;
}

void ResizeEngineView(float width, float height) {
  if (auto* view = cocos2d::Director::getInstance()->getOpenGLView()) view->setFrameSize(width, height);
}

void EngineScreenSizeChanged(int width, int height) {
  if (auto* app = cocos2d::Application::getInstance()) app->applicationScreenSizeChanged(width, height);
}

void EngineMouse(int phase, int windowX, int windowY) {
  auto* view = dynamic_cast<cocos2d::GLViewImpl*>(cocos2d::Director::getInstance()->getOpenGLView());
  if (view && view->isHosted()) view->handleMouse(phase, windowX, windowY);
}

// A view drawing through another host is left alone, so a late detach of an old host cannot end
// its successor's view.
void EngineViewDetached(cocos2d::GLViewHost* host) {
  auto* view = dynamic_cast<cocos2d::GLViewImpl*>(cocos2d::Director::getInstance()->getOpenGLView());
  if (view && view->getHost() == host) view->end();  // the view stays, drawing nowhere
}

}  // namespace tovel_dui
