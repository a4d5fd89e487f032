// Where the AMF0 code's value dumps go when it runs inside the RTMP kit: the
// kit has no log hook of its own, so they go to stderr.
#include <cstdarg>
#include <cstdio>

#include "clipsave/Logger.h"

void LogLine(const char* tag, const char* format, ...) {
  std::fprintf(stderr, "[%s] ", tag ? tag : "");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
