#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_CODEC_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_CODEC_H_

#include "webrtc/common_types.h"

namespace webrtc {

class VoiceEngine;

// Codecs of a channel. This build carries no speech codec of its own: every
// record is sent and received as 16-bit PCM in network byte order at the
// record's rate (8, 16, 32 or 48 kHz, mono), `pacsize` samples per packet
// (10 to 60 ms), whatever its name. Other records are refused (-1).
class VoECodec {
 public:
  static VoECodec* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  virtual int SetSendCodec(int channel, const CodecInst& codec) = 0;
  // The payload type the channel accepts for the record's codec.
  virtual int SetRecPayloadType(int channel, const CodecInst& codec) = 0;

 protected:
  virtual ~VoECodec() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_CODEC_H_
