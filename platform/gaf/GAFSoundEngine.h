// Where animation sounds play. The runtime plays them on the engine's
// AudioEngine; a program that has a sound engine of its own installs an
// engine that chooses between the two at each play. A sound is paused,
// resumed and stopped on the engine that started it, whatever the choice is
// by then.
#pragma once

#include <string>

namespace gaf {

class GAFSoundEngine {
 public:
  // Identifies which engine holds a play id.
  struct Play {
    int id = -1;
    int engine = 0;
  };
  virtual ~GAFSoundEngine() = default;
  virtual Play play(const std::string& path, bool loop) = 0;
  virtual void stop(const Play& play) = 0;
  virtual void pause(const Play& play) = 0;
  virtual void resume(const Play& play) = 0;

  // The engine in use (never null): the installed one, else the AudioEngine.
  static GAFSoundEngine* current();
  // Installs an engine (not owned; null goes back to the AudioEngine).
  static void install(GAFSoundEngine* engine);
  // The AudioEngine's plays; engine number 0.
  static GAFSoundEngine* audioEngine();
};

}  // namespace gaf
