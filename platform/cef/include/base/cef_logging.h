// The library's own log: LOG(INFO) << ...; lines go to the log file named in the settings.
#pragma once

#include <sstream>
#include <string>

namespace cef_logging {

enum Severity { LOG_VERBOSE = -1, LOG_INFO = 0, LOG_WARNING = 1, LOG_ERROR = 2, LOG_FATAL = 3 };

// Where lines go; "" turns the file off (lines then go to standard error).
void SetLogFile(const std::string& path, int min_severity);
std::string GetLogFile();
bool IsOn(int severity);

class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  int severity_;
  std::ostringstream stream_;
};

struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace cef_logging

#define CEF_LOG_SEV_INFO ::cef_logging::LOG_INFO
#define CEF_LOG_SEV_WARNING ::cef_logging::LOG_WARNING
#define CEF_LOG_SEV_ERROR ::cef_logging::LOG_ERROR
#define CEF_LOG_SEV_VERBOSE ::cef_logging::LOG_VERBOSE
#define LOG_IS_ON(sev) ::cef_logging::IsOn(CEF_LOG_SEV_##sev)
#define LOG(sev)                                                  \
  !LOG_IS_ON(sev) ? (void)0                                       \
                  : ::cef_logging::Voidify() &                    \
                        ::cef_logging::LogMessage(__FILE__, __LINE__, CEF_LOG_SEV_##sev).stream()
#define DLOG(sev) LOG(sev)
