// Start-up's set-up of the native windows.
#pragma once

namespace tovel_dui {

// The skin: the folder "skin" and the archive "skin.zip" beside the program, the
// archive read on every load (not cached).
void InitDuiResources();

// One round of the native windows' messages, timers and painting. Start-up adds it
// to the engine's frame loop: cocos2d::Application::getInstance()->addFrameHook(
// tovel_dui::PumpNativeWindows); modal boxes pump it themselves.
void PumpNativeWindows();

}  // namespace tovel_dui
