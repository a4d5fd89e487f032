/*
 * Decodes sound files into shared clips and mixes the running plays into 48 kHz stereo. play2d
 * finds or decodes the clip, adds a play to the mixer's table under a fresh id and, if the mixer
 * is idle, starts an output. The installed output's thread, through pullOutput, or the clock
 * thread then advances the plays, removes those that ended and posts their finish callbacks. The
 * calls that take an id look the play up under the same lock, so an id that has ended or was
 * stopped has no effect or gives a default answer.
 */
#include "AudioEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "base/CCScheduler.h"
#include "dr_mp3.h"
#include "dr_wav.h"
#include "platform/CCFileUtils.h"

namespace cocos2d {
namespace experimental {
namespace {

constexpr int kBlockFrames = AudioEngine::kOutputRate / 100;  // 10 ms
constexpr size_t kMaxDecodedFrames = static_cast<size_t>(AudioEngine::kOutputRate) * 60 * 10;
// 5,760,000 single samples, which in stereo is 2,880,000 frames or one minute.
constexpr size_t kMaxRecordedSamples = static_cast<size_t>(AudioEngine::kOutputRate) * 60 * 2;

// A decoded file: interleaved 16-bit samples at its own rate.
struct Clip {
  std::vector<int16_t> samples;
  int channels = 0;
  int rate = 0;
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

struct Play {
  std::string path;
  std::shared_ptr<const Clip> clip;
  double position = 0;  // in frames of the clip
  bool loop = false;
  bool paused = false;
  float volume = 1;
  std::function<void(int, const std::string&)> onFinish;
};

// Tries the data as WAV first and as MP3 when that fails. A WAV that opens but breaks the limits
// leaves the clip without channels, so the final check turns it into null, as it does for data in
// neither format.
std::shared_ptr<const Clip> Decode(const std::string& path) {
  Data data = FileUtils::getInstance()->getDataFromFile(path);
  if (data.isNull()) {
    log("AudioEngine: cannot read %s", path.c_str());
    return nullptr;
  }
  auto clip = std::make_shared<Clip>();
  drwav wav;
  if (drwav_init_memory(&wav, data.getBytes(), data.getSize(), nullptr)) {
    if (wav.channels >= 1 && wav.channels <= 2 && wav.sampleRate >= 1000 && wav.sampleRate <= 192000 &&
        wav.totalPCMFrameCount <= kMaxDecodedFrames) {
      clip->channels = wav.channels;
      clip->rate = static_cast<int>(wav.sampleRate);
      clip->samples.resize(static_cast<size_t>(wav.totalPCMFrameCount) * wav.channels);
      drwav_uint64 got = drwav_read_pcm_frames_s16(&wav, wav.totalPCMFrameCount, clip->samples.data());
      // Fewer frames may be read than the header announces, so the unused tail of the first resize
      // is cut off.
      clip->samples.resize(static_cast<size_t>(got) * wav.channels);
    } else {
      log("AudioEngine: %s: %u channels at %u Hz, %llu frames not played", path.c_str(), wav.channels,
          wav.sampleRate, static_cast<unsigned long long>(wav.totalPCMFrameCount));
    }
    drwav_uninit(&wav);
  } else {
    drmp3 mp3;
    drmp3_config config{AudioEngine::kOutputChannels, AudioEngine::kOutputRate};
    if (drmp3_init_memory(&mp3, data.getBytes(), data.getSize(), &config)) {
      clip->channels = static_cast<int>(mp3.channels);
      clip->rate = static_cast<int>(mp3.sampleRate);
      std::vector<int16_t> block(4096 * 2);
      // The cap is tested before each block, so the last block may run past it: for stereo, read
      // 2048 frames at a time, by at most 2047 frames.
      while (clip->channels > 0 && clip->frames() < kMaxDecodedFrames) {
        drmp3_uint64 got = drmp3_read_pcm_frames_s16(&mp3, 4096 / clip->channels, block.data());
        if (!got) break;
        clip->samples.insert(clip->samples.end(), block.begin(), block.begin() + got * clip->channels);
      }
      drmp3_uninit(&mp3);
    }
  }
  if (clip->channels < 1 || clip->channels > 2 || clip->rate <= 0 || clip->samples.empty()) {
    log("AudioEngine: %s is no playable WAV or MP3 file", path.c_str());
    return nullptr;
  }
  return clip;
}

// Two mutexes split the work. lock_ guards the plays, the cache, the recording and the mode, and
// is held while a block is mixed. control_ keeps starts and ends of the output apart and is taken
// before lock_ where both are needed. An output's start and stop are called with control_ held but
// not lock_, as its thread may be waiting for lock_ in pull.
class Mixer {
 public:
  static Mixer& get() {
    static Mixer* mixer = new Mixer();  // lives until exit: the output thread may still run
    return *mixer;
  }

