// The library's line logger. Lines go to the host's hook (or stderr) and, when a log
// viewer listens on its socket in the runtime folder, to the viewer too.
#pragma once

#include <cstdint>

void LogLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogHex(const char* tag, const uint8_t* bytes, unsigned count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Sends the MP4 layer's diagnostics (its errors while writing or reading) to this logger.
void RouteMp4Log();
