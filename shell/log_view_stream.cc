/*
 * Receives the program's log messages, formats them as lines and sends each to a local viewer
 * socket and to a set of rotating files. InitLog records the folders, attaches the single
 * LogViewStream to the rtc logging and tells listeners where the cache folder is. Records, plain
 * messages and WebRTC traces arrive by separate entry points and meet in WriteLine, where a mutex
 * guards the file against a concurrent rotation. ScopeTrace and the tagged helpers are producers
 * that feed the same logging.
 */
#include "log_view_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "module_path.h"

namespace {

std::atomic<bool> g_thread_ids{false};
std::mutex g_folder_mutex;
std::string g_log_folder;
std::string g_cache_folder = "temp";
// Allocated once and not freed, so the list stays usable while other static objects are destroyed
// at exit.
std::vector<std::function<void(const std::string&)>>& CacheListeners() {
  static auto* v = new std::vector<std::function<void(const std::string&)>>;
  return *v;
}

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void LocalNow(struct tm* t, int* millis) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  localtime_r(&secs, t);
  *millis = static_cast<int>(ms % 1000);
}

// A steady clock, so elapsed times do not jump when the system time is changed.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns a pointer into |path|, not a copy. "src/a.cc" gives "a.cc"; a tag without separators
// comes back whole, and null gives "".
const char* AfterLastSeparator(const char* path) {
  if (!path) return "";
  const char* p = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\') p = c + 1;
  return p;
}

std::string RuntimeFolder() {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, because the socket path would then depend on the current folder.
  if (xdg && xdg[0] == '/') return xdg;
  return "/tmp/" + std::to_string(getuid());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// RotatingLogFile

RotatingLogFile::RotatingLogFile(const std::string& folder, const std::string& prefix, size_t max_bytes, int count)
    : folder_(folder), prefix_(prefix), max_bytes_(max_bytes), count_(std::max(count, 1)) {
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) close(fd_);
}

std::string RotatingLogFile::FileName(int index) const { return folder_ + prefix_ + "_" + std::to_string(index); }

// Opening is a rotation: the previous run's file 0 moves to index 1 instead of being truncated.
bool RotatingLogFile::Open() {
  Rotate();
  return fd_ >= 0;
}

