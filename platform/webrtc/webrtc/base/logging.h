#ifndef WEBRTC_BASE_LOGGING_H_
#define WEBRTC_BASE_LOGGING_H_

// Logging: LOG(sev) << ...; lines at or above a sink's severity reach that
// sink, lines at or above the debug severity go to stderr (the debugger
// output of this platform).
//
// Line layout: "[MM-DD hh:mm:ss.mmm] " local time, with LogTimestamps() on
// also "[sss:mmm] " elapsed since start, with LogThreads() on "[<tid>] ", then
// "(<file name>:<line>): <text>\n". Sinks get the line whole
// (LogSink::OnLogMessage) and, for those that lay lines out themselves, in
// parts (LogSink::OnLogRecord).

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>

#include "webrtc/base/constructormagic.h"
#include "webrtc/base/criticalsection.h"

namespace rtc {

enum LoggingSeverity {
  LS_SENSITIVE,
  LS_VERBOSE,
  LS_INFO,
  LS_WARNING,
  LS_ERROR,
  LS_NONE,
  INFO = LS_INFO,
  WARNING = LS_WARNING,
  LERROR = LS_ERROR
};

enum LogErrorContext { ERRCTX_NONE, ERRCTX_ERRNO, ERRCTX_EN = ERRCTX_ERRNO };

// One line, in parts.
struct LogRecord {
  LoggingSeverity severity = LS_INFO;
  const char* file = "";   // as logged (a full path, or the tag); never null
  const char* file_name = "";  // `file` after its last '/' or '\'
  int line = 0;
  const char* tag = nullptr;  // set for lines logged with a tag
  std::string text;           // the text alone, without a trailing line feed
  std::string message;        // the whole formatted line, ending in "\n"
  uint64_t thread_id = 0;     // kernel thread id of the logging thread
  int64_t wall_time_ms = 0;   // milliseconds since the epoch
};

// Receives log lines, one at a time under the logging lock.
class LogSink {
 public:
  LogSink() {}
  virtual ~LogSink() {}
  // The formatted line.
  virtual void OnLogMessage(const std::string& message) { (void)message; }
  // The line in parts; by default hands the formatted line to OnLogMessage.
  virtual void OnLogRecord(const LogRecord& record) { OnLogMessage(record.message); }
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx = ERRCTX_NONE, int err = 0,
             const char* module = nullptr);
  // A line naming a tag instead of a source file.
  LogMessage(const char* file, int line, LoggingSeverity sev, const std::string& tag);
  ~LogMessage();

  static inline bool Loggable(LoggingSeverity sev) { return sev >= GetMinLogSeverity(); }
  std::ostream& stream() { return print_stream_; }

  // Monotonic ms when logging started, and the wall clock (s) then.
  static int64_t LogStartTime();
  static uint32_t WallClockStartTime();

  static void LogContext(int min_sev);
  static void LogThreads(bool on = true);
  static void LogTimestamps(bool on = true);
  static bool IsLoggingThreads();
  static bool IsLoggingTimestamps();

  // Severity of the debugger output (stderr); LS_NONE switches it off.
  static void LogToDebug(LoggingSeverity min_sev);
  static LoggingSeverity GetLogToDebug();
  static void SetLogToStderr(bool log_to_stderr);

  // Adds (or re-adds with a new severity) a sink; removed before it dies.
  static void AddLogToStream(LogSink* stream, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* stream);
  // The severity of that sink, or the lowest of all sinks (LS_NONE: none).
  static int GetLogToStream(LogSink* stream = nullptr);
  static int GetMinLogSeverity();

  // Space separated: "tstamp", "thread", a severity name ("sensitive",
  // "verbose", "info", "warning", "error", "none") setting the debug output,
  // "debug" keeping it.
  static void ConfigureLogging(const char* params);

  // Held while a line is handed to the sinks. Hold it to touch a sink's
  // state from outside the logging calls.
  static CriticalSection& Lock();

 private:
  void Init(const char* file, int line, LoggingSeverity sev, const char* tag);
  static void UpdateMinLogSeverity();

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  const char* file_;
  int line_;
  std::string tag_;
  bool has_tag_ = false;
  std::string extra_;

  RTC_DISALLOW_COPY_AND_ASSIGN(LogMessage);
};

class LogMessageVoidify {
 public:
  LogMessageVoidify() {}
  void operator&(std::ostream&) {}
};

inline bool LogCheckLevel(LoggingSeverity sev) { return LogMessage::GetMinLogSeverity() <= sev; }

// Logs `text` at `sev` as one line per input line.
void LogMultiline(LoggingSeverity sev, const char* label, const std::string& text);

}  // namespace rtc

#define LOG_SEVERITY_PRECONDITION(sev) \
  !(rtc::LogMessage::Loggable(sev)) ? static_cast<void>(0) : rtc::LogMessageVoidify()&

#define LOG(sev) LOG_SEVERITY_PRECONDITION(rtc::sev) rtc::LogMessage(__FILE__, __LINE__, rtc::sev).stream()

// A severity held in a variable.
#define LOG_V(sev) LOG_SEVERITY_PRECONDITION(sev) rtc::LogMessage(__FILE__, __LINE__, sev).stream()

// Prefixed with the function name.
#define LOG_F(sev) LOG(sev) << __FUNCTION__ << ": "
#define LOG_T(sev) LOG(sev) << this << ": "
#define LOG_T_F(sev) LOG(sev) << this << ": " << __FUNCTION__ << ": "

#define LOG_CHECK_LEVEL(sev) rtc::LogCheckLevel(rtc::sev)
#define LOG_CHECK_LEVEL_V(sev) rtc::LogCheckLevel(sev)

#define LOG_E(sev, ctx, err, ...)                                                                           \
  LOG_SEVERITY_PRECONDITION(rtc::sev)                                                                       \
  rtc::LogMessage(__FILE__, __LINE__, rtc::sev, rtc::ERRCTX_##ctx, err, ##__VA_ARGS__).stream()

#define LOG_ERRNO_EX(sev, err) LOG_E(sev, ERRNO, err)
#define LOG_ERRNO(sev) LOG_ERRNO_EX(sev, errno)
#define LOG_ERR_EX(sev, err) LOG_ERRNO_EX(sev, err)
#define LOG_ERR(sev) LOG_ERRNO(sev)

// A line with a tag in place of the source file and line 0.
#define LOG_TAG(sev, tag) LOG_SEVERITY_PRECONDITION(sev) rtc::LogMessage(nullptr, 0, sev, tag).stream()

#endif  // WEBRTC_BASE_LOGGING_H_
