#include "clipsave/Logger.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "clipsave/ClipSaveApi.h"
#include "mp4v2/mp4v2.h"

namespace {

const size_t kLineSize = 4096;
const char kViewerName[] = "Drenic_LogView";
const long kViewerLookupMs = 10000;

std::mutex& LoggerLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: logging may run during exit
  return *m;
}

ClipSaveLogHook g_hook = nullptr;
void* g_hookUser = nullptr;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A folder of this user only: a symbolic link, another user's folder or one others may
// write into is no place to look for the viewer.
bool IsPrivateDir(const char* dir, bool needUserOnly) {
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  return !needUserOnly || (st.st_mode & 077) == 0;
}

// The runtime folder the program keeps its sockets in, found as the program finds it
// ($XDG_RUNTIME_DIR, else /tmp/<uid>, else ~/.cache/runtime-<uid>), but never created
// here: a viewer makes it. Written into `out`; false when there is none of this user.
bool FindRuntimeDir(char* out, size_t size) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && IsPrivateDir(xdg, false)) {
    int n = std::snprintf(out, size, "%s", xdg);
    return n > 0 && static_cast<size_t>(n) < size;
  }
  int n = std::snprintf(out, size, "/tmp/%u", static_cast<unsigned>(getuid()));
  if (n > 0 && static_cast<size_t>(n) < size && IsPrivateDir(out, true)) return true;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return false;
  n = std::snprintf(out, size, "%s/.cache/runtime-%u", home, static_cast<unsigned>(getuid()));
  return n > 0 && static_cast<size_t>(n) < size && IsPrivateDir(out, true);
}

// The log viewer, when running, listens on a datagram socket named after its class in
// the runtime folder. Its presence is looked up at most once per 10 s; a send never
// blocks. Plain data only: lines are logged from other modules' destructors at exit,
// after this file's destructible statics would be gone.
struct ViewerLookup {
  long long lastLookup;
  bool present;
  char path[sizeof(sockaddr_un::sun_path)];
};
ViewerLookup g_viewer = {-kViewerLookupMs - 1, false, {0}};

void SendToViewer(const char* line, size_t length) {
  sockaddr_un addr{};
  {
    std::lock_guard<std::mutex> lock(LoggerLock());
    long long now = NowMs();
    if (now - g_viewer.lastLookup > kViewerLookupMs) {
      g_viewer.lastLookup = now;
      g_viewer.present = false;
      char dir[sizeof(sockaddr_un::sun_path)];
      struct stat st;
      if (FindRuntimeDir(dir, sizeof dir)) {
        int n = std::snprintf(g_viewer.path, sizeof g_viewer.path, "%s/%s", dir, kViewerName);
        // Only a socket of this user is a viewer: lines never go to another user's socket.
        g_viewer.present = n > 0 && static_cast<size_t>(n) < sizeof g_viewer.path &&
                           lstat(g_viewer.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid();
      }
    }
    if (!g_viewer.present) return;
    std::memcpy(addr.sun_path, g_viewer.path, sizeof addr.sun_path);
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  sendto(fd, line, length + 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

void EmitLine(const char* tag, const char* format, va_list ap) {
  char line[kLineSize];
  std::memset(line, 0, sizeof line);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  int prefix = std::snprintf(line, sizeof line, "[%02d-%02d %02d:%02d:%02d.%03d] [%d] (%s:0): ", local.tm_mon + 1,
                             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                             static_cast<int>(tv.tv_usec / 1000), static_cast<int>(syscall(SYS_gettid)), tag);
  if (prefix < 0 || static_cast<size_t>(prefix) >= kLineSize - 2) return;
  size_t room = kLineSize - 2 - static_cast<size_t>(prefix);
  int n = std::vsnprintf(line + prefix, room + 1, format, ap);
  // A message that does not fit is dropped whole, never cut.
  if (n < 0 || static_cast<size_t>(n) > room) return;
  size_t length = static_cast<size_t>(prefix + n);
  if (length == 0 || line[length - 1] != '\n') line[length++] = '\n';
  line[length] = 0;

  ClipSaveLogHook hook;
  void* user;
  {
    std::lock_guard<std::mutex> lock(LoggerLock());
    hook = g_hook;
    user = g_hookUser;
  }
  if (hook) hook(user, tag, line);
  else std::fputs(line, stderr);
  SendToViewer(line, length);
}

}  // namespace

void LogLine(const char* tag, const char* format, ...) {
  if (!tag || !format) return;
  va_list ap;
  va_start(ap, format);
  EmitLine(tag, format, ap);
  va_end(ap);
}

void LogHex(const char* tag, const uint8_t* bytes, unsigned count, const char* format, ...) {
  if (!tag || !bytes || count == 0 || !format) return;
  char title[1025];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(title, sizeof title, format, ap);
  va_end(ap);
  if (n < 0) return;
  try {
    std::string text(title);
    char hex[4];
    for (unsigned i = 0; i < count; ++i) {
      if (i % 16 == 0) text += '\n';
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      text += hex;
    }
    LogLine(tag, "%s", text.c_str());
  } catch (...) {
    // Out of memory for the dump: the line is dropped, as a line that does not fit is.
  }
}

extern "C" CLIPSAVE_API void ClipSaveSetLogHook(ClipSaveLogHook hook, void* user) {
  std::lock_guard<std::mutex> lock(LoggerLock());
  g_hook = hook;
  g_hookUser = user;
}

namespace {
void Mp4LogToLibrary(MP4LogLevel, const char* fmt, va_list ap) {
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, ap);
  LogLine("mp4v2", "%s", line);
}
}  // namespace

void RouteMp4Log() {
  static std::once_flag routed;
  std::call_once(routed, [] { MP4SetLogCallback(Mp4LogToLibrary); });
}
