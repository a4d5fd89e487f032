// The media player. Data flows one way:
//   sources (player_sources.cc: read thread, one reader per kind of URL)
//     -> queues (packet queues, seek protocol, statistics: flv_player.cc)
//       -> audio (player_audio.cc: decode on demand, 16 kHz mono ring, tempo,
//          pulled by the voice engine through webrtc::InStream)
//       -> video (player_video.cc: video thread, decoder, frame store, pacing).
// The core only steers: start, stop, pause, seek and the settings.
#ifndef TOVEL_RTC_PLAYER_FLV_PLAYER_H_
#define TOVEL_RTC_PLAYER_FLV_PLAYER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/ClipSaveApi.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/player/http_stream.h"
#include "tovel_rtc/player/iplayer.h"
#include "tovel_rtc/player/packet_queue.h"
#include "tovel_rtc/player/resample.h"
#include "webrtc/base/event.h"
#include "webrtc/common_types.h"
#include "webrtc/video_decoder.h"

class CAACDecoder;
struct drmp3dec;
class ClipSaver;
struct FlvTag;
namespace webrtc {
class AudioDecoderOpus;
namespace voe {
class AudioLevel;
}
}
namespace soundtouch {
class SoundTouch;
}

namespace tovel_rtc {

struct Context;
class VorbisDecoder;

class FlvPlayer : public IPlayer, public webrtc::InStream, public webrtc::DecodedImageCallback, public IReader {
 public:
  enum SeekState { kSeekScheduled = 0, kSeekDrop = 1, kSeekIdle = 2 };
  static constexpr int kDefaultJitterMs = 1200;
  static constexpr int kRingSamples = 19200;  // 1.2 s at 16 kHz
  static constexpr int kOutRate = 16000;

  FlvPlayer();
  FlvPlayer(const FlvPlayer&) = delete;
  FlvPlayer& operator=(const FlvPlayer&) = delete;

  // IPlayer.
  int AddRef() override;
  int Release() override;
  bool start(const char* url) override;
  bool stop(bool wait) override;
  bool pause() override;
  bool resume() override;
  unsigned seek(unsigned ms) override;
  unsigned duration() override { return duration_.load(); }
  unsigned position() override;
  bool started() override { return started_.load(); }
  bool paused() override { return paused_.load(); }
  const AudioParam* audioParam() override;
  const VideoParam* videoParam() override;
  int video_jitter() override;
  int audio_jitter() override;
  int jitter() override { return jitter_.load(); }
  void set_jitter(int ms) override;
  int64_t file_size() override;
  int cache_size() override { return http_.cache_size(); }
  void set_cache_size(int bytes) override { http_.set_cache_size(bytes); }
  int play_mode() override { return playMode_.load(); }
  void set_play_mode(int mode) override;
  void set_event(PlayEvent* event) override;
  PlayEvent* get_event() override;
  bool volume_range(int* min, int* max) override;
  bool set_volume(float v) override;
  float volume() override;
  void set_mute(bool audio, bool value) override;
  bool muted(bool audio) override { return audio ? audioMuted_.load() : videoMuted_.load(); }
  float speed() override { return speed_.load(); }
  bool set_speed(float v) override;
  int audioLevel() override;
  const char* id() override { return id_.c_str(); }
  void set_id(const char* id) override;

  virtual void OnOpen(const char* url);
  virtual void OnClose(int code);

  // webrtc::InStream: the voice engine pulls 16 kHz mono here.
  int Read(void* buf, size_t len) override;
  int Rewind() override;

  // webrtc::DecodedImageCallback.
  int32_t Decoded(webrtc::VideoFrame& frame) override;

  // IReader: the demultiplexers hand packets here.
  void OnAudio(const uint8_t* data, int len, unsigned ts) override;
  void OnVideo(const uint8_t* data, int len, unsigned dts, unsigned pts, bool key) override;

  // The read pacing and the composition offset (used by the readers; public for tests).
  bool IsJitterFull();
  bool set_max_cts(int v);
  int max_cts() const { return maxCts_.load(); }
  int seek_state() const { return seekState_.load(); }
  // Frames go out as soon as they are decoded (for measuring the decoding path).
  void set_pacing(bool on) { pacing_ = on; }

 protected:
  ~FlvPlayer() override;

 private:
  friend class PlayerSources;

  // Core (flv_player.cc).
  void Reset();
  void ApplySeek(unsigned target, int result, bool hasVideo);
  void FlushBuffers();
  void UpdateStats();
  void AddStatBytes(int64_t n) { statBytes_ += n; }
  bool Stopped() { return stop_.Wait(0); }
  bool WaitStop(int ms) { return stop_.Wait(ms); }
  unsigned AudioPosition();
  // Calls the listener unless it is being replaced; set_event waits for running calls.
  void Notify(const std::function<void(PlayEvent*)>& call);