bool RotatingLogFile::OpenCurrent() {
  // Truncation matches the reset of written_ below. Mode 0600 keeps the log private to the user,
  // and O_CLOEXEC keeps the descriptor out of programs started from here.
  fd_ = open(FileName(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  written_ = 0;
  return fd_ >= 0;
}

void RotatingLogFile::Rotate() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  // The oldest file goes; the others move up one index; a new file 0 starts.
  unlink(FileName(count_ - 1).c_str());
  // Runs from the top down so that each target name is already free. With three files: _2 is
  // deleted, _1 becomes _2, _0 becomes _1. Renames of files that do not exist yet fail, and that
  // is ignored.
  for (int i = count_ - 1; i > 0; --i) rename(FileName(i - 1).c_str(), FileName(i).c_str());
  OpenCurrent();
}

bool RotatingLogFile::Write(const char* data, size_t len) {
  if (fd_ < 0) return false;
  // A line never straddles two files; a file holds at most max_bytes_ unless one line is larger.
  if (written_ > 0 && written_ + len > max_bytes_) {
    Rotate();
    if (fd_ < 0) return false;
  }
  size_t done = 0;
  // write may accept only part of the data or be interrupted by a signal; the loop carries on from
  // where it stopped.
  while (done < len) {
    ssize_t n = write(fd_, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  written_ += len;
  return true;
}

// ---------------------------------------------------------------------------------------
// LogViewStream

LogViewStream* LogViewStream::GetInstance() {
  // Function-local static: destroyed at exit, which detaches it from the logging.
  static LogViewStream instance;
  return &instance;
}

LogViewStream::~LogViewStream() {
  // Detached before the file is closed, and outside mutex_, because a logging thread takes that
  // mutex in WriteLine.
  if (attached_) rtc::LogMessage::RemoveLogToStream(this);
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.reset();
}

void LogViewStream::Setup(int severity, int files, const char* folder) {
  // Severity LS_NONE or a missing folder means file logging is off: the object is only detached.
  if (severity >= rtc::LS_NONE || !folder || !*folder) {
    if (attached_) rtc::LogMessage::RemoveLogToStream(this);
    attached_ = false;
    return;
  }
  std::string dir = folder;
  if (!CreateFolders(dir)) LOG(LS_WARNING) << "LogViewStream::Setup: unable to create " << dir;
  // The rotation needs two files; more than eight are never kept.
  int n = std::clamp(files, 2, kMaxFiles);
  auto stream = std::make_unique<RotatingLogFile>(dir, "tovel", kFileBytes, n);
  // Files of a run that kept more of them.
  for (int i = n; i <= 98; ++i) {
    std::string name = stream->FileName(i);
    if (!FileExists(name)) break;
    unlink(name.c_str());
  }
  if (severity < rtc::LS_SENSITIVE) severity = rtc::LS_SENSITIVE;
  // Detached first so that a repeated Setup registers the object once, with the new severity.
  if (attached_) rtc::LogMessage::RemoveLogToStream(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old stream must be closed before Open, since both use the same file names and Open
    // renames them.
    stream_.reset();
    if (!stream->Open()) fprintf(stderr, "LogViewStream: unable to open %s\n", stream->FileName(0).c_str());
    // Kept even when Open failed: Write then returns false, and a later RotateFiles tries to open
    // file 0 again.
    stream_ = std::move(stream);
  }
  rtc::LogMessage::AddLogToStream(this, static_cast<rtc::LoggingSeverity>(severity));
  attached_ = true;
}

// The viewer is served before the mutex is taken, so socket work does not hold up threads waiting
// for the file. Failures of either target are not reported to the caller.
void LogViewStream::WriteLine(const std::string& line) {
  SendToLogViewer(line.c_str(), line.size() + 1);  // the terminating NUL travels too
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->Write(line.data(), line.size());
}

void LogViewStream::OnLogMessage(const std::string& message) {
  if (!message.empty() && message.back() != '\n') {
    WriteLine(message + "\n");
  } else {
    WriteLine(message);
  }
}

void LogViewStream::OnLogRecord(const rtc::LogRecord& record) {
  struct tm t;
  time_t secs = static_cast<time_t>(record.wall_time_ms / 1000);
  localtime_r(&secs, &t);
  int ms = static_cast<int>(record.wall_time_ms % 1000);
  // A tag takes the place of the file name in the printed line.
  const char* source = record.tag ? record.tag : record.file_name;
  WriteLine(FormatLine(t, ms, g_thread_ids, static_cast<long>(record.thread_id), source, record.line, record.text));
}

void LogViewStream::Print(int, const char* message, int length) {
  struct tm t;
  int ms;
  LocalNow(&t, &ms);
  // An empty result means the trace had no text after its header, and nothing is logged.
  std::string line = FormatTrace(t, ms, CurrentThreadId(), message, length);
  if (!line.empty()) OnLogMessage(line);
}

// Afterwards the previous content sits complete and closed in file 1, and new lines go to an empty
// file 0; ZipLogFolder relies on this.
void LogViewStream::RotateFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->Rotate();
}

std::string LogViewStream::TimePrefix(const struct tm& t, int millis) {
  char buf[64];
  // tm_mon counts from 0, hence the + 1. The result looks like "[03-05 14:07:09.042] ".
  snprintf(buf, sizeof(buf), "[%02d-%02d %02d:%02d:%02d.%03d] ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, millis);
  return buf;
}

// Builds "[03-05 14:07:09.042] [4321] (a.cc:12): text" and ends it with exactly one added newline
// if the text has none; the thread id part is optional.
std::string LogViewStream::FormatLine(const struct tm& t, int millis, bool thread_ids, long tid,
                                      const char* file_or_tag, int line, const std::string& text) {
  std::string out = TimePrefix(t, millis);
  if (thread_ids) out += "[" + std::to_string(tid) + "] ";
  out += "(";
  out += AfterLastSeparator(file_or_tag);
  out += ":" + std::to_string(line) + "): " + text;
  if (out.back() != '\n') out += '\n';
  return out;
}

std::string LogViewStream::FormatTrace(const struct tm& t, int millis, long tid, const char* message, int length) {
  const int kHeader = 71;
  // Guarantees that the 60 positions scanned below exist and that some text follows the header.
  if (!message || length <= kHeader) return std::string();
  std::string out = TimePrefix(t, millis);
  char hex[32];
  snprintf(hex, sizeof(hex), "[%lx] ", tid);
  out += hex;
  // Condenses the header. Blanks up to position 34 are dropped, later runs shrink to one. The
  // first ";" before 34 becomes "(" and jumps to 34; a ";" from there on ends the scan. "AB ;"
  // followed at 34 by "  x  y;" gives "AB(x y".
  for (int i = 0; i < 60; ++i) {
    char c = message[i];
    if (c == ' ') {
      if (i > 34 && out.back() != ' ' && out.back() != '(') out += c;
    } else if (c == ';') {
      if (i >= 34) break;
      out += '(';
      i = 33;  // resume at position 34
    } else {
      out += c;
    }
  }
  // Nothing but blanks stood between the bracket and the end of the scan, so a general source name
  // fills it.
  if (out.back() == '(') out += "webrtc";
  out += "): ";
  out.append(message + kHeader, static_cast<size_t>(length - kHeader));
  if (out.back() != '\n') out += '\n';
  // Caps a line at 4095 bytes with its newline: 5000 bytes are cut to 4094 and the newline is put
  // back.
  if (out.size() > 4095) {
    out.resize(4094);
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------

void InitLog(const char* folder, int severity, int files) {
  g_thread_ids = true;
  rtc::LogMessage::LogThreads(true);
  // Lines get their own time from TimePrefix, so the logging's timestamps are turned off.
  rtc::LogMessage::LogTimestamps(false);
  if (folder && *folder) {
    std::string dir = folder;
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    std::string parent = dir.substr(0, dir.size() - 1);
    size_t sep = parent.find_last_of("/\\");
    // The cache folder is a sibling of the log folder: "/home/u/log/" gives "/home/u/temp/", and a
    // bare "log" gives "temp/".
    std::string cache = (sep == std::string::npos ? std::string() : parent.substr(0, sep + 1)) + "temp/";
    {
      // Released before Setup and the listeners run: a listener that calls GetCacheFolder would
      // otherwise block on this mutex.
      std::lock_guard<std::mutex> lock(g_folder_mutex);
      g_log_folder = dir;
      g_cache_folder = cache;
    }
    LogViewStream::GetInstance()->Setup(severity, files, dir.c_str());
    for (auto& listener : CacheListeners()) listener(cache);
  }
  // Brings any integer into the severity range before the cast to the enum.
  int debug_sev = std::clamp(severity, static_cast<int>(rtc::LS_SENSITIVE), static_cast<int>(rtc::LS_NONE));
  rtc::LogMessage::LogToDebug(static_cast<rtc::LoggingSeverity>(debug_sev));
  LOG_V(static_cast<rtc::LoggingSeverity>(debug_sev)) << "InitLog :" << severity << ", szDir "
                                                      << (folder ? folder : "");
}

std::string GetLogFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_log_folder;
}

std::string GetCacheFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_cache_folder;
}

// Called only by later InitLog calls that name a folder, not for one already set, so register
// before InitLog.
void AddCacheFolderListener(std::function<void(const std::string&)> listener) {
  CacheListeners().push_back(std::move(listener));
}

bool LogThreadIdsEnabled() { return g_thread_ids; }

std::string LogViewerSocketPath() { return RuntimeFolder() + "/Drenic_LogView"; }

int SendToLogViewer(const char* bytes, size_t length) {
  static std::mutex lookup_mutex;
  static int64_t last_lookup = 0;
  static bool looked_up = false;
  static bool viewer = false;
  static std::string path;
  {
    std::lock_guard<std::mutex> lock(lookup_mutex);
    int64_t now = MonotonicMs();
    // The lookup result is reused for 30 seconds to spare a file system check per line; a viewer
    // started in between is noticed at the first line after that.
    if (!looked_up || now - last_lookup > 30000) {
      looked_up = true;
      last_lookup = now;
      path = LogViewerSocketPath();
      struct stat st;
      // Only a socket of this user is a viewer: lines never go to another user's socket.
      viewer = lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid();
    }
    if (!viewer) return 0;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // An exact fit is refused too: one byte must remain for the terminating NUL, which the memset
  // supplies.
  if (path.size() >= sizeof(addr.sun_path)) return 0;
  memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Neither blocks nor raises SIGPIPE: when the viewer is gone or its queue is full, the line is
  // lost to it and 0 is returned.
  ssize_t n = sendto(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                     sizeof(addr));
  close(fd);
  return n > 0 ? static_cast<int>(n) : 0;
}

void LogTagged(const char* tag, const std::string& text) {
  // Checked first so that no message is built when the level is off.
  if (!rtc::LogMessage::Loggable(rtc::LS_INFO)) return;
  rtc::LogMessage(nullptr, 0, rtc::LS_INFO, std::string(tag ? tag : "")).stream() << text;
}

void LogCefConsole(const std::string& source, int line, const std::string& text) {
  if (!rtc::LogMessage::Loggable(rtc::LS_WARNING)) return;
  rtc::LogMessage(nullptr, line, rtc::LS_WARNING, std::string("cef")).stream() << source << "> " << text;
}

// ---------------------------------------------------------------------------------------
// ScopeTrace

std::string ScopeTrace::NameOf(const char* function) {
  if (!function) return "UNDEFINED_MODULE";
  // Keeps what follows the last colon: "Room::Join" gives "Join".
  const char* colon = strrchr(function, ':');
  return colon ? std::string(colon + 1) : std::string(function);
}

std::string ScopeTrace::ExitText(const std::string& name, unsigned elapsed_ms, unsigned budget_ms) {
  std::string text = "it took " + std::to_string(elapsed_ms) + " ms, exit " + name;
  // Only exceeding the budget adds the marker; 100 ms of a budget of 100 does not.
  if (elapsed_ms > budget_ms) text += ". +++MORE TIME NEEDED+++";
  return text;
}

// The start time is taken even when the severity is off, so the destructor, which checks again,
// can report a correct duration if logging was enabled meanwhile.
ScopeTrace::ScopeTrace(int severity, const char* file, int line, const char* function, unsigned budget_ms)
    : severity_(severity), file_(file), line_(line), name_(NameOf(function)), start_ms_(MonotonicMs()),
      budget_ms_(budget_ms) {
  auto sev = static_cast<rtc::LoggingSeverity>(severity_);
  if (rtc::LogMessage::Loggable(sev)) rtc::LogMessage(file_, line_, sev).stream() << "come in " << name_;
}

ScopeTrace::~ScopeTrace() {
  auto sev = static_cast<rtc::LoggingSeverity>(severity_);
  if (!rtc::LogMessage::Loggable(sev)) return;
  unsigned elapsed = static_cast<unsigned>(MonotonicMs() - start_ms_);
  rtc::LogMessage(file_, line_, sev).stream() << ExitText(name_, elapsed, budget_ms_);
}
