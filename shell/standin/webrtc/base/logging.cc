/*
 * Each log message gathers its text in a stream and hands it out when it is destroyed: to stderr
 * and to the registered sinks, each with its own lowest severity. One mutex guards the sink list,
 * which registration, removal, the severity check and delivery share.
 */
#include "webrtc/base/logging.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace rtc {
namespace {
std::mutex& Lock() {
  // Never freed, so code that logs during static destruction still finds a live mutex; the sink
  // list is kept the same way.
  static std::mutex* m = new std::mutex;
  return *m;
}
struct SinkEntry {
  LogSink* sink;
  LoggingSeverity sev;
};
std::vector<SinkEntry>& Sinks() {
  static auto* v = new std::vector<SinkEntry>;
  return *v;
}
LoggingSeverity g_debug_sev = LS_WARNING;
}  // namespace

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev) : file_(file), line_(line), sev_(sev) {}

LogMessage::~LogMessage() {
  std::string text = stream_.str();
  // Held while the sinks run, and not recursive: a sink must not log, add or remove sinks from
  // OnLogMessage.
  std::lock_guard<std::mutex> lock(Lock());
  if (sev_ >= g_debug_sev) fprintf(stderr, "%s\n", text.c_str());
  for (auto& e : Sinks())
    if (sev_ >= e.sev) e.sink->OnLogMessage(sev_, file_, line_, text);
}

void LogMessage::AddLogToStream(LogSink* stream, LoggingSeverity min_sev) {
  std::lock_guard<std::mutex> lock(Lock());
  Sinks().push_back({stream, min_sev});
}

void LogMessage::RemoveLogToStream(LogSink* stream) {
  std::lock_guard<std::mutex> lock(Lock());
  auto& v = Sinks();
  for (auto it = v.begin(); it != v.end();)
    it = it->sink == stream ? v.erase(it) : it + 1;
}

void LogMessage::LogToDebug(LoggingSeverity min_sev) { g_debug_sev = min_sev; }

bool LogMessage::Loggable(LoggingSeverity sev) {
  std::lock_guard<std::mutex> lock(Lock());
  if (sev >= g_debug_sev) return true;
  for (auto& e : Sinks())
    if (sev >= e.sev) return true;
  return false;
}

void LogMessage::LogThreads(bool) {}
void LogMessage::LogTimestamps(bool) {}

}  // namespace rtc
