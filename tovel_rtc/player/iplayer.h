// The media player interface, its listener and the records it reports.
// One implementation: FlvPlayer (flv_player.h).
#ifndef TOVEL_RTC_PLAYER_IPLAYER_H_
#define TOVEL_RTC_PLAYER_IPLAYER_H_

#include <cstdint>

namespace webrtc {
class VideoFrame;
}

// Callers read these through the returned pointer: the field order is fixed.
struct AudioParam {
  int32_t sampleRate;
  int32_t channels;
  int32_t codec;  // FLV sound format: 1 PCM (WAV), 2 MP3, 10 AAC, 13 Opus
};

struct VideoParam {
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t codecType;  // 0 VP8, 1 VP9, 2 H.264, 7 none
};

constexpr int32_t kVideoCodecNone = 7;

// Everything arrives on the player's own threads; no call starts after
// set_event(nullptr) returned.
class PlayEvent {
 public:
  // A decoded frame is due now; valid only during the call (video thread).
  virtual void OnRenderFrame(webrtc::VideoFrame* frame) = 0;
  // A seek finished; 0 is success.
  virtual void OnSeekDone(unsigned ms, int result) = 0;
  // About once a second while bytes arrive.
  virtual void OnStat(int jitterMs, int bytesPerSecond) = 0;
  virtual void OnOpen(const char* url) = 0;
  // 1: end of input (a seek plays again); 0: the source ended or failed;
  // negative: a WebM demuxer error.
  virtual void OnClose(int code) = 0;
  virtual ~PlayEvent() {}
};

class IPlayer {
 public:
  virtual ~IPlayer() {}
  virtual int AddRef() = 0;
  virtual int Release() = 0;  // deletes the player at 0
  virtual bool start(const char* url) = 0;
  virtual bool stop(bool wait) = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual unsigned seek(unsigned ms) = 0;
  virtual unsigned duration() = 0;
  virtual unsigned position() = 0;
  virtual bool started() = 0;
  virtual bool paused() = 0;
  virtual const AudioParam* audioParam() = 0;
  virtual const VideoParam* videoParam() = 0;
  virtual int video_jitter() = 0;
  virtual int audio_jitter() = 0;
  virtual int jitter() = 0;
  virtual void set_jitter(int ms) = 0;
  virtual int64_t file_size() = 0;
  virtual int cache_size() = 0;
  virtual void set_cache_size(int bytes) = 0;
  virtual int play_mode() = 0;
  virtual void set_play_mode(int mode) = 0;
  virtual void set_event(PlayEvent* event) = 0;
  virtual PlayEvent* get_event() = 0;
  virtual bool volume_range(int* min, int* max) = 0;
  virtual bool set_volume(float v) = 0;
  virtual float volume() = 0;
  virtual void set_mute(bool audio, bool value) = 0;
  virtual bool muted(bool audio) = 0;
  virtual float speed() = 0;
  virtual bool set_speed(float v) = 0;
  virtual int audioLevel() = 0;
  virtual const char* id() = 0;
  virtual void set_id(const char* id) = 0;
};

#endif  // TOVEL_RTC_PLAYER_IPLAYER_H_
