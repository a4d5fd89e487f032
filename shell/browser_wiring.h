// Fills the start-up hooks of the browser integration: the library with Chromium, the
// services pages reach, which pages get the bridge, and the room events.
#ifndef SHELL_BROWSER_WIRING_H_
#define SHELL_BROWSER_WIRING_H_

#include <string>

#include "shell_app.h"

namespace DuiLib {
class CControlUI;
}

void WireBrowserServices(ShellServices& services);

// The main window's lobby browser control (showing the local loading page first); null
// when the browser library is not running, so that the window keeps its placeholder.
DuiLib::CControlUI* CreateLobbyBrowserControl();
// Whether the lobby browser exists.
bool HasLobbyBrowser();
// Closes every browser unless they are being closed already (quitting).
void CloseLobbyBrowsers();
// Loads a page into the lobby browser; false without one.
bool LoadLobbyUrl(const std::string& url);

#endif  // SHELL_BROWSER_WIRING_H_
