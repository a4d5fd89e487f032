// The process-wide sound engine: plays sound files and pushed PCM or MP3 data
// into the call's speaker output, each sound on a voice channel of its own,
// and keeps the decoded-sound cache (non-WAV files decoded once, on two
// threads, into 16 kHz mono WAV files named by the MD5 of their path).
//
// Lock order: the voice engine's channel locks, then a player's lock, then
// the engine lock. The engine never waits for the worker thread "TLWork"
// while it holds its lock: start and stop requests are posted.
#ifndef TOVEL_RTC_SOUND_RTCAUDIOENGINE_H_
#define TOVEL_RTC_SOUND_RTCAUDIOENGINE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovel_rtc/sound/rtc_player.h"

namespace tovel_rtc {

// (result: 1 decoded, 0 failed; path; user data)
typedef void (*CachedCallback)(int result, const char* path, void* user_data);

struct CacheEntry {
  std::string path;
  // The WAV file that is played: the source itself for a ".wav" source,
  // otherwise <cache folder><md5 of path>.wav.
  std::string target;
  bool cached = false;
  int64_t startMs = 0;
  // The whole target when it is smaller than kSmallFileBytes.
  std::shared_ptr<std::vector<uint8_t>> data;
  // Run once, in order, when the current decode ends.
  std::vector<std::function<void(bool)>> waiters;
};

class RTCAudioEngine {
 public:
  // Decoded files below this size are played from memory.
  static constexpr int64_t kSmallFileBytes = 102400;

  static RTCAudioEngine* getInstance();

  // A play id (the voice channel's number), or -1.
  int play2d(const char* path, bool loop = false, float volume = 1.0f);
  int playMem(float volume, int sampleRate, int channels);
  // The memory reader's result; -1 for an unknown id or a file player.
  int writePlayMem(int id, const void* data, int bytes, bool isMp3);
  std::shared_ptr<RTCPlayer> getPlayer(int id);

  bool stop(int id);
  void stopAll();
  bool pause(int id);
  bool resume(int id);
  bool paused(int id);
  bool setLoop(int id, bool loop);
  // What the voice engine answered.
  bool setVolume(int id, float volume);
  bool setSpeed(int id, float speed);
  float getSpeed(int id);
  float getDuration(int id);
  float getCurrentTime(int id);
  float setCurrentTime(int id, float seconds);
  bool setStartCallback(int id, PlayCallback callback, void* userData);
  bool setFinishCallback(int id, PlayCallback callback, void* userData);
  float getFileDuration(const char* path);

  // The decoded-sound cache.
  bool cache(const char* path);
  bool isCached(const char* path);
  bool setCachedCallback(const char* path, CachedCallback callback, void* userData);
  bool uncache(const char* path);
  int uncacheAll();
  // The cache folder is one for the process and needs no engine (the log
  // set-up gives it at start). Both "/" and "\" end a folder; it is stored
  // ending in "/". Clears it.
  static void setCacheDir(const char* folder);
  static std::string cacheDir();
  // Creates the cache folder and deletes the cache's own files in it: names
  // of 32 lower-case hexadecimal digits and ".wav". Nothing else.
  static void ClearCache();

  // Two decode threads; jobs start in order, at most two at a time. Queued
  // jobs that have not started when it is destroyed are dropped.
  class AudioEngineThreadPool {
   public:
    explicit AudioEngineThreadPool(int threads = 2);
    ~AudioEngineThreadPool();
    AudioEngineThreadPool(const AudioEngineThreadPool&) = delete;
    AudioEngineThreadPool& operator=(const AudioEngineThreadPool&) = delete;
    void enqueue(std::function<void()> job);

   private:
    void Loop();
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
  };

 private:
  RTCAudioEngine();
  ~RTCAudioEngine();

  void playCached(int id, bool ok);
  void cacheDone(const std::string& path, const std::string& target, bool ok);
  void DecodeJob(const std::string& path, const std::string& target);
  static void loadSmallFile(CacheEntry& entry);

  std::recursive_mutex lock_;
  std::map<int, std::shared_ptr<RTCPlayer>> players_;
  std::unique_ptr<AudioEngineThreadPool> pool_;
  std::map<std::string, CacheEntry> cache_;
  // Targets with a decode queued or running: a new entry for one of them waits
  // for that decode instead of writing the same target a second time.
  std::set<std::string> decoding_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_SOUND_RTCAUDIOENGINE_H_
