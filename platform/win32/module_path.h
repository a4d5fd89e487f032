#ifndef WIN32_MODULE_PATH_H_
#define WIN32_MODULE_PATH_H_

#include <string>

namespace win32 {

// The running executable's full path; empty on failure.
std::string GetModuleFileName();

// The folder of the running executable, ending in '/', so that a file shipped
// beside the program is GetModuleFolder() + "config.ini".
std::string GetModuleFolder();

// The program's base name: the file name without folder and without a final
// four-character extension (cut only when the character four places from the
// end is '.', so "tovel.shell.exe" and "tovel.shell" both give "tovel.shell").
// Both '/' and '\' separate folders.
std::string BaseNameFromPath(const std::string& module_path);
// BaseNameFromPath of the running executable.
std::string GetModuleBaseName();

}  // namespace win32

#endif  // WIN32_MODULE_PATH_H_
