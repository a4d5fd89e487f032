// The native windows' share of the engine's frame loop.
#pragma once

namespace tovel_dui {

// One round of the native windows' messages, timers and painting. Start-up adds it
// to the engine's frame loop: cocos2d::Application::getInstance()->addFrameHook(
// tovel_dui::PumpNativeWindows); modal boxes pump it themselves.
void PumpNativeWindows();
// When the native windows next have work (messages now, or a timer): the frame
// loop's sleep ends then (cocos2d::Application::addWorkSource).
double NativeWindowsSecondsUntilWork();

}  // namespace tovel_dui
