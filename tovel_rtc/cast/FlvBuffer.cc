/*
 * Holds the unread bytes between read_ and write_ in one heap block, shifting them to the front or
 * into a larger block when the tail is too short. One mutex guards the block, the positions and
 * overflowed_, and Write wakes WaitData. Once set, overflowed_ stays set, even through Reset; Read
 * can still drain what was kept.
 */
#include "tovel_rtc/cast/FlvBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "webrtc/base/logging.h"

namespace tovel_rtc {

FlvBuffer::FlvBuffer() { Reset(); }

FlvBuffer::~FlvBuffer() { Reset(); }

int FlvBuffer::Write(const void* data, int len) {
  if (!data || len <= 0) return len < 0 ? 0 : len;
  std::lock_guard<std::mutex> lock(mutex_);
  if (overflowed_) return len;
  const int unread = write_ - read_;
  // Subtracting from the limit avoids an int overflow in unread + len. Exactly kMaxUnread bytes
  // are still accepted.
  if (unread > kMaxUnread - len) {
    LOG(LS_WARNING) << "FlvBuffer: reader fell " << unread << " bytes behind, dropping the stream";
    overflowed_ = true;
    cond_.notify_all();
    return len;
  }
  if (capacity_ - write_ < len) {
    // With capacity 100, read_ 60, write_ 90 and len 50, the tail has 10 but 70 are free in total,
    // so the 30 unread bytes move to the front.
    if (len < capacity_ - write_ + read_) {
      // Reclaiming the consumed front makes room.
      std::memmove(data_, data_ + read_, unread);
    } else {
      // Growing by four times len spares the next similar writes a new block: a first write of
      // 1000 bytes allocates 4000.
      const int64_t grown = static_cast<int64_t>(capacity_) + 4 * static_cast<int64_t>(len);
      const int new_capacity = static_cast<int>(std::min<int64_t>(grown, kMaxUnread + 4LL * kReadChunk));
      uint8_t* block = static_cast<uint8_t*>(std::malloc(std::max(new_capacity, unread + len)));
      if (!block) {
        LOG(LS_WARNING) << "FlvBuffer: no memory for " << new_capacity << " bytes, dropping the stream";
        overflowed_ = true;
        cond_.notify_all();
        return len;
      }
      if (unread > 0) std::memcpy(block, data_ + read_, unread);
      std::free(data_);
      data_ = block;
      capacity_ = std::max(new_capacity, unread + len);
    }
    read_ = 0;
    write_ = unread;
  }
  std::memcpy(data_ + write_, data, len);
  write_ += len;
  cond_.notify_all();
  return len;
}

int FlvBuffer::Read(void* dst) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int n = std::min(write_ - read_, kReadChunk);
  if (n > 0) {
    std::memcpy(dst, data_ + read_, n);
    read_ += n;
    // Rewinding an empty buffer frees the whole block without moving a byte.
    if (read_ == write_) read_ = write_ = 0;
  }
  return n;
}

bool FlvBuffer::WaitData(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // An overflow also ends the wait, but the result is true only if bytes remain.
  return cond_.wait_for(lock, timeout, [this] { return write_ > read_ || overflowed_; }) && write_ > read_;
}

void FlvBuffer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::free(data_);
  data_ = nullptr;
  capacity_ = read_ = write_ = 0;
  cond_.notify_all();
}

bool FlvBuffer::overflowed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return overflowed_;
}

int FlvBuffer::capacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_;
}

int FlvBuffer::read_position() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_;
}

int FlvBuffer::write_position() {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_;
}

}  // namespace tovel_rtc
