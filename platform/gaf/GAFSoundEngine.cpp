/*
 * Sends animation sounds to cocos2d's AudioEngine unless another engine is installed through a
 * process-wide atomic pointer.
 */
#include "GAFSoundEngine.h"

#include <atomic>

#include "AudioEngine.h"

namespace gaf {
namespace {

using cocos2d::experimental::AudioEngine;

class AudioEnginePlays : public GAFSoundEngine {
 public:
  // Plays at full volume with no audio profile; the 0 marks the id as this engine's.
  Play play(const std::string& path, bool loop) override { return {AudioEngine::play2d(path, loop, 1.0f, nullptr), 0}; }
  void stop(const Play& p) override { AudioEngine::stop(p.id); }
  void pause(const Play& p) override { AudioEngine::pause(p.id); }
  void resume(const Play& p) override { AudioEngine::resume(p.id); }
};

// Never destroyed: objects destroyed late at exit may still stop their sounds.
GAFSoundEngine* const g_audioEngine = new AudioEnginePlays();
std::atomic<GAFSoundEngine*> g_installed{nullptr};

}  // namespace

GAFSoundEngine* GAFSoundEngine::current() {
  // Loaded once, so an install() on another thread cannot null the pointer between test and
  // return.
  GAFSoundEngine* e = g_installed.load();
  return e ? e : g_audioEngine;
}

void GAFSoundEngine::install(GAFSoundEngine* engine) { g_installed = engine; }

GAFSoundEngine* GAFSoundEngine::audioEngine() { return g_audioEngine; }

}  // namespace gaf
