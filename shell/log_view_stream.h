// The program's log sink: rotating files in the log folder plus the outside log viewer.
#ifndef SHELL_LOG_VIEW_STREAM_H_
#define SHELL_LOG_VIEW_STREAM_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "webrtc/base/logging.h"

// At most |count| files "<prefix>_<index>" of at most |max_bytes| each in |folder|; index 0
// is always the file being written. Writes go straight to the file (no buffering).
class RotatingLogFile {
 public:
  RotatingLogFile(const std::string& folder, const std::string& prefix, size_t max_bytes, int count);
  ~RotatingLogFile();

  // Starts a new file 0, shifting the files of earlier runs up by one index.
  bool Open();
  bool Write(const char* data, size_t len);
  // Closes the current file and starts a new one (used before the folder is archived).
  void Rotate();
  std::string FileName(int index) const;
  bool is_open() const { return fd_ >= 0; }

 private:
  bool OpenCurrent();

  std::string folder_;
  std::string prefix_;
  size_t max_bytes_;
  int count_;
  int fd_ = -1;
  size_t written_ = 0;
};

class LogViewStream : public rtc::LogSink {
 public:
  static constexpr int kMaxFiles = 8;
  static constexpr size_t kFileBytes = 0x200000;
  static LogViewStream* GetInstance();

  ~LogViewStream() override;

  void Setup(int severity, int files, const char* folder);
  void OnLogMessage(const std::string& message) override;
  void OnLogRecord(const rtc::LogRecord& record) override;
  // One trace message of the media engine (a 71-character header, then the text).
  void Print(int level, const char* message, int length);
  // Flushes and starts a new log file.
  void RotateFiles();

  // "[MM-DD hh:mm:ss.mmm] "
  static std::string TimePrefix(const struct tm& t, int millis);
  // A whole line in the program's layout, ending in "\n".
  static std::string FormatLine(const struct tm& t, int millis, bool thread_ids, long tid,
                                const char* file_or_tag, int line, const std::string& text);
  // The trace message reformatted; empty when it is dropped (71 characters or fewer).
  static std::string FormatTrace(const struct tm& t, int millis, long tid, const char* message, int length);

 private:
  LogViewStream() = default;
  void WriteLine(const std::string& line);

  std::mutex mutex_;  // guards the file stream against Setup and RotateFiles
  std::unique_ptr<RotatingLogFile> stream_;
  bool attached_ = false;
};

// Sets up logging: rotating files in |folder| (when not empty) at |severity|, at most 8 files.
void InitLog(const char* folder, int severity, int files);
// The log folder with its trailing separator; empty until InitLog got a folder.
std::string GetLogFolder();
// The cache folder: "temp" until logging is set up, then "temp/" beside the log folder.
std::string GetCacheFolder();
// Users of the cache folder (HTTP media cache, sound engine) register here; called by InitLog.
void AddCacheFolderListener(std::function<void(const std::string&)> listener);

// Hands one line to the outside log viewer (a datagram socket "Drenic_LogView" in the
// runtime folder); returns the bytes sent, 0 without a viewer. Never blocks.
int SendToLogViewer(const char* bytes, size_t length);
// The viewer socket path (runtime folder + "/Drenic_LogView").
std::string LogViewerSocketPath();

void LogTagged(const char* tag, const std::string& text);
void LogCefConsole(const std::string& source, int line, const std::string& text);
// Whether lines carry the thread id (switched on by InitLog).
bool LogThreadIdsEnabled();

// Logs entry to and exit from a scope, with the time spent and a mark for slow calls.
class ScopeTrace {
 public:
  static constexpr unsigned kNoBudget = 0xFFFFFFFFu;
  ScopeTrace(int severity, const char* file, int line, const char* function, unsigned budget_ms);
  ~ScopeTrace();

  static std::string NameOf(const char* function);
  static std::string ExitText(const std::string& name, unsigned elapsed_ms, unsigned budget_ms);

 private:
  int severity_;
  const char* file_;
  int line_;
  std::string name_;
  int64_t start_ms_;
  unsigned budget_ms_;
};

#endif  // SHELL_LOG_VIEW_STREAM_H_
