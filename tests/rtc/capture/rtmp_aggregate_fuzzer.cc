// An aggregate message's payload as untrusted input, split as the player's
// packet reader splits it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "srs_librtmp/srs_rtmp_stack.h"
#include "tovel_rtc/capture/rtmp_context.h"
#include "webrtc/base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  SrsCommonMessage msg;
  msg.header.message_type = RTMP_MSG_AggregateMessage;
  // The first four input bytes become the message's time, high byte first, so the fuzzer also
  // reaches large base times; the rest is the payload.
  msg.header.timestamp = static_cast<int64_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
  msg.size = static_cast<int>(size - 4);
  msg.payload = new char[size - 4 + 1];
  std::memcpy(msg.payload, data + 4, size - 4);
  std::deque<SrsCommonMessage*> cache;
  tovel_rtc::SplitAggregate(msg, &cache);
  // The split messages belong to the caller, including those cached before a failure.
  for (SrsCommonMessage* m : cache) delete m;
  return 0;
}
