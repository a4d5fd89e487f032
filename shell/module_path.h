// Where the program lives and where it keeps its per-user files.
#ifndef SHELL_MODULE_PATH_H_
#define SHELL_MODULE_PATH_H_

#include <string>

// Longest path the program composes; longer results are refused with a logged error.
constexpr size_t kMaxPathBytes = 260;

// Full path of the running executable ("" when it cannot be read).
std::string GetModuleFilePath();

// The folder of the running program with its trailing '/', followed by |name|.
// Writes at most kMaxPathBytes - 1 bytes plus NUL into |buffer| (260 bytes) and returns it;
// a result that does not fit leaves |buffer| empty and logs an error.
char* MakeModulePath(char* buffer, const char* name);
std::string MakeModulePath(const std::string& name);

// The program file name without folder and without a final four-character extension
// (cut only when the character four places from the end is '.'). Both '/' and '\' separate.
std::string BaseNameFromPath(const std::string& module_path);
// BaseNameFromPath of the running executable.
std::string GetProgramBaseName();

// $XDG_CONFIG_HOME, else $HOME/.config (per-user application data). "" without either.
std::string GetUserConfigRoot();
// $XDG_DATA_HOME, else $HOME/.local/share (per-user local application data). "" without either.
std::string GetUserDataRoot();
// The engine's writable path: <local application data>/<program base name>/ ("" when unknown).
std::string GetWritablePath();

// Creates |dir| and its parents (mode 0700 for new folders). True when it exists afterwards.
bool CreateFolders(const std::string& dir);
bool FileExists(const std::string& path);

// Largest settings file the program reads (config.ini, config.json): a few MiB.
constexpr size_t kMaxSettingsFileBytes = 4u << 20;

enum class FileReadResult {
  kRead,     // |out| holds the whole file
  kMissing,  // nothing at |path|
  kRefused,  // there is something, but not a readable regular file within the bound (|why| says what)
};
// Reads |path| only when it is a regular file of at most |max_bytes|: a FIFO, a device or a
// folder is refused without blocking, and a file that grows while read is cut off.
FileReadResult ReadRegularFile(const std::string& path, size_t max_bytes, std::string* out, std::string* why);

// Replaces the content of |path| by |data| so that a failed write never truncates it: written
// to a temporary file beside the file |path| stands for (through symbolic links), with that
// file's permission bits (|new_mode| for a new file), then renamed over it.
bool ReplaceFileContent(const std::string& path, const std::string& data, unsigned new_mode);

#endif  // SHELL_MODULE_PATH_H_
