/*
 * Builds log lines and hands them to stderr and the registered sinks. A LogMessage gathers
 * streamed text while it lives, and its destructor formats and delivers the line. The sink list is
 * guarded by one lock, while the severities and layout switches are atomics that can be read
 * without it. The lowest severity that any output wants is cached in g_min_sev, so the LOG macros
 * can skip unwanted lines cheaply; changes to an output's severity must refresh it through
 * UpdateMinLogSeverity().
 */
#include "webrtc/base/logging.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "webrtc/base/timeutils.h"

namespace rtc {

namespace {

// Guards the sink list and serialises the delivery of lines.
CriticalSection& LogCrit() {
  // Allocated once and not deleted, so destructors of static objects can still log while the
  // program exits.
  static CriticalSection* crit = new CriticalSection;
  return *crit;
}

std::vector<std::pair<LogSink*, LoggingSeverity>>& Sinks() {
  static auto* sinks = new std::vector<std::pair<LogSink*, LoggingSeverity>>;
  return *sinks;
}

std::atomic<int> g_dbg_sev{LS_WARNING};
std::atomic<int> g_min_sev{LS_WARNING};
std::atomic<bool> g_log_to_stderr{true};
std::atomic<bool> g_thread{false};
std::atomic<bool> g_timestamp{false};

// Per thread, so that a line from another thread waits for the lock and is delivered, while one
// logged from inside a sink is kept from recursing.
thread_local bool t_in_sink = false;

// Cuts after the later of the last slash and the last backslash: "base/x.cc" gives "x.cc", a name
// without either is returned whole. The result points into the argument.
const char* FileName(const char* file) {
  if (!file) return "";
  const char* end1 = strrchr(file, '/');
  const char* end2 = strrchr(file, '\\');
  const char* end = std::max(end1, end2);
  return end ? end + 1 : file;
}

// One clock reading serves both the text and *wall_ms, so they agree: 5 s and 250000000 ns give
// 5250 ms and ".250".
std::string TimePrefix(int64_t* wall_ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *wall_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  struct tm local;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  char buf[32];
  snprintf(buf, sizeof(buf), "[%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

}  // namespace

// Only the pointer to the file name is kept, so it must outlive this object, as __FILE__ does. The
// error text waits in extra_ because it belongs after the streamed text, which does not exist yet.
LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx, int err,
                       const char* module)
    : severity_(sev), file_(file ? file : ""), line_(line) {
  (void)module;
  if (err_ctx == ERRCTX_ERRNO) {
    std::ostringstream tmp;
    tmp << ": [" << err << "] " << strerror(err);
    extra_ = tmp.str();
  }
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev, const std::string& tag)
    : severity_(sev), file_(file ? file : ""), line_(line), tag_(tag), has_tag_(true) {}

// Runs at the end of the LOG statement, when the temporary dies and the text is complete. Severity
// is compared again for each output here, since passing Loggable() only means that at least one of
// them wanted the line.
LogMessage::~LogMessage() {
  LogRecord record;
  record.severity = severity_;
  record.line = line_;
  if (has_tag_) {
    // These pointers lead into tag_, which dies with this object; a sink that keeps a record must
    // copy the strings.
    record.tag = tag_.c_str();
    record.file = tag_.c_str();
    record.file_name = tag_.c_str();
  } else {
    record.file = file_;
    record.file_name = FileName(file_);
  }
  record.text = print_stream_.str() + extra_;
  while (!record.text.empty() && record.text.back() == '\n') record.text.pop_back();
  record.thread_id = static_cast<uint64_t>(gettid());

  std::string prefix = TimePrefix(&record.wall_time_ms);
  if (g_timestamp) {
    int64_t elapsed = TimeMillis() - LogStartTime();
    char buf[32];
    // An elapsed time of 65250 ms is printed as "[065:250] ".
    snprintf(buf, sizeof(buf), "[%03d:%03d] ", static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
    prefix += buf;
  }
  if (g_thread) {
    prefix += "[" + std::to_string(record.thread_id) + "] ";
  }
  record.message = prefix + "(" + record.file_name + ":" + std::to_string(line_) + "): " + record.text + "\n";

  // Written before the lock is taken, so a line logged from within a sink gets here too.
  if (severity_ >= g_dbg_sev && g_log_to_stderr) {
    fputs(record.message.c_str(), stderr);
    fflush(stderr);
  }

  // A sink that logs or removes itself takes this lock again on the same thread, so the lock has
  // to be re-enterable.
  CritScope cs(&LogCrit());
  // A sink that logs while handling a line only reaches stderr.
  if (t_in_sink) return;
  t_in_sink = true;
  // Copy: a sink may remove itself (or another) while handling the line.
  std::vector<std::pair<LogSink*, LoggingSeverity>> sinks = Sinks();
  for (const auto& kv : sinks) {
    if (severity_ < kv.second) continue;
    bool still_added = false;
    // Looks the sink up in the live list by address only, because one removed since the copy was
    // made may already be destroyed and must not be called.
    for (const auto& current : Sinks()) still_added |= current.first == kv.first;
    if (still_added) kv.first->OnLogRecord(record);
  }
  t_in_sink = false;
}

int64_t LogMessage::LogStartTime() {
  // Fixed by the first call, whoever makes it.
  static const int64_t g_start = TimeMillis();
  return g_start;
}

uint32_t LogMessage::WallClockStartTime() {
  static const uint32_t g_start_wallclock = static_cast<uint32_t>(time(nullptr));
  return g_start_wallclock;
}

void LogMessage::LogContext(int min_sev) { (void)min_sev; }

void LogMessage::LogThreads(bool on) { g_thread = on; }

void LogMessage::LogTimestamps(bool on) {
  // Pins the start time before the prefix is switched on, so elapsed times count from here at the
  // latest.
  LogStartTime();
  g_timestamp = on;
}

bool LogMessage::IsLoggingThreads() { return g_thread; }
bool LogMessage::IsLoggingTimestamps() { return g_timestamp; }

void LogMessage::LogToDebug(LoggingSeverity min_sev) {
  CritScope cs(&LogCrit());
  g_dbg_sev = min_sev;
  UpdateMinLogSeverity();
}

LoggingSeverity LogMessage::GetLogToDebug() { return static_cast<LoggingSeverity>(g_dbg_sev.load()); }

void LogMessage::SetLogToStderr(bool log_to_stderr) {
  CritScope cs(&LogCrit());
  g_log_to_stderr = log_to_stderr;
  UpdateMinLogSeverity();
}

void LogMessage::AddLogToStream(LogSink* stream, LoggingSeverity min_sev) {
  if (!stream) return;
  CritScope cs(&LogCrit());
  auto& sinks = Sinks();
  bool found = false;
  // A sink already present only gets its severity replaced; a second entry would deliver each line
  // twice.
  for (auto& kv : sinks) {
    if (kv.first == stream) {
      kv.second = min_sev;
      found = true;
    }
  }
  if (!found) sinks.emplace_back(stream, min_sev);
  UpdateMinLogSeverity();
}

// Lines are delivered under the same lock, so a call from another thread waits for a delivery in
// progress. Once it returns the sink gets no further lines and may be destroyed. An unknown sink
// is ignored.
void LogMessage::RemoveLogToStream(LogSink* stream) {
  CritScope cs(&LogCrit());
  auto& sinks = Sinks();
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(), [stream](const auto& kv) { return kv.first == stream; }),
              sinks.end());
  UpdateMinLogSeverity();
}

int LogMessage::GetLogToStream(LogSink* stream) {
  CritScope cs(&LogCrit());
  // LS_NONE is the highest severity, so it serves as the start of the minimum and as the answer
  // for an unknown sink.
  int sev = LS_NONE;
  for (const auto& kv : Sinks()) {
    if (!stream || stream == kv.first) sev = std::min(sev, static_cast<int>(kv.second));
  }
  return sev;
}

int LogMessage::GetMinLogSeverity() { return g_min_sev.load(std::memory_order_relaxed); }

// The caller holds LogCrit(), as the sink list is walked. With stderr at LS_WARNING and one sink
// at LS_INFO the result is LS_INFO; with stderr off and no sinks it is LS_NONE, which shuts out
// LS_ERROR too.
void LogMessage::UpdateMinLogSeverity() {
  int min_sev = g_log_to_stderr ? g_dbg_sev.load() : static_cast<int>(LS_NONE);
  for (const auto& kv : Sinks()) min_sev = std::min(min_sev, static_cast<int>(kv.second));
  g_min_sev = min_sev;
}

void LogMessage::ConfigureLogging(const char* params) {
  if (!params) return;
  std::istringstream in(params);
  std::string token;
  // Starts from the current level, so parameters without a severity name, or with unknown words,
  // leave it alone. The last name wins: "info error" ends at LS_ERROR.
  int debug_level = GetLogToDebug();
  while (in >> token) {
    if (token == "tstamp") {
      LogTimestamps();
    } else if (token == "thread") {
      LogThreads();
    } else if (token == "sensitive") {
      debug_level = LS_SENSITIVE;
    } else if (token == "verbose") {
      debug_level = LS_VERBOSE;
    } else if (token == "info") {
      debug_level = LS_INFO;
    } else if (token == "warning") {
      debug_level = LS_WARNING;
    } else if (token == "error") {
      debug_level = LS_ERROR;
    } else if (token == "none") {
      debug_level = LS_NONE;
    }
  }
  LogToDebug(static_cast<LoggingSeverity>(debug_level));
}

CriticalSection& LogMessage::Lock() { return LogCrit(); }

void LogMultiline(LoggingSeverity sev, const char* label, const std::string& text) {
  // Saves splitting the text when no output wants it.
  if (!LogMessage::Loggable(sev)) return;
  std::istringstream in(text);
  std::string line;
  // An empty text logs nothing and a final line feed adds no extra line, but empty lines in the
  // middle are kept: "a\n\nb" gives three.
  while (std::getline(in, line)) {
    LOG_V(sev) << (label ? label : "") << (label ? " " : "") << line;
  }
}

}  // namespace rtc
