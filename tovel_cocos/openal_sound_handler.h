// The SWF player's sound handler: event sounds are written to numbered
// temporary files under <writable path>temp/ and played as files by the
// sound engine; a timeline's streamed sound is fed block by block into a
// memory player of the sound engine. Every call that reaches the sound engine
// runs on the main thread: one made on another thread (a movie built by an
// asynchronous load starts its first frame there) is posted to the main
// thread, because the engine may wait on the main thread while it is made.
// Sound data is kept under one lock that the main thread, loading threads
// and the memory player's feed routine (the playout thread) share; nothing
// waits on another thread while holding it. Event sounds play through the sound engine (the call's speaker
// path) while the use-RTC-audio switch is on, else through the engine's own
// AudioEngine; streamed sound always goes through the sound engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gameswf/gameswf.h"

namespace gameswf {

class openal_sound_handler : public sound_handler {
 public:
  openal_sound_handler();
  ~openal_sound_handler() override;

  int create_sound(const void* data, int data_bytes, int sample_count, format_type format, int sample_rate,
                   bool stereo) override;
  int load_sound(const char* url) override;
  void append_sound(int handle, const void* data, int data_bytes, int frame) override;
  void play_sound(as_object* listener_obj, int handle, int loop_count) override;
  void advance_stream(int handle, int frame) override;
  void set_volume(int handle, int volume) override;
  void set_max_volume(int volume) override;
  void stop_sound(int handle) override;
  void stop_all_sounds() override;
  void delete_sound(int handle) override;
  void attach_aux_streamer(void* streamer, as_object* owner) override;
  void detach_aux_streamer(as_object* owner) override;
  void convert_samples(int16_t** out, int* out_size, void* in, int sample_count, int sample_size, int rate,
                       bool stereo) override;
  bool is_open() override { return true; }
  void pause(int handle, bool paused) override;
  int get_volume(int handle) override;

  // What a sound stands at, for the program's diagnostics and tests.
  std::string temp_path(int handle);
  int play_id(int handle);

  // Sound data a handler keeps; streamed blocks are written to the player once each.
  struct block {
    int offset = 0, length = 0;
    bool written = false;
    int frame = 0;
  };
  struct sound {
    float volume = 1.0f;
    int format = 0;
    int sample_rate = 0;
    bool stereo = false;
    int listeners = 0;
    std::vector<uint8_t> data;
    int play_id = -1;
    bool on_engine_audio = false;  // play_id is the engine AudioEngine's
    std::string temp_path;
    int block_offset = 0;
    int last_frame = 0;
    std::vector<block> blocks;
  };

  // Longest event sound kept, and the most stream data a sound collects.
  static constexpr size_t kMaxSoundBytes = 64u << 20;

 private:
  static void feed(int missing, void* user);
  // Runs fn now on the main thread, else posts it there (dropped if this handler is gone by then).
  void on_main_thread(std::function<void()> fn);
  void play_sound_now(as_object* listener_obj, int handle, int loop_count);
  void advance_stream_now(int handle, int frame);
  void stop_sound_now(int handle);
  void stop_all_sounds_now();
  void delete_sound_now(int handle);
  void pause_now(int handle, bool paused);
  void stop_locked(sound* s);
  void write_block_locked(sound* s, block* b);

  struct feed_token {
    openal_sound_handler* owner;
    int handle;
  };
  std::mutex m_lock;  // every sound and its blocks, play id and flags
  std::vector<std::unique_ptr<feed_token>> m_feed_tokens;
  std::map<int, std::unique_ptr<sound>> m_sounds;
  int m_next_handle = 0;  // never repeats: a new sound never replaces a live one
  float m_max_volume = 1.0f;
  std::thread::id m_main_thread;  // the thread that made the handler
  std::shared_ptr<bool> m_alive;  // read and cleared on the main thread only
};

sound_handler* create_sound_handler_openal();

}  // namespace gameswf
