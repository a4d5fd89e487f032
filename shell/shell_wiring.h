// Fills the program's start-up hooks with the parts of the program that are built.
#ifndef SHELL_SHELL_WIRING_H_
#define SHELL_SHELL_WIRING_H_

#include "shell_app.h"

void WireShellServices(ShellServices& services);

#endif  // SHELL_SHELL_WIRING_H_
