// Where page file requests may reach: reads under the writable folder or the program
// folder, writes, removals and downloads under the writable folder. A path with a
// parent step, or one that a link leads outside those folders, is refused.
#pragma once

#include <string>

namespace tovel_cef {

enum class PathUse {
  kRead,    // the file is opened or listed
  kWrite,   // the file is created or written (its folder must exist inside)
  kRemove,  // the entry itself is removed: a link is removed, never its target
};

// The page's path as the file functions should use it; false (logged) when refused.
bool ResolvePagePath(const std::string& page_path, PathUse use, std::string* out);

// The allowed roots (tests and the shell may point them elsewhere; empty = the engine's).
void SetPageRoots(const std::string& writable, const std::string& program);

// Files pages never read although they lie in an allowed folder (settings that hold keys);
// "config.ini" beside the program always counts.
void AddPageSecretFile(const std::string& path);

}  // namespace tovel_cef
