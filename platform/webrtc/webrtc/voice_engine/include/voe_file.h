#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_

#include "webrtc/common_types.h"

namespace webrtc {

class VoiceEngine;

// Recording of the voice engine's sound into caller streams. One microphone
// recording and one playout recording at a time. With an "L16" codec record
// a 44-byte WAV header goes first, then 10 ms chunks of 16-bit PCM at the
// record's rate; with none, raw 16 kHz mono chunks.
class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  virtual int StartRecordingMicrophone(OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingMicrophone() = 0;
  // channel -1: the playout of all channels mixed.
  virtual int StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingPlayout(int channel) = 0;

 protected:
  virtual ~VoEFile() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_
