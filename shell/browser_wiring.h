// Fills the start-up hooks of the browser integration: the library with Chromium, the
// services pages reach, which pages get the bridge, and the room events.
#ifndef SHELL_BROWSER_WIRING_H_
#define SHELL_BROWSER_WIRING_H_

#include "shell_app.h"

void WireBrowserServices(ShellServices& services);

#endif  // SHELL_BROWSER_WIRING_H_
