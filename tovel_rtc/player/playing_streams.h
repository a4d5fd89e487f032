// Where the player's sound goes: the voice engine's playing streams, which
// pull 16 kHz mono PCM from a webrtc::InStream and mix it into the speaker.
// The device object provides them; FlvPlayer reaches them through this
// interface, set once for the process.
#ifndef TOVEL_RTC_PLAYER_PLAYING_STREAMS_H_
#define TOVEL_RTC_PLAYER_PLAYING_STREAMS_H_

#include "webrtc/common_types.h"

namespace tovel_rtc {

class PlayingStreams {
 public:
  // The channel of the new stream, -1 on failure.
  virtual int StartPlayingStream(webrtc::InStream* stream, const webrtc::CodecInst& codec, int channel) = 0;
  virtual int StopPlayingStream(int channel) = 0;
  virtual int SetPlayingVolume(float volume, int channel) = 0;  // 0 on success
  virtual float GetPlayingVolume(int channel) = 0;
  virtual ~PlayingStreams() {}
};

// Null until the device object is up; the player then plays no sound.
void SetPlayingStreams(PlayingStreams* streams);
PlayingStreams* GetPlayingStreams();

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_PLAYING_STREAMS_H_
