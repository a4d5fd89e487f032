#include "tovel_cocos/openal_sound_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "AudioEngine.h"
#include "base/CCDirector.h"
#include "base/CCScheduler.h"
#include "platform/CCFileUtils.h"
#include "tovel_cocos/lua_base.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"

namespace gameswf {

namespace {

std::atomic<int> g_file_counter{0};

// A new file at path, written whole; an existing link there is replaced, not followed.
bool write_new_file(const std::string& path, const std::vector<uint8_t>& head, const uint8_t* data, size_t size) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (auto [p, n] : {std::pair{head.data(), head.size()}, std::pair{data, size}}) {
    while (ok && n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) ok = false;
      else p += w, n -= static_cast<size_t>(w);
    }
  }
  return ::close(fd) == 0 && ok;
}

std::vector<uint8_t> wav_header(int rate, int channels, size_t data_bytes) {
  std::vector<uint8_t> h(44);
  auto u32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; i++) h[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  auto u16 = [&](size_t at, uint16_t v) { h[at] = static_cast<uint8_t>(v); h[at + 1] = static_cast<uint8_t>(v >> 8); };
  std::memcpy(&h[0], "RIFF", 4);
  u32(4, static_cast<uint32_t>(36 + data_bytes));
  std::memcpy(&h[8], "WAVEfmt ", 8);
  u32(16, 16);
  u16(20, 1);
  u16(22, static_cast<uint16_t>(channels));
  u32(24, static_cast<uint32_t>(rate));
  u32(28, static_cast<uint32_t>(rate * channels * 2));
  u16(32, static_cast<uint16_t>(channels * 2));
  u16(34, 16);
  std::memcpy(&h[36], "data", 4);
  u32(40, static_cast<uint32_t>(data_bytes));
  return h;
}

tovel_rtc::RTCAudioEngine* engine() { return tovel_rtc::RTCAudioEngine::getInstance(); }

}  // namespace

openal_sound_handler::openal_sound_handler()
    : m_main_thread(std::this_thread::get_id()), m_alive(std::make_shared<bool>(true)) {}

openal_sound_handler::~openal_sound_handler() {
  *m_alive = false;
  stop_all_sounds_now();
}

void openal_sound_handler::on_main_thread(std::function<void()> fn) {
  if (std::this_thread::get_id() == m_main_thread) {
    fn();
    return;
  }
  // Posted in call order, so a sound started on a loading thread plays before
  // what the main thread does with the movie once the load has completed.
  std::shared_ptr<bool> alive = m_alive;
  cocos2d::Director::getInstance()->getScheduler()->performFunctionInCocosThread([alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

sound_handler* create_sound_handler_openal() { return new openal_sound_handler(); }

int openal_sound_handler::create_sound(const void* data, int data_bytes, int, format_type format, int sample_rate,
                                       bool stereo) {
  auto s = std::make_unique<sound>();
  s->format = format;
  s->sample_rate = sample_rate;
  s->stereo = stereo;
  if (data && data_bytes > 0) {
    size_t n = std::min<size_t>(static_cast<size_t>(data_bytes), kMaxSoundBytes);
    s->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  int handle = m_next_handle++;
  m_sounds[handle] = std::move(s);
  return handle;
}

int openal_sound_handler::load_sound(const char*) {
  log_error("unspported function load_sound");
  return -1;
}

void openal_sound_handler::append_sound(int handle, const void* data, int data_bytes, int frame) {
  if (!data || data_bytes <= 0) return;
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it == m_sounds.end()) return;
  sound* s = it->second.get();
  if (s->data.size() + static_cast<size_t>(data_bytes) > kMaxSoundBytes) {
    log_error("error: streamed sound %d is past %zu bytes; block dropped\n", handle, kMaxSoundBytes);
    return;
  }
  s->data.insert(s->data.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_bytes);
  if (frame < 0) return;
  s->blocks.push_back({s->block_offset, data_bytes, false, frame});
  s->block_offset += data_bytes;
}

void openal_sound_handler::play_sound(as_object* listener_obj, int handle, int loop_count) {
  on_main_thread([this, listener_obj, handle, loop_count] { play_sound_now(listener_obj, handle, loop_count); });
}

void openal_sound_handler::play_sound_now(as_object* listener_obj, int handle, int loop_count) {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it == m_sounds.end()) return;
  sound* s = it->second.get();
  if (listener_obj) s->listeners++;
  // MP3 data plays as it is stored; samples get a WAV header of their rate and channels.
  bool mp3 = s->format == FORMAT_MP3;
  char name[64];
  std::snprintf(name, sizeof name, mp3 ? "%d_swf.mp3" : "%d_swf.wav", ++g_file_counter);
  auto* fu = cocos2d::FileUtils::getInstance();
  std::string folder = fu->getWritablePath() + "temp/";
  fu->createDirectory(folder);
  s->temp_path = folder + name;
  std::vector<uint8_t> head;
  if (!mp3) head = wav_header(s->sample_rate, s->stereo ? 2 : 1, s->data.size() & ~static_cast<size_t>(1));
  if (!write_new_file(s->temp_path, head, s->data.data(), mp3 ? s->data.size() : s->data.size() & ~size_t{1}))
    log_error("error: can't write sound file '%s'\n", s->temp_path.c_str());
  bool loop = loop_count != 0;
  // The use-RTC-audio switch picks the engine at each play; stops and pauses
  // later go to the engine that owns the play id.
  s->on_engine_audio = !tovel_cocos::UseRtcAudio();
  if (s->on_engine_audio) s->play_id = cocos2d::experimental::AudioEngine::play2d(s->temp_path, loop, 1.0f);
  else s->play_id = engine()->play2d(s->temp_path.c_str(), loop, 1.0f);
}

void openal_sound_handler::write_block_locked(sound* s, block* b) {
  b->written = true;
  if (b->offset < 0 || static_cast<size_t>(b->offset) + static_cast<size_t>(b->length) > s->data.size()) return;
  if (engine()->writePlayMem(s->play_id, s->data.data() + b->offset, b->length, s->format == FORMAT_MP3) == -1)
    s->play_id = -1;
}

void openal_sound_handler::advance_stream(int handle, int frame) {
  on_main_thread([this, handle, frame] { advance_stream_now(handle, frame); });
}

void openal_sound_handler::advance_stream_now(int handle, int frame) {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it == m_sounds.end()) return;
  sound* s = it->second.get();
  if (frame < s->last_frame && !s->blocks.empty())
    for (block& b : s->blocks) b.written = false;
  block* found = nullptr;
  for (block& b : s->blocks)
    if (b.frame == frame) found = &b;
  if (!found || found->length <= 0) return;
  if (s->play_id == -1) {
    s->last_frame = frame;
    s->on_engine_audio = false;  // streamed sound always plays through the sound engine
    s->play_id = engine()->playMem(0, s->sample_rate, s->stereo ? 2 : 1);
    if (auto player = engine()->getPlayer(s->play_id)) {
      // The token lives as long as the handler: a late call finds the sound by its handle or not at all.
      m_feed_tokens.push_back(std::make_unique<feed_token>(feed_token{this, handle}));
      player->SetNeedDataCallback(&openal_sound_handler::feed, m_feed_tokens.back().get());
    }
  }
  if (engine()->paused(s->play_id)) engine()->resume(s->play_id);
  if (!found->written) write_block_locked(s, found);
  s->last_frame = frame;
}

// On the playout thread, from inside the memory player's read: the main thread
// may hold the lock while it waits for that same player, so the feed never
// waits; a busy lock means the main thread is writing already.
void openal_sound_handler::feed(int, void* user) {
  auto* token = static_cast<feed_token*>(user);
  openal_sound_handler* self = token->owner;
  std::unique_lock<std::mutex> lock(self->m_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto it = self->m_sounds.find(token->handle);
  if (it == self->m_sounds.end()) return;
  sound* s = it->second.get();
  block* next = nullptr;
  for (block& b : s->blocks)
    if (b.frame >= s->last_frame && !b.written) {
      next = &b;
      break;
    }
  if (next && s->play_id != -1) self->write_block_locked(s, next);
}

void openal_sound_handler::set_volume(int handle, int volume) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it != m_sounds.end()) it->second->volume = static_cast<float>(volume) / 100.0f;
}

