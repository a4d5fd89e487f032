// The byte queue between a capture's FLV writer (one writer thread) and one
// "/window.flv" response (one reader): the writer appends every tag it sends to
// its sinks, the response drains it 4096 bytes at a time.
#ifndef TOVEL_RTC_CAST_FLVBUFFER_H_
#define TOVEL_RTC_CAST_FLVBUFFER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "clipsave/ClipSaveApi.h"

namespace tovel_rtc {

class FlvBuffer : public IWriteStream {
 public:
  static constexpr int kReadChunk = 4096;
  // A client that stops reading must not make the program hold the whole
  // stream: past this many unread bytes the buffer drops what comes and is
  // marked overflowed, and its response ends.
  static constexpr int kMaxUnread = 32 * 1024 * 1024;

  FlvBuffer();
  ~FlvBuffer();
  FlvBuffer(const FlvBuffer&) = delete;
  FlvBuffer& operator=(const FlvBuffer&) = delete;

  // Appends `len` bytes; returns `len` (also when they were dropped).
  int Write(const void* data, int len) override;
  // Moves up to kReadChunk bytes into `dst`; the count, 0 when empty.
  int Read(void* dst);
  // Waits up to `timeout` for unread bytes; true when there are some.
  bool WaitData(std::chrono::milliseconds timeout);
  void Reset();

  bool overflowed();
  int capacity();
  int read_position();
  int write_position();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int capacity_ = 0;
  int read_ = 0;
  int write_ = 0;
  uint8_t* data_ = nullptr;
  bool overflowed_ = false;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAST_FLVBUFFER_H_
