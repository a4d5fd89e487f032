#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_NETWORK_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_NETWORK_H_

#include <cstddef>

namespace webrtc {

class Transport;
class VoiceEngine;

// A channel's packets go to an external transport, and what arrives is handed
// in here. Received packets are untrusted: a packet that is not RTP version 2,
// is cut short, or carries another payload type or an odd payload is dropped
// (-1).
class VoENetwork {
 public:
  static VoENetwork* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  // The transport must outlive its registration.
  virtual int RegisterExternalTransport(int channel, Transport& transport) = 0;
  // Once this returns the transport is not called again.
  virtual int DeRegisterExternalTransport(int channel) = 0;
  virtual int ReceivedRTPPacket(int channel, const void* data, size_t length) = 0;
  virtual int ReceivedRTCPPacket(int channel, const void* data, size_t length) = 0;

 protected:
  virtual ~VoENetwork() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_NETWORK_H_
