#ifndef WEBRTC_TRANSPORT_H_
#define WEBRTC_TRANSPORT_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

struct PacketOptions {
  int packet_id = -1;
};

// Where a voice-engine channel with an external transport sends its packets.
// Called on the audio recording thread.
class Transport {
 public:
  virtual bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) = 0;
  virtual bool SendRtcp(const uint8_t* packet, size_t length) = 0;

 protected:
  virtual ~Transport() {}
};

}  // namespace webrtc

#endif  // WEBRTC_TRANSPORT_H_
