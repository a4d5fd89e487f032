// Program entry of tovel.shell.
#include "flags.h"
#include "shell_app.h"

int main(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);
  return RunShell(DefaultShellServices());
}
