// Server bytes after the handshake as untrusted input. The first byte picks
// the reader: the player's packet loop (chunks, protocol control, aggregate
// messages), or the answers the client waits for after connect and publish.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "srs_librtmp/srs_kernel_error.h"
#include "srs_librtmp/srs_rtmp_stack.h"
#include "tovel_rtc/capture/rtmp_context.h"
#include "webrtc/base/logging.h"

namespace {

// Reads the fuzzer's bytes; every write succeeds and is dropped.
class MemoryStream : public ISrsProtocolReaderWriter {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int read_fully(void* buf, size_t n) override {
    if (n > size_ - pos_) return ERROR_SOCKET_CLOSED;
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return ERROR_SUCCESS;
  }
  int write(const void*, size_t n) override {
    sent_ += static_cast<int64_t>(n);
    return ERROR_SUCCESS;
  }
  int64_t get_recv_bytes() override { return static_cast<int64_t>(pos_); }
  int64_t get_send_bytes() override { return sent_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int64_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  MemoryStream* io = new MemoryStream(data + 1, size - 1);
  tovel_rtc::Context context;
  context.skt = nullptr;
  context.rtmp = new SrsRtmpClient(io);
  if (mode == 0) {
    for (int i = 0; i < 10000; ++i) {
      char type = 0;
      uint32_t ts = 0;
      char* payload = nullptr;
      int n = 0;
      if (tovel_rtc::ReadPacket(&context, &type, &ts, &payload, &n) != ERROR_SUCCESS) break;
      delete[] payload;
    }
  } else if (mode == 1) {
    context.rtmp->connect_app("live", "rtmp://127.0.0.1/live");
  } else {
    int stream_id = 0;
    context.rtmp->publish("x", stream_id);
  }
  delete io;
  return 0;
}
