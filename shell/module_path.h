// Where the program lives and where it keeps its per-user files.
#ifndef SHELL_MODULE_PATH_H_
#define SHELL_MODULE_PATH_H_

#include <string>

// Longest path the program composes; longer results are refused with a logged error.
constexpr size_t kMaxPathBytes = 260;

// The folder of the running program with its trailing '/', followed by |name|.
// Writes at most kMaxPathBytes - 1 bytes plus NUL into |buffer| (260 bytes) and returns it;
// a result that does not fit leaves |buffer| empty and logs an error.
char* MakeModulePath(char* buffer, const char* name);
std::string MakeModulePath(const std::string& name);

// $XDG_CONFIG_HOME, else $HOME/.config (per-user application data). "" without either.
std::string GetUserConfigRoot();
// $XDG_DATA_HOME, else $HOME/.local/share (per-user local application data). "" without either.
std::string GetUserDataRoot();
// The engine's writable path: <local application data>/<program base name>/ ("" when unknown).
std::string GetWritablePath();

// Creates |dir| and its parents (mode 0700 for new folders). True when it exists afterwards.
bool CreateFolders(const std::string& dir);
bool FileExists(const std::string& path);

#endif  // SHELL_MODULE_PATH_H_
