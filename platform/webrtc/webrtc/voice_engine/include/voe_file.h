#ifndef WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_
#define WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_

#include "webrtc/common_types.h"

namespace webrtc {

class VoiceEngine;

// Recording of the voice engine's sound into caller streams. One microphone
// recording and one playout recording at a time. With an "L16" codec record
// a 44-byte WAV header goes first, then 10 ms chunks of 16-bit PCM at the
// record's rate; with none, raw 16 kHz mono chunks.
enum FileFormats { kFileFormatPcm16kHzFile = 7, kFileFormatPcm = 6 };

class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* voice_engine);
  virtual int Release() = 0;

  virtual int StartRecordingMicrophone(OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingMicrophone() = 0;
  // channel -1: the playout of all channels mixed.
  virtual int StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression = nullptr) = 0;
  virtual int StopRecordingPlayout(int channel) = 0;

  // Plays `stream` on the channel, mixed into the speaker after the
  // channel's volume scaling. Format 6 (kFileFormatPcm) only: raw 16-bit mono
  // PCM at compression->plfreq, read one block per Read on the playout
  // thread while the channel's file lock is held; blocks are rate / 100
  // samples at 8, 16, 32 and 48 kHz and 110, 220, 440 samples at 11025,
  // 22050, 44100 Hz, other rates are refused. A short Read calls Rewind: a
  // result other than -1 reads on from the start to fill the block, -1 ends
  // the channel's local playing. `volumeScaling` multiplies the stream's own
  // samples; start and stop points are not supported (0). 0 on success.
  virtual int StartPlayingFileLocally(int channel, InStream* stream, int format = 6, float volumeScaling = 1.0f,
                                      int startPointMs = 0, int stopPointMs = 0,
                                      const CodecInst* codecInst = nullptr) = 0;
  // Once this returns the stream is not read again.
  virtual int StopPlayingFileLocally(int channel) = 0;
  virtual int IsPlayingFileLocally(int channel) = 0;

 protected:
  virtual ~VoEFile() {}
};

}  // namespace webrtc

#endif  // WEBRTC_VOICE_ENGINE_INCLUDE_VOE_FILE_H_
