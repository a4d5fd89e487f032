// One sound of the sound engine: an input stream that the voice engine pulls
// 10 ms at a time on the sound's own voice channel.
#ifndef TOVEL_RTC_SOUND_RTC_PLAYER_H_
#define TOVEL_RTC_SOUND_RTC_PLAYER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovel_rtc/sound/pcm_reader.h"
#include "webrtc/base/messagehandler.h"
#include "webrtc/common_types.h"

namespace rtc {
class Thread;
}

namespace tovel_rtc {

class RTCAudioEngine;
class TempoChanger;

// (play id, path, user data)
typedef void (*PlayCallback)(int id, const char* path, void* user_data);

class RTCPlayer : public webrtc::InStream {
 public:
  // A player without an engine (null) belongs to nobody: the end of its
  // source stops nothing.
  RTCPlayer(RTCAudioEngine* engine, int id, bool loop, float volume);
  ~RTCPlayer() override;
  RTCPlayer(const RTCPlayer&) = delete;
  RTCPlayer& operator=(const RTCPlayer&) = delete;

  // webrtc::InStream, on the playout thread.
  int Read(void* buffer, size_t bytes) override;
  int Rewind() override;

  // A ".wav" path (exactly) opens the WAV reader, anything else the MP3 one.
  bool Open(const std::string& path);
  bool OpenWavData(const std::shared_ptr<std::vector<uint8_t>>& data);
  bool OpenMemory(int channels, int sample_rate);
  // Resumes a paused player; the new position.
  float SeekTo(float seconds);

  int id() const { return id_; }
  void set_source_path(const std::string& path) { source_path_ = path; }
  const std::string& source_path() const { return source_path_; }
  std::string current_path();
  webrtc::CodecInst codec();

  bool loop() const { return loop_; }
  void set_loop(bool loop) { loop_ = loop; }
  float speed() const { return speed_; }
  void set_speed(float speed) { speed_ = speed; }
  float volume() const { return volume_; }
  float position() const { return position_; }
  bool paused();
  void set_paused(bool paused);

  bool has_source();
  // Source length in frames divided by the rate; 0 without a source.
  float Duration();
  // -1 when the source is not a memory reader.
  int WriteMemory(const void* data, int bytes, bool isMp3);
  // False when the source is not a memory reader.
  bool SetNeedDataCallback(MemoryReader::NeedDataCallback callback, void* user_data);

  // Set together; null clears.
  void SetFinishCallback(PlayCallback callback, void* user_data);
  // Stores the callback, unless a source is open: then it is called at once
  // (on this thread) and nothing is stored. True when it was called.
  bool SetStartCallback(PlayCallback callback, void* user_data);

 private:
  struct Callback {
    PlayCallback function = nullptr;
    void* user_data = nullptr;
  };
  bool InstallSource(std::unique_ptr<IPcmReader> source, const webrtc::CodecInst& codec, const std::string& path);
  void CallStart();
  int ReadTempo(int16_t* out, size_t wanted, float speed);

  std::string source_path_;
  std::mutex callback_lock_;  // innermost: never held while calling out
  Callback finish_;
  Callback start_;
  std::unique_ptr<TempoChanger> tempo_;
  std::atomic<float> speed_{1.0f};
  std::vector<int16_t> tempo_output_;
  bool tempo_flushed_ = false;
  RTCAudioEngine* engine_;
  const int id_;
  std::recursive_mutex lock_;  // the source, position, paused flag and tempo state
  std::unique_ptr<IPcmReader> source_;
  webrtc::CodecInst codec_{};
  std::atomic<float> position_{0.0f};
  std::atomic<bool> loop_;
  bool paused_ = false;
  std::string current_path_;
  std::atomic<float> volume_;
};

// Carries a start or stop of a player's voice channel to the device object's
// worker thread; runs at once when already there. Deletes itself.
class PlayHandler : public rtc::MessageHandler {
 public:
  PlayHandler(bool start, rtc::Thread* thread, const std::shared_ptr<RTCPlayer>& player);
  void OnMessage(rtc::Message* msg) override;

 private:
  ~PlayHandler() override = default;
  std::shared_ptr<RTCPlayer> player_;
  bool start_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_SOUND_RTC_PLAYER_H_
