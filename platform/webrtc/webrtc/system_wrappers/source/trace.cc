/*
 * Builds one fixed-width header plus formatted text per trace call and passes it to a single
 * process-wide callback. Add first tests the level mask without a lock, then holds one mutex while
 * it reads the callback, formats and delivers. Messages therefore reach the callback one at a
 * time, and nothing is formatted when no callback is set.
 */
#include "webrtc/system_wrappers/include/trace.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace webrtc {

namespace {

std::mutex& TraceMutex() {
  // Allocated once and never freed, so tracing still works while static objects are being
  // destroyed at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}
TraceCallback* g_callback = nullptr;
std::atomic<int> g_level_filter{kTraceDefault};

// No name is longer than 9 characters, which keeps the ';' at index 9.
const char* LevelName(TraceLevel level) {
  switch (level) {
    case kTraceApiCall:
      return "API";
    case kTraceWarning:
      return "WARNING";
    case kTraceError:
      return "ERROR";
    case kTraceCritical:
      return "CRITICAL";
    case kTraceInfo:
      return "DEBUGINFO";
    case kTraceMemory:
      return "MEMORY";
    case kTraceTimer:
      return "TIMER";
    case kTraceStream:
      return "STREAM";
    case kTraceDebug:
      return "DEBUG";
    case kTraceModuleCall:
      return "MODULE";
    case kTraceTerseInfo:
      return "TERSEINFO";
    default:
      return "STATEINFO";
  }
}

const char* ModuleName(TraceModule module) {
  switch (module) {
    case kTraceVoice:
      return "VOICE";
    case kTraceVideo:
      return "VIDEO";
    case kTraceUtility:
      return "UTILITY";
    case kTraceRtpRtcp:
      return "RTP/RTCP";
    case kTraceTransport:
      return "TRANSPORT";
    case kTraceAudioCoding:
      return "AUDIO CODING";
    case kTraceAudioDevice:
      return "AUDIO DEVICE";
    case kTraceVideoCapture:
      return "VIDEO CAPTUR";
    case kTraceVideoRenderer:
      return "VIDEO RENDER";
    default:
      return "UNDEFINED";
  }
}

void Pad(std::string* s, size_t width) {
  if (s->size() < width) s->append(width - s->size(), ' ');
}

}  // namespace

void Trace::CreateTrace() {}
void Trace::ReturnTrace() {}

void Trace::set_level_filter(int filter) { g_level_filter = filter; }
int Trace::level_filter() { return g_level_filter; }

int32_t Trace::SetTraceCallback(TraceCallback* callback) {
  // Waits for a Print in progress, so once this returns the previous callback is no longer in use.
  std::lock_guard<std::mutex> lock(TraceMutex());
  g_callback = callback;
  return 0;
}

void Trace::Add(TraceLevel level, TraceModule module, int32_t id, const char* msg, ...) {
  if (!(g_level_filter & level)) return;
  std::lock_guard<std::mutex> lock(TraceMutex());
  if (!g_callback) return;

  std::string header = LevelName(level);
  Pad(&header, 9);
  header += "; ";
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  // At most 22 characters after the 11 so far, making 33; the modulo keeps the thread id within
  // five digits.
  snprintf(buf, sizeof(buf), "(%2d:%2d:%2d:%3d |%5u) ", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000), static_cast<unsigned>(gettid() % 100000));
  header += buf;
  Pad(&header, 34);
  header.resize(34);
  snprintf(buf, sizeof(buf), "%12.12s:%5d;", ModuleName(module), static_cast<int>(id % 100000));
  header += buf;
  Pad(&header, kTraceHeaderLength);
  header.resize(kTraceHeaderLength);

  char text[kMaxTraceMessage];
  va_list args;
  va_start(args, msg);
  // Leaves 4096 - 71 - 1 = 4024 bytes, so text beyond 4023 characters is cut.
  vsnprintf(text, sizeof(text) - kTraceHeaderLength - 1, msg, args);
  va_end(args);
  std::string message = header + text;
  // Runs under the mutex, which is not recursive: a callback must not call Add or
  // SetTraceCallback. The text is valid only during the call.
  g_callback->Print(level, message.c_str(), static_cast<int>(message.size()));
}

}  // namespace webrtc