  // The play is in the table before the output starts, because an output that finds the table
  // empty goes idle. Paused plays count towards the limit.
  int play(const std::string& path, bool loop, float volume) {
    std::string full = FileUtils::getInstance()->fullPathForFilename(path);
    if (full.empty() || !FileUtils::getInstance()->isFileExist(full)) {
      log("AudioEngine: no file %s", path.c_str());
      return AudioEngine::INVALID_AUDIO_ID;
    }
    std::shared_ptr<const Clip> clip = cached(full);
    if (!clip) return AudioEngine::INVALID_AUDIO_ID;
    int id;
    bool idle;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (static_cast<int>(plays_.size()) >= maxInstances_) {
        log("AudioEngine: %d sounds play already", maxInstances_);
        return AudioEngine::INVALID_AUDIO_ID;
      }
      id = nextId_++;
      Play& p = plays_[id];
      p.path = path;
      p.clip = clip;
      p.loop = loop;
      p.volume = std::clamp(volume, 0.0f, 1.0f);
      idle = mode_ == Mode::kIdle;
    }
    if (idle) startOutput();
    return id;
  }

  // Decodes with lock_ free so that a long file does not hold up the mix. Two threads may thus
  // decode the same file; the later result replaces the earlier one, which its plays keep alive
  // through their shared pointers. Failures are not stored, so the next request tries again.
  std::shared_ptr<const Clip> cached(const std::string& full) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = cache_.find(full);
      if (it != cache_.end()) return it->second;
    }
    std::shared_ptr<const Clip> clip = Decode(full);
    std::lock_guard<std::mutex> guard(lock_);
    if (clip) cache_[full] = clip;
    return clip;
  }

  // Runs f on the play with that id while holding lock_, or returns otherwise when there is none.
  // f must not call the mixer again, as the mutex is not recursive.
  template <class F>
  auto with(int id, F f, decltype(f(std::declval<Play&>())) otherwise) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = plays_.find(id);
    return it == plays_.end() ? otherwise : f(it->second);
  }

