// The native windows' side of the shell's start-up, quit and engine hooks, with
// the shapes those hooks take, so that wiring them is one line each.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovel_dui {

// (skin folder with its separator, archive name beside the program).
void InitUi(const std::string& skin_folder, const std::string& archive);

// A modal box without parent: `title`, one button per (label, result). Returns the
// result it was closed with (the close button gives 1, a plain close 0). With
// TOVEL_NONINTERACTIVE=1 nothing is shown and the result is 0.
int RunChoiceBox(const std::string& title, const std::vector<std::pair<std::string, int>>& buttons);

// Single instance: whether a window of that class and exact title exists in some
// process of this user; the warning box (class "tovel_msgbox"; only logged with
// TOVEL_NONINTERACTIVE=1); and the request to that process to show it topmost.
bool FindRunningInstance(const std::string& window_class, const std::string& title);
void ShowAlreadyRunning(const std::string& text, const std::string& caption);
void RaiseRunningInstance(const std::string& window_class, const std::string& title);

// Creates the main window (1) or not (0). A non-empty icon path is noted; X11 window
// icons are left to the desktop here.
int CreateMainWindowForShell(const std::string& title, const std::string& icon_path);
// RequestQuit's step on the main window: cleanup, hide, forget it. True when a main
// window existed.
bool CleanupMainWindowForQuit();

// The application delegate's hooks: the engine view in the main window's "Cocos"
// control (false without one), and the page of "page_tab" (0 lobby, 1 classroom).
bool CreateViewInMainWindow();
bool SelectMainPage(int page);

}  // namespace tovel_dui
