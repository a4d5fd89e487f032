// Temporary stand-in for the shared logging header until platform/webrtc lands in this
// branch; only used when the webrtc_base target is missing. Remove once it is there.
#ifndef SHELL_STANDIN_WEBRTC_BASE_LOGGING_H_
#define SHELL_STANDIN_WEBRTC_BASE_LOGGING_H_

#include <sstream>
#include <string>

namespace rtc {

// Ordered from least to most severe: thresholds compare with >=, so moving a value changes what
// passes. With LS_WARNING as the threshold, LS_ERROR passes and LS_INFO does not.
enum LoggingSeverity { LS_SENSITIVE, LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR, LS_NONE };

class LogSink {
 public:
  virtual ~LogSink() {}
  virtual void OnLogMessage(const std::string& message) = 0;
  // LogMessage calls this overload; a sink that needs only the text implements the other one, to
  // which this forwards.
  virtual void OnLogMessage(LoggingSeverity sev, const char* file, int line, const std::string& text) {
    (void)sev; (void)file; (void)line;
    OnLogMessage(text);
  }
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity sev);
  ~LogMessage();
  std::ostream& stream() { return stream_; }

  static void AddLogToStream(LogSink* stream, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* stream);
  static void LogToDebug(LoggingSeverity min_sev);
  static bool Loggable(LoggingSeverity sev);
  static void LogThreads(bool on = true);
  static void LogTimestamps(bool on = true);

 private:
  // Only the pointer is kept, so the text must outlive the message, as a __FILE__ literal does.
  const char* file_;
  int line_;
  LoggingSeverity sev_;
  std::ostringstream stream_;
};

class LogMessageVoidify {
 public:
  // & binds looser than << and tighter than ?:, so the whole << chain runs first and both branches
  // end up void.
  void operator&(std::ostream&) {}
};

}  // namespace rtc

// Below the threshold the streamed operands are not evaluated at all, so they must not carry side
// effects the program needs.
#define LOG_SEVERITY_PRECONDITION(sev) \
  !(rtc::LogMessage::Loggable(sev)) ? (void)0 : rtc::LogMessageVoidify() &

#define LOG(sev) \
  LOG_SEVERITY_PRECONDITION(rtc::sev) rtc::LogMessage(__FILE__, __LINE__, rtc::sev).stream()
#define LOG_V(sev) LOG_SEVERITY_PRECONDITION(sev) rtc::LogMessage(__FILE__, __LINE__, sev).stream()
#define LOG_F(sev) LOG(sev) << __FUNCTION__ << ": "

#endif
