// The engine's sound engine: plays WAV and MP3 files, each play under an id,
// mixed by an output thread in 10 ms blocks of 48 kHz stereo. The output is a
// stand-in device that keeps what it played (a test can read it); it paces
// itself by the clock as a sound card would. Finish callbacks run on the
// engine's main thread. Files are read through FileUtils (regular files,
// size bound) and decoded at the first play (then cached per path).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cocos2d {
namespace experimental {

class AudioProfile {
 public:
  std::string name;
  unsigned int maxInstances = 0;
  double minDelay = 0;
};

class AudioEngine {
 public:
  enum class AudioState { ERROR = -1, INITIALIZING, PLAYING, PAUSED };
  static constexpr int INVALID_AUDIO_ID = -1;
  static constexpr float TIME_UNKNOWN = -1.0f;
  static constexpr int kOutputRate = 48000;
  static constexpr int kOutputChannels = 2;

  static bool lazyInit();
  // Stops every sound and the output; the next play starts them again.
  static void end();

  // The new play's id, or INVALID_AUDIO_ID when the file cannot be played or
  // the instance limit is reached.
  static int play2d(const std::string& filePath, bool loop = false, float volume = 1.0f,
                    const AudioProfile* profile = nullptr);
  static void setLoop(int audioID, bool loop);
  static bool isLoop(int audioID);
  static void setVolume(int audioID, float volume);
  static float getVolume(int audioID);
  static void pause(int audioID);
  static void pauseAll();
  static void resume(int audioID);
  static void resumeAll();
  static void stop(int audioID);
  static void stopAll();
  static bool setCurrentTime(int audioID, float sec);
  static float getCurrentTime(int audioID);
  static float getDuration(int audioID);
  static AudioState getState(int audioID);
  static void setFinishCallback(int audioID, const std::function<void(int, const std::string&)>& callback);
  static int getMaxAudioInstance();
  static bool setMaxAudioInstance(int maxInstances);
  static void uncache(const std::string& filePath);
  static void uncacheAll();
  static void preload(const std::string& filePath, std::function<void(bool)> callback = nullptr);

  // The stand-in output: interleaved stereo samples played so far (at most
  // the last minute), and clearing it.
  static std::vector<int16_t> getStandInOutput();
  static void clearStandInOutput();
};

}  // namespace experimental
}  // namespace cocos2d