  // No finish callback is posted for a stopped play. An installed output is not told either: it
  // finds the table empty at its next pull.
  void stop(int id) {
    std::lock_guard<std::mutex> guard(lock_);
    plays_.erase(id);
  }
  void stopAll() {
    std::lock_guard<std::mutex> guard(lock_);
    plays_.clear();
  }
  void pauseAll(bool paused) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, p] : plays_) p.paused = paused;
  }
  // Running plays of the file go on, since each shares ownership of its clip.
  void uncache(const std::string& path) {
    std::string full = FileUtils::getInstance()->fullPathForFilename(path);
    std::lock_guard<std::mutex> guard(lock_);
    cache_.erase(full);
  }
  void uncacheAll() {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.clear();
  }
  int maxInstances() {
    std::lock_guard<std::mutex> guard(lock_);
    return maxInstances_;
  }
  bool setMaxInstances(int n) {
    if (n <= 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    maxInstances_ = n;
    return true;
  }
  std::vector<int16_t> recording() {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
  }
  void clearRecording() {
    std::lock_guard<std::mutex> guard(lock_);
    recorded_.clear();
  }

  // Plays are dropped without finish callbacks. The thread is moved out under lock_ but joined
  // after its release, because run needs the lock to see the new mode and leave.
  void end() {
    std::lock_guard<std::mutex> control(control_);
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(lock_);
      plays_.clear();
      cache_.clear();
      mode_ = Mode::kIdle;
      thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
    if (started_) started_->stop();
    started_.reset();
  }

  void setOutput(std::shared_ptr<AudioEngine::Output> output) {
    std::lock_guard<std::mutex> guard(lock_);
    output_ = std::move(output);
  }

  // On the output's thread.
  bool pull(int16_t* out, int frames) {
    if (!out || frames <= 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    if (mode_ != Mode::kPulled) return false;
    if (plays_.empty()) {
      mode_ = Mode::kIdle;  // the next play starts the output again
      return false;
    }
    // A table of nothing but paused plays still yields silence and true, which keeps the output
    // running.
    pulled_.assign(static_cast<size_t>(frames) * AudioEngine::kOutputChannels, 0);
    mixLocked(pulled_, frames);
    // The sums are 32 bits wide, so samples of 30000 and 10000 add up to 40000 and are cut to
    // 32767 here instead of wrapping.
    for (size_t i = 0; i < pulled_.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(pulled_[i], -32768, 32767));
    return true;
  }

 private:
  // Where the mix goes: nowhere yet, the installed output pulling it, or the
  // stand-in paced by the clock.
  enum class Mode { kIdle, kPulled, kClock };

  // The installed output, or the stand-in when there is none or it has no
  // device. Never with lock_ held: the output's thread takes it to pull.
  void startOutput() {
    std::lock_guard<std::mutex> control(control_);
    std::shared_ptr<AudioEngine::Output> output;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Looked at again, as another thread may have started the output, or the play may have been
      // stopped, since play() released the lock.
      if (mode_ != Mode::kIdle || plays_.empty()) return;
      output = output_;
      if (!output) {
        startClockLocked();
        return;
      }
      // Set before start(), because the output may pull at once and pull refuses in the other
      // modes.
      mode_ = Mode::kPulled;
    }
    if (started_ && started_ != output) started_->stop();
    // Kept even if start() then fails, so stop() can reach an output whose start() returned false.
    started_ = output;
    if (output->start()) return;
    log("AudioEngine: no sound device, the stand-in output plays");
    std::lock_guard<std::mutex> guard(lock_);
    startClockLocked();
  }

  void startClockLocked() {
    mode_ = Mode::kClock;
    if (thread_.joinable()) return;  // still running: only end() joins it
    thread_ = std::thread([this] { run(); });
  }

  // One 10 ms block every 10 ms of the clock, kept as the stand-in's output.
  void run() {
    // Deadlines are counted on from this moment, not from each wake-up, so a late block is
    // followed by quicker ones and the pace does not drift.
    auto next = std::chrono::steady_clock::now();
    std::vector<int32_t> mix(kBlockFrames * AudioEngine::kOutputChannels);
    std::unique_lock<std::mutex> lock(lock_);
    while (mode_ == Mode::kClock) {
      std::fill(mix.begin(), mix.end(), 0);
      mixLocked(mix, kBlockFrames);
      for (int32_t s : mix) recorded_.push_back(static_cast<int16_t>(std::clamp(s, -32768, 32767)));
      if (recorded_.size() > kMaxRecordedSamples)
        recorded_.erase(recorded_.begin(), recorded_.begin() + (recorded_.size() - kMaxRecordedSamples));
      next += std::chrono::milliseconds(10);
      // The wait is where this thread lets go of lock_, so other calls get their turn here; end()
      // cuts it short.
      wake_.wait_until(lock, next, [this] { return mode_ != Mode::kClock; });
    }
  }

  // Adds `frames` frames of every play that is not paused onto `mix`; plays
  // that ended are removed and their finish callbacks posted.
  void mixLocked(std::vector<int32_t>& mix, int frames) {
    // Ended plays are moved out first and their callbacks posted in a second pass. They are not
    // called directly because lock_ is held here. The path they receive is the one given to
    // play2d, not the resolved one.
    std::vector<std::pair<int, Play>> finished;
    for (auto it = plays_.begin(); it != plays_.end();) {
      Play& p = it->second;
      if (!p.paused && mixInto(p, mix, frames)) {
        finished.emplace_back(it->first, std::move(p));
        it = plays_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [id, p] : finished) {
      if (!p.onFinish) continue;
      // Finish callbacks belong to the main thread.
      auto callback = p.onFinish;
      int finishedId = id;
      std::string path = p.path;
      Director::getInstance()->getScheduler()->performFunctionInCocosThread(
          [callback, finishedId, path] { callback(finishedId, path); });
    }
  }

  // Adds `count` frames of the play; true when a play that does not loop ended.
  static bool mixInto(Play& p, std::vector<int32_t>& mix, int count) {
    const Clip& c = *p.clip;
    size_t frames = c.frames();
    // Clip frames per output frame: 44100 Hz gives 0.91875, so positions 0, 0.91875 and 1.8375
    // pick frames 0, 0 and 1, with no interpolation.
    double step = static_cast<double>(c.rate) / AudioEngine::kOutputRate;
    for (int i = 0; i < count; ++i) {
      if (p.position >= frames) {
        if (!p.loop) return true;
        // Keeps the overshoot, so a loop of 1000 frames goes on from 1000.5 at 0.5. Decode rejects
        // empty clips, so the divisor is not zero.
        p.position = std::fmod(p.position, static_cast<double>(frames));
      }
      size_t f = static_cast<size_t>(p.position);
      for (int ch = 0; ch < AudioEngine::kOutputChannels; ++ch) {
        int16_t s = c.samples[f * c.channels + (c.channels == 2 ? ch : 0)];
        mix[i * AudioEngine::kOutputChannels + ch] += static_cast<int32_t>(s * p.volume);
      }
      p.position += step;
    }
    // Reports an end reached with the last frame of this block, so the finish does not wait for
    // another block.
    return !p.loop && p.position >= frames;
  }

  std::mutex control_;  // starts and ends of the output, outside lock_
  std::shared_ptr<AudioEngine::Output> started_;  // under control_
  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  Mode mode_ = Mode::kIdle;
  std::shared_ptr<AudioEngine::Output> output_;
  std::vector<int32_t> pulled_;
  std::map<int, Play> plays_;
  std::map<std::string, std::shared_ptr<const Clip>> cache_;
  std::vector<int16_t> recorded_;
  int nextId_ = 0;
  int maxInstances_ = 24;
};

}  // namespace

