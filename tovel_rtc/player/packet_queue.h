// Compressed media between the read thread and its consumers: a Packet holds
// one unit's bytes and times; a PacketQueue keeps them in arrival order under
// its own mutex and remembers where the last key packet begins.
#ifndef TOVEL_RTC_PLAYER_PACKET_QUEUE_H_
#define TOVEL_RTC_PLAYER_PACKET_QUEUE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace tovel_rtc {

struct Packet {
  // Zero bytes the video decoders may read past the end.
  static constexpr size_t kPadding = 8;

  Packet() = default;
  Packet(const void* bytes, uint32_t length, uint64_t dts, uint64_t pts, bool key);

  const uint8_t* bytes() const { return data.data(); }
  std::vector<uint8_t> data;  // length + kPadding bytes
  uint32_t length = 0;
  uint64_t pts = 0;
  uint64_t dts = 0;
  bool key = false;
};

using PacketPtr = std::shared_ptr<const Packet>;

// The one packet that tells the video thread to start a new decoder; known by identity.
const PacketPtr& FlushMarker();

class PacketQueue {
 public:
  // Ignores null data or length 0; a key packet marks the key timestamp.
  void Push(const void* data, uint32_t length, uint64_t dts, uint64_t pts, bool key);
  void Push(const PacketPtr& packet);
  PacketPtr PopFront();
  // Drops packets until the one at the key timestamp; how many went.
  int DropUntilKey();
  // ms covered: 0 empty, 1 with one packet, else last dts - first dts.
  uint64_t Span() const;
  void Clear();
  uint64_t key_timestamp() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::list<PacketPtr> packets_;
  uint64_t keyTimestamp_ = 0;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_PACKET_QUEUE_H_
