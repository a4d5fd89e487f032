/*
 * Gathers the text of one log message and writes it in one piece when the message object is
 * destroyed, to the log file or, with none open, to stderr. Path, handle, threshold and byte count
 * are process-wide and guarded by g_mutex; it is not recursive, so the helpers ending in Locked
 * expect the caller to hold it. SetLogFile() chooses the target and rotates the old logs. The
 * threshold is applied through IsOn(); the destructor does not look at it.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <mutex>

#include "include/base/cef_logging.h"

namespace cef_logging {
namespace {
std::mutex g_mutex;
std::string g_path;
FILE* g_file = nullptr;
int g_min = LOG_INFO;
// Counts what this process wrote since the file was opened; bytes that an appended-to file already
// held are not included.
size_t g_written = 0;

// The log of one run is bounded; the runs before are kept as <path>.1 to <path>.3.
constexpr size_t kMaxLogBytes = 8u << 20;
constexpr int kKeptLogs = 3;

// Shifts <path> to <path>.1, <path>.1 to <path>.2 ..., dropping the oldest. Renames move
// the names themselves: a link is moved, never followed.
void RotateLocked() {
  // Goes from the oldest down so that no log is overwritten before it has moved: x.2 to x.3, x.1
  // to x.2, then x to x.1. A rename whose source does not exist fails and is ignored.
  for (int i = kKeptLogs; i >= 1; --i) {
    std::string from = i == 1 ? g_path : g_path + "." + std::to_string(i - 1);
    std::rename(from.c_str(), (g_path + "." + std::to_string(i)).c_str());
  }
}

void OpenLocked() {
  g_written = 0;
  g_file = g_path.empty() ? nullptr : fopen(g_path.c_str(), "a");
}

const char* Name(int severity) {
  switch (severity) {
    case LOG_VERBOSE:
      return "VERBOSE";
    case LOG_INFO:
      return "INFO";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR";
    default:
      return "FATAL";
  }
}
}  // namespace

void SetLogFile(const std::string& path, int min_severity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_file) fclose(g_file);
  g_file = nullptr;
  g_path = path;
  g_min = min_severity;
  if (!path.empty()) RotateLocked();
  OpenLocked();
}

std::string GetLogFile() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_path;
}

bool IsOn(int severity) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return severity >= g_min;
}

LogMessage::LogMessage(const char* file, int line, int severity) : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  // Chromium's layout: [pid:tid:MMDD/hhmmss.mmm:SEVERITY:file(line)] text
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  struct tm tmv;
  localtime_r(&t, &tmv);
  const char* base = file_;
  for (const char* p = file_; *p; ++p)
    if (*p == '/') base = p + 1;
  char head[160];
  snprintf(head, sizeof(head), "[%d:%ld:%02d%02d/%02d%02d%02d.%03d:%s:%s(%d)] ", static_cast<int>(getpid()),
           static_cast<long>(syscall(SYS_gettid)), tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
           ms, Name(severity_), base, line_);
  std::string text = head + stream_.str() + "\n";
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked before the write, so a message that would pass the limit goes whole into the new file.
  if (g_file && g_written + text.size() > kMaxLogBytes) {
    fclose(g_file);
    RotateLocked();
    OpenLocked();
  }
  if (g_file) {
    fwrite(text.data(), 1, text.size(), g_file);
    fflush(g_file);
    g_written += text.size();
  } else {
    std::cerr << text;
  }
}

}  // namespace cef_logging
