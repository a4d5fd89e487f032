#ifndef WIN32_RUNTIME_DIR_H_
#define WIN32_RUNTIME_DIR_H_

#include <string>

namespace win32 {

// The per-user folder for the files that stand for kernel objects (locks,
// events, the window registry, sockets): $XDG_RUNTIME_DIR, else /tmp/<uid>,
// else (when another user made /tmp/<uid> first) <home>/.cache/runtime-<uid>.
// Made user-only (0700) when we create it; a folder of another user or a
// symbolic link in its place is refused. No trailing '/'. Empty on failure
// (logged).
std::string GetRuntimeDir();

// The path of a named object in the runtime folder: `name` is kept readable
// but every byte outside [A-Za-z0-9._-] becomes "%XX", so no name reaches
// outside the folder and different names stay different. Empty when the
// runtime folder is unusable or the name is empty.
std::string GetRuntimePath(const std::string& name, const std::string& suffix);

// Creates `path` as a user-only folder (0700) when missing and checks that
// it is a real folder owned by us, not reachable by other users.
bool EnsureUserOnlyDir(const std::string& path);

// Opens (creating 0600 when missing) a regular file in the runtime folder
// without following symbolic links; -1 on failure (logged).
int OpenUserOnlyFile(const std::string& path);

}  // namespace win32

#endif  // WIN32_RUNTIME_DIR_H_
