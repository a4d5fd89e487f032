// The few engine calls the engine-view control makes, in one place.
#pragma once

namespace cocos2d {
class GLViewHost;
}

namespace tovel_dui {

bool EngineHasView();
// Creates the director's view drawing through `host`; false when it cannot.
bool CreateEngineView(cocos2d::GLViewHost* host);
void ResizeEngineView(float width, float height);
// The application's screen-size hook (the Lua side hears "onResize").
void EngineScreenSizeChanged(int width, int height);
// The mouse over the view, in window pixels: 0 press, 1 move, 2 release; the
// engine takes it as a touch.
void EngineMouse(int phase, int windowX, int windowY);
// The host is going away: the engine must stop drawing through it.
void EngineViewDetached(cocos2d::GLViewHost* host);

}  // namespace tovel_dui