bool AudioEngine::lazyInit() { return true; }

void AudioEngine::end() { Mixer::get().end(); }

// The profile is ignored, so its instance limit and delay have no effect.
int AudioEngine::play2d(const std::string& filePath, bool loop, float volume, const AudioProfile*) {
  return Mixer::get().play(filePath, loop, volume);
}

void AudioEngine::setLoop(int id, bool loop) {
  Mixer::get().with(id, [loop](Play& p) { return p.loop = loop; }, false);
}
bool AudioEngine::isLoop(int id) { return Mixer::get().with(id, [](Play& p) { return p.loop; }, false); }
void AudioEngine::setVolume(int id, float volume) {
  float v = std::clamp(volume, 0.0f, 1.0f);
  Mixer::get().with(id, [v](Play& p) { return p.volume = v; }, 0.0f);
}
float AudioEngine::getVolume(int id) { return Mixer::get().with(id, [](Play& p) { return p.volume; }, 0.0f); }
void AudioEngine::pause(int id) {
  Mixer::get().with(id, [](Play& p) { return p.paused = true; }, false);
}
void AudioEngine::pauseAll() { Mixer::get().pauseAll(true); }
void AudioEngine::resume(int id) {
  Mixer::get().with(id, [](Play& p) { return p.paused = false; }, false);
}
void AudioEngine::resumeAll() { Mixer::get().pauseAll(false); }
void AudioEngine::stop(int id) { Mixer::get().stop(id); }
void AudioEngine::stopAll() { Mixer::get().stopAll(); }

bool AudioEngine::setCurrentTime(int id, float sec) {
  return Mixer::get().with(
      id,
      [sec](Play& p) {
        double frame = static_cast<double>(sec) * p.clip->rate;
        // Written as a negation so that NaN is refused too. The end itself is out of range: in a
        // clip of 88200 frames at 44100 Hz, 2.0 seconds fails.
        if (!(frame >= 0) || frame >= static_cast<double>(p.clip->frames())) return false;
        p.position = frame;
        return true;
      },
      false);
}
float AudioEngine::getCurrentTime(int id) {
  return Mixer::get().with(id, [](Play& p) { return static_cast<float>(p.position / p.clip->rate); }, 0.0f);
}
float AudioEngine::getDuration(int id) {
  return Mixer::get().with(
      id, [](Play& p) { return static_cast<float>(static_cast<double>(p.clip->frames()) / p.clip->rate); },
      TIME_UNKNOWN);
}
// An id that ended, was stopped or never existed gives ERROR. INITIALIZING does not occur, because
// the file is decoded before the id is handed out.
AudioEngine::AudioState AudioEngine::getState(int id) {
  return Mixer::get().with(id, [](Play& p) { return p.paused ? AudioState::PAUSED : AudioState::PLAYING; },
                           AudioState::ERROR);
}
void AudioEngine::setFinishCallback(int id, const std::function<void(int, const std::string&)>& callback) {
  Mixer::get().with(id, [&callback](Play& p) { p.onFinish = callback; return true; }, false);
}
int AudioEngine::getMaxAudioInstance() { return Mixer::get().maxInstances(); }
bool AudioEngine::setMaxAudioInstance(int maxInstances) { return Mixer::get().setMaxInstances(maxInstances); }
void AudioEngine::uncache(const std::string& filePath) { Mixer::get().uncache(filePath); }
void AudioEngine::uncacheAll() { Mixer::get().uncacheAll(); }
// Decodes on the calling thread and runs the callback before returning.
void AudioEngine::preload(const std::string& filePath, std::function<void(bool)> callback) {
  std::string full = FileUtils::getInstance()->fullPathForFilename(filePath);
  bool ok = !full.empty() && Mixer::get().cached(full) != nullptr;
  if (callback) callback(ok);
}
std::vector<int16_t> AudioEngine::getStandInOutput() { return Mixer::get().recording(); }
void AudioEngine::clearStandInOutput() { Mixer::get().clearRecording(); }
void AudioEngine::setOutput(std::shared_ptr<Output> output) { Mixer::get().setOutput(std::move(output)); }
bool AudioEngine::pullOutput(int16_t* out, int frames) { return Mixer::get().pull(out, frames); }

}  // namespace experimental
}  // namespace cocos2d
