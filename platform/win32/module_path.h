#ifndef WIN32_MODULE_PATH_H_
#define WIN32_MODULE_PATH_H_

#include <string>

namespace win32 {

// The running executable's full path (/proc/self/exe); empty on failure.
std::string GetModuleFileName();

// The folder of the running executable, ending in '/', so that a file shipped
// beside the program is GetModuleFolder() + "config.ini".
std::string GetModuleFolder();

// The executable's file name without its folder: the program's base name.
// Programs here have no ".exe"; the name stays whole ("tovel.shell"), and only
// a trailing ".exe" would be cut.
std::string GetModuleBaseName();

}  // namespace win32

#endif  // WIN32_MODULE_PATH_H_
