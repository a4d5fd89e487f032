#ifndef WEBRTC_SYSTEM_WRAPPERS_INCLUDE_TRACE_H_
#define WEBRTC_SYSTEM_WRAPPERS_INCLUDE_TRACE_H_

// The older trace output of the media engine: one message per call, a fixed
// header of kTraceHeaderLength characters followed by the text, handed to the
// registered TraceCallback.
//
// Header layout (71 characters): the level name padded to 9 and "; " (the
// ';' at index 9), "(hh:mm:ss:mmm |%5u) " with the thread id, blanks up to
// index 34, the module name right-aligned in 12, ":" and the id in 5, ";",
// blanks up to index 71.

#include <cstdint>

namespace webrtc {

enum TraceLevel {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceDefault = 0x00ff,
  kTraceModuleCall = 0x0020,
  kTraceMemory = 0x0100,
  kTraceTimer = 0x0200,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
  kTraceTerseInfo = 0x2000,
  kTraceAll = 0xffff
};

enum TraceModule {
  kTraceUndefined = 0,
  kTraceVoice = 0x0001,
  kTraceVideo = 0x0002,
  kTraceUtility = 0x0003,
  kTraceRtpRtcp = 0x0004,
  kTraceTransport = 0x0005,
  kTraceAudioCoding = 0x0007,
  kTraceAudioDevice = 0x0012,
  kTraceVideoCapture = 0x0014,
  kTraceVideoRenderer = 0x0016,
};

class TraceCallback {
 public:
  virtual void Print(TraceLevel level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() {}
  TraceCallback() {}
};

class Trace {
 public:
  static const int kTraceHeaderLength = 71;
  static const int kMaxTraceMessage = 4096;

  static void CreateTrace();
  static void ReturnTrace();

  // Levels (a mask of TraceLevel) that reach the callback.
  static void set_level_filter(int filter);
  static int level_filter();

  // nullptr detaches.
  static int32_t SetTraceCallback(TraceCallback* callback);

  // Formats a message with its header and hands it to the callback.
  static void Add(TraceLevel level, TraceModule module, int32_t id, const char* msg, ...)
      __attribute__((format(printf, 4, 5)));
};

}  // namespace webrtc

#define WEBRTC_TRACE webrtc::Trace::Add

#endif  // WEBRTC_SYSTEM_WRAPPERS_INCLUDE_TRACE_H_
