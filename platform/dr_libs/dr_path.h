// File helpers shared by the WAV and MP3 decoders.
#ifndef DR_PATH_H
#define DR_PATH_H

#include <cstdint>
#include <cstdio>
#include <string>

// Opens a regular file for reading ("rb"); null for anything else (a folder,
// a FIFO, a device) or a missing file. `size` receives its length.
FILE* dr_libs_open_regular(const char* path, uint64_t* size);
// Wide paths are UTF-32 on this platform.
std::string dr_libs_wide_to_utf8(const wchar_t* path);

#endif  // DR_PATH_H
