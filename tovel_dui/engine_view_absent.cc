// Built where the engine library is absent: there is never a view.
#include "tovel_dui/engine_view.h"

namespace tovel_dui {

bool EngineHasView() { return false; }
bool CreateEngineView(cocos2d::GLViewHost*) { return false; }
void ResizeEngineView(float, float) {}
void EngineScreenSizeChanged(int, int) {}
void EngineViewDetached(cocos2d::GLViewHost*) {}

}  // namespace tovel_dui
