// Server bytes as untrusted input: the upgrade answer's header block, then frames decoded
// one after another from the same buffer, as the WebSocket client reads them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "webrtc/base/logging.h"
#include "tovel_rtc/janus/websocketclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::vector<uint8_t> buf(data, data + size);
  size_t offset = 0;
  static const char kEnd[] = "\r\n\r\n";
  const uint8_t* head_end = static_cast<const uint8_t*>(memmem(buf.data(), buf.size(), kEnd, 4));
  if (head_end) {
    std::string head(reinterpret_cast<const char*>(buf.data()), head_end + 4 - buf.data());
    std::string upgrade, accept;
    rtc::ParseWebSocketUpgradeAnswer(head, &upgrade, &accept);
    offset = head.size();
  }
  // A small bound so that the fuzzer reaches both sides of it.
  const uint64_t bound = 1 << 16;
  std::vector<uint8_t> fragments;
  while (offset < buf.size()) {
    rtc::WebSocketFrame frame;
    size_t used = 0;
    rtc::WebSocketDecode r = rtc::DecodeWebSocketFrame(buf.data() + offset, buf.size() - offset, bound, &frame, &used);
    if (r != rtc::kFrameOk) break;
    if (used == 0 || used > buf.size() - offset || frame.length > bound) __builtin_trap();
    if (frame.opcode == 0 && fragments.size() + frame.length <= bound)
      fragments.insert(fragments.end(), frame.payload, frame.payload + frame.length);
    // Re-encoding what was read gives a frame that decodes to the same payload.
    std::vector<uint8_t> again;
    rtc::EncodeWebSocketFrame(frame, &again);
    rtc::WebSocketFrame back;
    size_t back_used = 0;
    if (rtc::DecodeWebSocketFrame(again.data(), again.size(), bound, &back, &back_used) != rtc::kFrameOk ||
        back.length != frame.length || memcmp(back.payload, frame.payload, frame.length) != 0)
      __builtin_trap();
    offset += used;
  }
  return 0;
}
