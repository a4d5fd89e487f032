// Program entry of tovel.shell.
#include "flags.h"
#include "shell_app.h"
#include "shell_wiring.h"

int main(int argc, char** argv) {
  SetProcessCommandLine(argc, argv);
  ShellServices& services = DefaultShellServices();
  WireShellServices(services);
  return RunShell(services);
}
