// The check start-up makes before becoming the running instance.
#pragma once

#include <string>

namespace tovel_dui {

// When a main window (class "tovel_wnd") with exactly `title` exists in another
// process of this user: tells the user ("APP_ALREADY_EXISTS", caption = the
// program's base name), asks that process to show and raise its window, and
// returns true (this process should then end). False when there is none.
//
// With TOVEL_NONINTERACTIVE=1 in the environment the notice is only logged, so
// that scripted runs and tests never wait for a click.
bool ActivateRunningInstance(const std::string& title, const std::string& caption);

}  // namespace tovel_dui
