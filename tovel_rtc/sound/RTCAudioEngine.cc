/*
 * Plays sounds from files or from memory and keeps a cache of decoded files, so that a sound is
 * converted once and then opened as WAV. A file sound gets a play channel, then its player is
 * registered by id. It starts either at once from a finished cache entry or from a waiter that the
 * entry runs when a pool thread ends the decode. Starts and stops go to the device's worker thread
 * as PlayHandler objects, while the remaining controls look the player up by id and act on it from
 * the calling thread. The recursive engine lock guards the players, the cache entries and the set
 * of running decodes; the cache folder has a lock of its own. A sound may therefore disappear
 * between two calls, and controls on an id that is gone report failure or zero.
 */
#include "tovel_rtc/sound/RTCAudioEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/md5.h"
#include "webrtc/base/thread.h"
#include "webrtc/base/timeutils.h"

namespace tovel_rtc {

namespace {

// stat follows links, so a link to a regular file passes, while folders, devices and the empty
// path fail.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only the text from the last dot counts, and case matters: "a.b.wav" is a WAV, while "a.WAV" and
// "a.wav.mp3" go through the decoder.
bool EndsWithWav(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && path.compare(dot, std::string::npos, ".wav") == 0;
}

// The cache's own file names: 32 lower-case hexadecimal digits and ".wav".
bool IsCacheFileName(const char* name) {
  // 32 digits and the 4 characters of ".wav" make 36. The length test comes first, so name + 32
  // and the loop below stay inside the string.
  if (strlen(name) != 36 || strcmp(name + 32, ".wav") != 0) return false;
  for (int i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The cache folder and the lock that guards it (taken after the engine lock).
std::mutex& FolderLock() {
  static std::mutex lock;
  return lock;
}
std::string& Folder() {
  static std::string folder;
  return folder;
}

rtc::Thread* Worker() { return JanusDevice::GetInstance()->GetWorkerThread(); }

// Lets everything posted to the worker thread before it run first.
class Drain : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override { done.set_value(); }
  std::promise<void> done;
};

}  // namespace

// --- the decode pool --------------------------------------------------------

RTCAudioEngine::AudioEngineThreadPool::AudioEngineThreadPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

// A job that is already running is finished and joined; jobs still in the queue are dropped
// without being run.
RTCAudioEngine::AudioEngineThreadPool::~AudioEngineThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so a thread that has just tested the wait condition and is about to
    // sleep cannot miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void RTCAudioEngine::AudioEngineThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void RTCAudioEngine::AudioEngineThreadPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run with the mutex released, so the other thread can take jobs and enqueue does not block
    // during a long decode.
    job();
  }
}

// --- the engine -------------------------------------------------------------

RTCAudioEngine* RTCAudioEngine::getInstance() {
  static RTCAudioEngine engine;
  return &engine;
}

RTCAudioEngine::RTCAudioEngine() : pool_(std::make_unique<AudioEngineThreadPool>(2)) {
  // The voice engine and the audio device module exist before the first sound.
  JanusDevice::GetInstance()->GetPeerConnectionFactory();
}

RTCAudioEngine::~RTCAudioEngine() {
  // Goes first: joining the pool threads means no decode can call cacheDone and start a sound
  // while the players are being taken down.
  pool_.reset();
  // Every sound is stopped before its player is released, so the voice engine
  // never reads a freed player; nothing here holds the engine lock.
  std::map<int, std::shared_ptr<RTCPlayer>> players;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    players.swap(players_);
  }
  rtc::Thread* worker = Worker();
  for (auto& p : players) new PlayHandler(false, worker, p.second);
  // On the worker thread itself this wait would block the very thread that has to answer it, so it
  // is skipped there.
  if (!worker->IsCurrent()) {
    Drain drain;
    auto done = drain.done.get_future();
    worker->Post(&drain);
    // A worker that has already quit answers nothing.
    done.wait_for(std::chrono::seconds(5));
  }
}

