// A stand-in for the main program in the launcher tests: writes its argv and working folder
// to the file named by TOVEL_FAKE_SHELL_RECORD, then, unless TOVEL_FAKE_SHELL_SILENT is set,
// signals the start event of its --CliMode after TOVEL_FAKE_SHELL_DELAY_MS (default 1000).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "client_mode.h"
#include "start_events.h"

int main(int argc, char** argv) {
  std::string mode;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    record += std::string(argv[i]) + "\n";
    if (strncmp(argv[i], "--CliMode=", 10) == 0) mode = argv[i] + 10;
  }
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof(cwd))) cwd[0] = 0;
  record += std::string("cwd=") + cwd + "\n";
  if (const char* path = getenv("TOVEL_FAKE_SHELL_RECORD")) std::ofstream(path, std::ios::app) << record << "--\n";
  if (getenv("TOVEL_FAKE_SHELL_SILENT")) return 0;
  int delay = getenv("TOVEL_FAKE_SHELL_DELAY_MS") ? atoi(getenv("TOVEL_FAKE_SHELL_DELAY_MS")) : 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (!mode.empty()) SignalStartEvent(LaunchEventName(mode));
  return 0;
}
