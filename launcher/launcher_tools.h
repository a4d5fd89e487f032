// The console tools for the people who publish updates, and the launcher's entry.
#ifndef LAUNCHER_LAUNCHER_TOOLS_H_
#define LAUNCHER_LAUNCHER_TOOLS_H_

#include <string>
#include <vector>

namespace launcher {

// Asks every base URL of the version service and writes what came back to "urltest.log" in
// the current folder.
void TestVersionUrls();

// Runs the tool named by |args| (the arguments after the program name), printing to
// standard output; anything else prints the usage.
void RunConsoleTool(const std::vector<std::string>& args);

// The whole program: the tools when there are arguments, else the window. Returns 0.
int LauncherMain(int argc, char** argv);

}  // namespace launcher

#endif  // LAUNCHER_LAUNCHER_TOOLS_H_