  // Sources (player_sources.cc).
  void ReadThreadMain();
  void FlvReadLoop();
  void RtmpReadLoop();
  void OnOpenRtmp(Context* rtmp, ClipSaver& parser, FlvTag& tag);
  // Ends the reads of the MP4 reader's http streams (from stop).
  void CloseProviderStreams();
  void Mp4ReadLoop();
  void WebmReadLoop();
  // WAV and MP3: decoded to PCM on the read thread (player_pcm_sources.cc).
  void PcmReadLoop(bool mp3);
  bool HandleAudioTag(FlvTag& tag, ClipSaver& reader);
  void HandleVideoTag(FlvTag& tag, ClipSaver& reader);

  // Audio (player_audio.cc).
  void StartAudioStream();
  void StopAudioStream();
  void DecodeAudio(const uint8_t* data, int len, unsigned ts);
  bool PushPcm(const int16_t* pcm, int bytes, int rate, int channels, unsigned ts);
  int FillFromRing(int16_t* out, int n);
  void DeleteAudioDecoders();

  // Video (player_video.cc).
  void StartVideoThread();
  void StopVideoThread(bool wait);
  void VideoThreadMain();
  bool CreateVideoDecoder(int type);
  void DecodeFrame(const uint8_t* data, int len, unsigned dts, unsigned pts, bool key);
  bool PopFrame(webrtc::VideoFrame* holder);
  int ComputeDelay(const webrtc::VideoFrame& frame);
  void RenderFrame(webrtc::VideoFrame& frame);
  void EndSeekWith(webrtc::VideoFrame& frame);
  bool EndSeekAtTheEnd();

  std::atomic<int> refs_{1};
  std::string id_;
  std::string url_;
  std::mutex eventMutex_;
  std::condition_variable eventIdle_;
  PlayEvent* event_ = nullptr;
  std::multiset<std::thread::id> notifying_;  // threads inside a listener call

  std::atomic<bool> started_{false}, paused_{false}, audioMuted_{false}, videoMuted_{false};
  std::atomic<bool> eof_{false}, waitKey_{false};
  std::atomic<float> speed_{1.0f};
  std::atomic<int> jitter_{kDefaultJitterMs};
  std::atomic<int> maxCts_{0};
  std::atomic<int> playMode_{0};
  AudioParam audio_{0, 0, 0};
  VideoParam video_{0, 0, 0, kVideoCodecNone};
  std::atomic<unsigned> duration_{0};
  std::atomic<int> channel_{-1};

  std::thread readThread_, videoThread_;
  std::mutex threadMutex_;  // the video thread starts from the read thread, stops from the caller's
  std::mutex providerMutex_;
  std::set<HttpStream*>* providerStreams_ = nullptr;
  rtc::Event stop_{true, false};
  HttpStream http_;

  // The state lock: frame store, seek target, parameter sets, decoder feeding.
  std::recursive_mutex state_;
  PacketQueue videoQueue_, audioQueue_;
  std::map<uint32_t, webrtc::VideoFrame> frames_;
  unsigned seekTarget_ = 0;
  std::atomic<int> seekState_{kSeekIdle};
  int skipCount_ = 0;
  // The last picture a seek skipped: shown when the stream ends before one at the target.
  webrtc::VideoFrame lastSkipped_;
  bool hasLastSkipped_ = false;
  std::vector<uint8_t> seqNal_;  // the parameter sets, any legal size
  int seqNalLength_ = 0;

  std::atomic<uint32_t> audioTsp_{0}, videoTs_{0};
  std::atomic<int64_t> renderTick_{0};
  // The sound clock: the position of the next sample handed to the speaker and when
  // (clock ms; 0 while no sound is handed out).
  std::atomic<int64_t> audioReadPos_{0}, audioReadTick_{0};
  std::atomic<int64_t> statBytes_{0}, statFrames_{0}, lastStat_{0};

  // Audio: decoders live from their configuration to the reset.
  std::atomic<CAACDecoder*> aac_{nullptr};
  std::atomic<webrtc::AudioDecoderOpus*> opus_{nullptr};
  std::atomic<VorbisDecoder*> vorbis_{nullptr};  // WebM's Vorbis
  std::vector<int16_t> vorbisPcm_;  // decoded samples of one packet, on the audio thread
  std::unique_ptr<drmp3dec> mp3Frames_;  // MP3 inside FLV or RTMP, frame by frame
  std::mutex levelMutex_;
  std::unique_ptr<webrtc::voe::AudioLevel> level_;  // made by the first audioLevel()
  PcmRingBuffer ring_{kRingSamples, true, 0};
  std::mutex resampleMutex_;  // the resampler follows the stream's rate and channels
  std::unique_ptr<CResample> resampler_;
  int resampleRate_ = 0, resampleChannels_ = 0;
  std::mutex tempoMutex_;
  std::unique_ptr<soundtouch::SoundTouch> tempo_;
  std::vector<int16_t> surplus_;

  // Video: used by the video thread under the state lock.
  std::unique_ptr<webrtc::VideoDecoder> decoder_;
  std::atomic<int> decoderType_{-1};
  std::atomic<bool> pacing_{true};
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_PLAYER_FLV_PLAYER_H_
