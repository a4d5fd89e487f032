/*
 * Collects a failure report in a stream, then prints it and aborts in the destructor, once the
 * caller's extra text has been appended.
 */
#include "webrtc/base/checks.h"

#include <cstdio>
#include <cstdlib>

namespace rtc {

FatalMessage::FatalMessage(const char* file, int line, const char* condition) {
  stream_ << "\n\n#\n# Fatal error in " << file << ", line " << line << "\n# Check failed: " << condition
          << "\n# ";
}

FatalMessage::~FatalMessage() {
  stream_ << "\n#\n";
  std::string text = stream_.str();
  fputs(text.c_str(), stderr);
  fflush(stderr);
  abort();
}

}  // namespace rtc