// The returned id means the sound was accepted, not that it is audible yet: the start is posted,
// and a sound whose decode fails later is dropped by playCached. A volume of 0 stands for the
// default 0.5, so silence has to be set through setVolume afterwards.
int RTCAudioEngine::play2d(const char* path, bool loop, float volume) {
  const std::string file = path ? path : "";
  if (!IsRegularFile(file)) {
    LOG(LS_WARNING) << "play2d file noexist " << file;
    return -1;
  }
  JanusDevice* device = JanusDevice::GetInstance();
  const int id = device->CreatePlayChannel();
  if (id < 0) return -1;
  if (volume == 0) {
    LOG(LS_INFO) << "reset vol " << volume << " to 0.5";
    volume = 0.5f;
  }
  auto player = std::make_shared<RTCPlayer>(this, id, loop, volume);
  player->set_source_path(file);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = cache_.find(file);
    // An entry whose target has vanished from disk needs a new decode. A decode that has not yet
    // created its target also lands here, but cache() then returns true without queuing a second
    // one.
    const bool needs_decode = it == cache_.end() || !IsRegularFile(it->second.target);
    if (!needs_decode || cache(file.c_str())) {
      // Registered before playCached or any waiter can run, since both find the player by id and
      // do nothing when it is missing.
      players_[id] = player;
      CacheEntry& entry = cache_[file];
      if (entry.cached) {
        LOG(LS_INFO) << "play2d " << id << " use cached";
        playCached(id, true);
      } else {
        LOG(LS_INFO) << "play2d " << id << " wait for cache";
        // The waiter holds the id and not the player, so a sound stopped during the decode is
        // simply not found when its turn comes.
        entry.waiters.push_back([this, id](bool ok) { playCached(id, ok); });
      }
      LOG(LS_INFO) << "play2d " << file << ", loop " << (loop ? 1 : 0) << " return " << id;
      return id;
    }
  }
  // Reached when cache() refuses the file, for instance because it was deleted after the first
  // check; the channel taken above is given back.
  device->DeletePlayChannel(id);
  return -1;
}

// Starts a registered sound once its decoded data is ready, or removes it when the decode or the
// opening failed. Called directly by play2d for a finished entry and as a waiter otherwise.
void RTCAudioEngine::playCached(int id, bool ok) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = players_.find(id);
  if (it == players_.end()) return;
  std::shared_ptr<RTCPlayer> player = it->second;
  auto entry = cache_.find(player->source_path());
  if (ok && entry != cache_.end()) {
    const bool opened =
        entry->second.data ? player->OpenWavData(entry->second.data) : player->Open(entry->second.target);
    if (opened) {
      new PlayHandler(true, Worker(), player);
      return;
    }
  }
  players_.erase(it);
  // This may run with the engine lock held by the decode's end: the channel
  // is released by a posted stop instead of a wait for the worker thread.
  new PlayHandler(false, Worker(), player);
}

// Opens a player with no file behind it; the caller feeds it through writePlayMem with the
// returned id. As in play2d, volume 0 becomes 0.5.
int RTCAudioEngine::playMem(float volume, int sampleRate, int channels) {
  JanusDevice* device = JanusDevice::GetInstance();
  const int id = device->CreatePlayChannel();
  if (id < 0) return -1;
  if (volume == 0) volume = 0.5f;
  auto player = std::make_shared<RTCPlayer>(this, id, false, volume);
  if (!player->OpenMemory(channels, sampleRate)) {
    LOG(LS_INFO) << "RTCAudioEngine::playMem: unable to playMem";
    device->DeletePlayChannel(id);
    return -1;
  }
  new PlayHandler(true, Worker(), player);
  LOG(LS_INFO) << id << " startPlayMem " << channels << "x" << sampleRate;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  players_[id] = player;
  return id;
}

int RTCAudioEngine::writePlayMem(int id, const void* data, int bytes, bool isMp3) {
  std::shared_ptr<RTCPlayer> player = getPlayer(id);
  return player ? player->WriteMemory(data, bytes, isMp3) : -1;
}

// Hands out a shared reference, so the caller can go on using the player after the lock is
// released, even if stop() removes it meanwhile.
std::shared_ptr<RTCPlayer> RTCAudioEngine::getPlayer(int id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = players_.find(id);
  return it == players_.end() ? nullptr : it->second;
}

bool RTCAudioEngine::stop(int id) {
  std::shared_ptr<RTCPlayer> player;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = players_.find(id);
    if (it == players_.end()) {
      LOG(LS_WARNING) << "RTCAudioEngine::stop: " << id << " error: no such ID";
      return false;
    }
    LOG(LS_INFO) << "RTCAudioEngine::stop: " << id;
    // The reference is moved out before the erase, so the player outlives its map entry and can be
    // handed to the posted stop.
    player = std::move(it->second);
    players_.erase(it);
  }
  // Posted outside the lock (a stop on the worker thread itself would run in
  // place and take the voice engine's locks); a start posted earlier still
  // runs first.
  if (player) new PlayHandler(false, Worker(), player);
  return true;
}

