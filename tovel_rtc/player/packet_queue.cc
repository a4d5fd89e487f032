/*
 * Turns raw media units into immutable, padded packets and passes them between threads. Each queue
 * call takes the mutex for itself, so two calls in a row are not atomic together. The bytes are
 * copied once, when a packet is built; after that only shared pointers move.
 */
#include "tovel_rtc/player/packet_queue.h"

#include <cstring>

namespace tovel_rtc {

Packet::Packet(const void* bytes, uint32_t length, uint64_t dts, uint64_t pts, bool key)
    : data(length + kPadding, 0), length(length), pts(pts), dts(dts), key(key) {
  if (bytes && length) std::memcpy(data.data(), bytes, length);
}

const PacketPtr& FlushMarker() {
  static const PacketPtr marker = std::make_shared<const Packet>();
  return marker;
}

void PacketQueue::Push(const void* data, uint32_t length, uint64_t dts, uint64_t pts, bool key) {
  if (!data || length == 0) return;
  // Built before the lock is taken, so copying a large picture does not hold up the consumer.
  auto packet = std::make_shared<const Packet>(data, length, dts, pts, key);
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back(std::move(packet));
  if (key) keyTimestamp_ = dts;
}

void PacketQueue::Push(const PacketPtr& packet) {
  if (!packet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.push_back(packet);
}

PacketPtr PacketQueue::PopFront() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packets_.empty()) return nullptr;
  PacketPtr p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

int PacketQueue::DropUntilKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 stands for "no key packet yet"; dropping then would empty the queue.
  if (keyTimestamp_ == 0) return 0;
  int dropped = 0;
  // With dts 0, 40, 80, 120 and the last key at 80, two packets go and 80 becomes the front.
  while (!packets_.empty() && packets_.front()->dts != keyTimestamp_) {
    packets_.pop_front();
    ++dropped;
  }
  return dropped;
}

uint64_t PacketQueue::Span() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packets_.empty()) return 0;
  if (packets_.size() == 1) return 1;
  const uint64_t first = packets_.front()->dts, last = packets_.back()->dts;
  return last > first ? last - first : 0;
}

void PacketQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
  keyTimestamp_ = 0;
}

uint64_t PacketQueue::key_timestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyTimestamp_;
}

size_t PacketQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

}  // namespace tovel_rtc