void openal_sound_handler::set_max_volume(int volume) {
  if (static_cast<unsigned>(volume) <= 100u) m_max_volume = static_cast<float>(volume) / 100.0f;
}

void openal_sound_handler::stop_locked(sound* s) {
  if (s->play_id != -1 && !s->on_engine_audio) {
    // The feed must not run on a sound that goes away.
    if (auto player = engine()->getPlayer(s->play_id)) player->SetNeedDataCallback(nullptr, nullptr);
  }
  if (s->on_engine_audio) cocos2d::experimental::AudioEngine::stop(s->play_id);
  else engine()->stop(s->play_id);
  s->play_id = -1;
  if (!s->temp_path.empty()) cocos2d::FileUtils::getInstance()->removeFile(s->temp_path);
}

void openal_sound_handler::stop_sound(int handle) {
  on_main_thread([this, handle] { stop_sound_now(handle); });
}

void openal_sound_handler::stop_sound_now(int handle) {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it != m_sounds.end()) stop_locked(it->second.get());
}

void openal_sound_handler::stop_all_sounds() {
  on_main_thread([this] { stop_all_sounds_now(); });
}

void openal_sound_handler::stop_all_sounds_now() {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& kv : m_sounds) stop_locked(kv.second.get());
}

void openal_sound_handler::delete_sound(int handle) {
  on_main_thread([this, handle] { delete_sound_now(handle); });
}

void openal_sound_handler::delete_sound_now(int handle) {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it == m_sounds.end()) return;
  if (it->second->play_id != -1) stop_locked(it->second.get());
  m_sounds.erase(it);
}

void openal_sound_handler::attach_aux_streamer(void*, as_object*) { log_error("unspported function attach_aux_streamer"); }
void openal_sound_handler::detach_aux_streamer(as_object*) { log_error("unspported function detach_aux_streamer"); }

void openal_sound_handler::convert_samples(int16_t** out, int* out_size, void*, int, int, int, bool) {
  log_error("unspported function cvy");
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
}

void openal_sound_handler::pause(int handle, bool paused) {
  on_main_thread([this, handle, paused] { pause_now(handle, paused); });
}

void openal_sound_handler::pause_now(int handle, bool paused) {
  engine();  // made, if it is not yet, before the lock is taken
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  if (it == m_sounds.end()) return;
  sound* s = it->second.get();
  if (s->on_engine_audio) {
    if (paused) cocos2d::experimental::AudioEngine::pause(s->play_id);
    else cocos2d::experimental::AudioEngine::resume(s->play_id);
  } else if (paused) {
    engine()->pause(s->play_id);
  } else {
    engine()->resume(s->play_id);
  }
}

int openal_sound_handler::get_volume(int handle) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  return it == m_sounds.end() ? 0 : static_cast<int>(it->second->volume * 100);
}

std::string openal_sound_handler::temp_path(int handle) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  return it == m_sounds.end() ? std::string() : it->second->temp_path;
}

int openal_sound_handler::play_id(int handle) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_sounds.find(handle);
  return it == m_sounds.end() ? -1 : it->second->play_id;
}

}  // namespace gameswf