void RTCAudioEngine::stopAll() {
  std::map<int, std::shared_ptr<RTCPlayer>> players;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    LOG(LS_INFO) << "RTCAudioEngine::stopAll:  with " << players_.size() << " sounds";
    // The swap empties the map in one step under the lock, so all these ids are unknown from here
    // on, before their stops have run.
    players.swap(players_);
  }
  for (auto& p : players)
    if (p.second) new PlayHandler(false, Worker(), p.second);
}

namespace {

// The lookup for controls that log an unknown id; the getters and callback setters use getPlayer
// directly and stay silent.
std::shared_ptr<RTCPlayer> Known(RTCAudioEngine* engine, int id, const char* operation) {
  std::shared_ptr<RTCPlayer> player = engine->getPlayer(id);
  if (!player) LOG(LS_WARNING) << "RTCAudioEngine::" << operation << ": " << id << " error: no such ID";
  return player;
}

}  // namespace

bool RTCAudioEngine::pause(int id) {
  auto player = Known(this, id, "pause");
  if (!player) return false;
  LOG(LS_INFO) << "RTCAudioEngine::pause: " << id;
  player->set_paused(true);
  return true;
}

bool RTCAudioEngine::resume(int id) {
  auto player = Known(this, id, "resume");
  if (!player) return false;
  LOG(LS_INFO) << "RTCAudioEngine::resume: " << id;
  player->set_paused(false);
  return true;
}

bool RTCAudioEngine::paused(int id) {
  auto player = Known(this, id, "paused");
  // False means either playing or unknown; only the log tells them apart.
  return player && player->paused();
}

bool RTCAudioEngine::setLoop(int id, bool loop) {
  auto player = Known(this, id, "setLoop");
  if (!player) return false;
  LOG(LS_INFO) << "RTCAudioEngine::setLoop: " << id << ", loop " << (loop ? 1 : 0);
  player->set_loop(loop);
  return true;
}

bool RTCAudioEngine::setVolume(int id, float volume) {
  auto player = Known(this, id, "setVolume");
  if (!player) return false;
  LOG(LS_INFO) << "RTCAudioEngine::setVolume: " << id << ", vol " << volume;
  // Volume belongs to the device's channel, not to the player, and 0 is passed on as it is here.
  return JanusDevice::GetInstance()->SetPlayingVolume(volume, id);
}

bool RTCAudioEngine::setSpeed(int id, float speed) {
  auto player = Known(this, id, "setSpeed");
  if (!player) return false;
  LOG(LS_INFO) << "RTCAudioEngine::setSpeed: " << id << ", vol " << speed;
  player->set_speed(speed);
  return true;
}

float RTCAudioEngine::getSpeed(int id) {
  auto player = getPlayer(id);
  return player ? player->speed() : 0;
}

float RTCAudioEngine::getDuration(int id) {
  auto player = getPlayer(id);
  return player ? player->Duration() : 0;
}

float RTCAudioEngine::getCurrentTime(int id) {
  auto player = getPlayer(id);
  return player ? player->position() : 0;
}

// Returns the position that the seek reports, which is what callers should use rather than the
// requested time; 0 for an unknown id.
float RTCAudioEngine::setCurrentTime(int id, float seconds) {
  auto player = getPlayer(id);
  const float position = player ? player->SeekTo(seconds) : 0;
  LOG(LS_INFO) << "RTCAudioEngine::setCurrentTime: " << id << "," << seconds << " return " << position;
  return position;
}

bool RTCAudioEngine::setStartCallback(int id, PlayCallback callback, void* userData) {
  auto player = getPlayer(id);
  if (!player) return false;
  player->SetStartCallback(callback, userData);
  return true;
}

bool RTCAudioEngine::setFinishCallback(int id, PlayCallback callback, void* userData) {
  auto player = getPlayer(id);
  if (!player) return false;
  player->SetFinishCallback(callback, userData);
  return true;
}

