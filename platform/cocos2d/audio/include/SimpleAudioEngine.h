// The engine's simple audio engine. Courseware sound goes through the
// program's own sound engines; this one only keeps the calls of the shell's
// start and shutdown paths (background music pause/resume, end).
#pragma once

namespace CocosDenshion {

class SimpleAudioEngine {
 public:
  static SimpleAudioEngine* getInstance();
  static void end();
  void pauseBackgroundMusic() { _musicPaused = true; }
  void resumeBackgroundMusic() { _musicPaused = false; }
  bool isBackgroundMusicPaused() const { return _musicPaused; }

 private:
  SimpleAudioEngine() = default;
  bool _musicPaused = false;
};

}  // namespace CocosDenshion
