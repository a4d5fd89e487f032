// The engine's sound engine: plays WAV and MP3 files, each play under an id,
// mixed into 48 kHz stereo. The program installs an output that pulls the mix
// into the machine's speaker; without one, or when it cannot start, a stand-in
// device plays the mix in 10 ms blocks paced by the clock and keeps what it
// played (a test can read it). Finish callbacks run on the engine's main
// thread. Files are read through FileUtils (regular files, size bound) and
// decoded at the first play (then cached per path).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

  // A device that plays the mix. The engine starts it at a play when nothing
  // plays yet; it then calls pullOutput on its own thread until that answers
  // false (nothing left to play) or it is stopped.
  class Output {
   public:
    virtual ~Output() = default;
    // False when there is no device to play on: the stand-in plays instead.
    virtual bool start() = 0;
    // Once it returns, pullOutput is not called for the last start any more.
    virtual void stop() = 0;
  };
  // Used from the next start on; null goes back to the stand-in.
  static void setOutput(std::shared_ptr<Output> output);
  // For the output: the next `frames` frames of the mix, interleaved stereo at
  // kOutputRate. False, with nothing written, when no sound is left: the
  // output is done until the next play starts it again.
  static bool pullOutput(int16_t* out, int frames);
};

}  // namespace experimental
}  // namespace cocos2d