float RTCAudioEngine::getFileDuration(const char* path) {
  const std::string file = path ? path : "";
  // A temporary player without engine or play channel, used only to open the file and read its
  // length; neither the cache nor the player map is touched.
  RTCPlayer player(nullptr, 0, false, 1.0f);
  float seconds = 0;
  if (player.Open(file))
    seconds = player.Duration();
  else
    LOG(LS_WARNING) << "RTCAudioEngine::getFileDuration: unable to open file: " << file;
  LOG(LS_INFO) << "getFileDuration " << file << " return " << seconds;
  return seconds;
}

// --- the decoded-sound cache ------------------------------------------------

bool RTCAudioEngine::cache(const char* path) {
  const std::string file = path ? path : "";
  if (!IsRegularFile(file)) {
    LOG(LS_WARNING) << "file " << file << " not exist, can't cache";
    return false;
  }
  const bool wav = EndsWithWav(file);
  // play2d calls this with the engine lock already held, which works only because the lock is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string folder = cacheDir();
  if (folder.empty()) {
    // Without a chosen folder a relative "temp" is used; setting it also creates it and deletes
    // decoded files left there earlier.
    setCacheDir("temp");
    folder = cacheDir();
  }
  auto it = cache_.find(file);
  if (it != cache_.end()) {
    // A decode that is queued or running counts: a second one would write
    // into the same target.
    if (!it->second.cached) {
      LOG(LS_INFO) << "is cacheing :" << file;
      return true;
    }
    if (IsRegularFile(it->second.target)) {
      LOG(LS_INFO) << "already cached :" << file;
      return true;
    }
  }
  // Either a new entry or a finished one whose target is gone; the latter is reset to not cached,
  // so new plays wait for the fresh decode.
  CacheEntry& entry = cache_[file];
  entry.startMs = rtc::TimeMillis();
  entry.cached = false;
  entry.path = file;
  // The name is the digest of the path text, not of the contents, so one path keeps one target
  // within a folder. A WAV is its own target, which DecodeJob takes as a sign that nothing needs
  // converting.
  entry.target = wav ? file : folder + rtc::Md5Hex(file) + ".wav";
  LOG(LS_INFO) << "start cached :" << file << "->" << entry.target;
  // A decode still running for a forgotten entry of this path ends this one.
  if (decoding_.insert(entry.target).second) {
    // The job runs later on a pool thread, when the entry may already be erased, so it gets its
    // own copies of both strings.
    const std::string target = entry.target;
    pool_->enqueue([this, file, target] { DecodeJob(file, target); });
  }
  return true;
}

// Runs on a pool thread without the engine lock, so playing and stopping go on during the
// conversion; cacheDone takes the lock for the result.
void RTCAudioEngine::DecodeJob(const std::string& path, const std::string& target) {
  bool ok = true;
  if (path != target) ok = JanusDevice::GetInstance()->Mp3ToWav(path.c_str(), target.c_str()) != 0;
  cacheDone(path, target, ok);
}

void RTCAudioEngine::cacheDone(const std::string& path, const std::string& target, bool ok) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Done even when the entry has been forgotten, otherwise a later cache() of the same target
  // would find it still marked and queue nothing.
  decoding_.erase(target);
  auto it = cache_.find(path);
  if (it == cache_.end()) return;
  loadSmallFile(it->second);
  LOG(LS_INFO) << "done cached :" << path << "," << (ok ? 1 : 0) << ", it tooks "
               << rtc::TimeSince(it->second.startMs) << " ms";
  // Waiters may call back into the engine (the lock is recursive): the entry
  // is looked up again after each round, and waiters added meanwhile run too.
  for (;;) {
    it = cache_.find(path);
    if (it == cache_.end()) return;
    if (it->second.waiters.empty()) break;
    auto waiters = std::move(it->second.waiters);
    it->second.waiters.clear();
    // The entry still counts as not cached here. If two sounds wait and a callback calls play2d
    // for the same path, that third sound joins the emptied list and is started by the next round.
    for (auto& waiter : waiters) waiter(ok);
  }
  if (ok)
    it->second.cached = true;
  else
    cache_.erase(it);
}

