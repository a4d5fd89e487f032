// The launcher program: console tools with arguments, else the update window.
#include "launcher_tools.h"

int main(int argc, char** argv) { return launcher::LauncherMain(argc, argv); }