// Keeps a file below the size limit in memory. On any failure data stays null, and playback opens
// the target by its path instead.
void RTCAudioEngine::loadSmallFile(CacheEntry& entry) {
  entry.data.reset();
  const int fd = open(entry.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // The size is taken from the open descriptor, so it belongs to the same file that is read below
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kSmallFileBytes) {
    LOG(LS_INFO) << "Cache wav " << entry.target << ", size " << st.st_size;
    auto data = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data->size()) {
      const ssize_t n = read(fd, data->data() + got, data->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that ended early or failed to read is not kept, so a partial sound is not played from
    // memory.
    if (got == data->size()) entry.data = std::move(data);
  }
  close(fd);
}

bool RTCAudioEngine::isCached(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = cache_.find(path ? path : "");
  return it != cache_.end() && it->second.cached;
}

// The callback runs once the decode ends, or before this returns when the file is already decoded.
// In the first case it is normally called on a pool thread with the engine lock held, so it should
// be short. The path text it receives is only lent for the call and must be copied to be kept.
// False when the path has no entry.
bool RTCAudioEngine::setCachedCallback(const char* path, CachedCallback callback, void* userData) {
  const std::string file = path ? path : "";
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = cache_.find(file);
    if (it == cache_.end()) return false;
    if (!it->second.cached) {
      it->second.waiters.push_back([callback, file, userData](bool ok) {
        if (callback) callback(ok ? 1 : 0, file.c_str(), userData);
      });
      return true;
    }
  }
  // Already decoded: the same answer a finished decode gives.
  if (callback) callback(1, file.c_str(), userData);
  return true;
}

// Forgets the entry but leaves the decoded file on disk and does not cancel a running decode,
// whose cacheDone then finds no entry. Sounds still waiting are told false and removed by
// playCached.
bool RTCAudioEngine::uncache(const char* path) {
  const std::string file = path ? path : "";
  std::vector<std::function<void(bool)>> waiters;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = cache_.find(file);
    if (it == cache_.end()) {
      LOG(LS_INFO) << "RTCAudioEngine::uncache: " << file << " not cached";
      return false;
    }
    LOG(LS_INFO) << "RTCAudioEngine::uncache: " << file;
    waiters = std::move(it->second.waiters);
    cache_.erase(it);
  }
  // Called after the lock is released, since waiters can run callbacks from outside the engine.
  for (auto& waiter : waiters) waiter(false);
  return true;
}

int RTCAudioEngine::uncacheAll() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Counts entries still being decoded as well as finished ones.
  const int count = static_cast<int>(cache_.size());
  cache_.clear();
  LOG(LS_INFO) << "RTCAudioEngine::uncacheAll: clear " << count << " items";
  ClearCache();
  return count;
}

// Switches the folder and clears earlier decoded files out of the new one; the previous folder is
// left as it is. Null or empty unsets it, and the next cache() falls back to its default.
void RTCAudioEngine::setCacheDir(const char* folder) {
  {
    std::lock_guard<std::mutex> lock(FolderLock());
    std::string& dir = Folder();
    dir = folder ? folder : "";
    if (!dir.empty()) {
      // cache() appends file names directly, so the folder must end in a slash: "snd" and "snd\"
      // both become "snd/".
      if (dir.back() == '\\') dir.back() = '/';
      if (dir.back() != '/') dir += '/';
    }
  }
  // Outside the block above because ClearCache takes the same folder lock, which is not recursive.
  ClearCache();
}

std::string RTCAudioEngine::cacheDir() {
  std::lock_guard<std::mutex> lock(FolderLock());
  return Folder();
}

void RTCAudioEngine::ClearCache() {
  std::lock_guard<std::mutex> lock(FolderLock());
  const std::string& folder = Folder();
  LOG(LS_INFO) << "RTCAudioEngine::ClearCache: " << folder;
  if (folder.empty()) return;
  std::error_code error;
  // The error code only keeps this from throwing; a folder that could not be created shows up in
  // opendir below.
  std::filesystem::create_directories(folder, error);
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    LOG(LS_WARNING) << "RTCAudioEngine::ClearCache: cannot open " << folder;
    return;
  }
  const int dir_fd = dirfd(dir);
  while (dirent* item = readdir(dir)) {
    // Files under other names stay, so a folder shared with other data loses only what looks like
    // a decoded sound.
    if (!IsCacheFileName(item->d_name)) continue;
    // Only regular files, never through a link, and never a folder.
    struct stat st;
    // Names are resolved against the opened folder, so the check and the delete act in the same
    // folder even if its path is renamed meanwhile.
    if (fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dir_fd, item->d_name, 0) != 0)
      LOG(LS_WARNING) << "RTCAudioEngine::ClearCache: cannot delete " << folder << item->d_name;
  }
  closedir(dir);
}

}  // namespace tovel_rtc
