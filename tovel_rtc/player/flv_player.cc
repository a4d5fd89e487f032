// The player's core: lifecycle, settings, the seek protocol, read pacing and
// statistics. Sources, audio and video live in player_sources.cc,
// player_audio.cc and player_video.cc.
#include "tovel_rtc/player/flv_player.h"

#include <SoundTouch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dr_mp3.h"
#include "mediapak/CAACDecoder.h"
#include "tovel_rtc/player/source_kind.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/voice_engine/level_indicator.h"

namespace tovel_rtc {

// Each log line starts with the player's id, so this works only inside member functions.
#define PLOG(sev) LOG(sev) << id_ << "> "

FlvPlayer::FlvPlayer() : mp3Frames_(std::make_unique<drmp3dec>()) { drmp3dec_init(mp3Frames_.get()); }

FlvPlayer::~FlvPlayer() {
  PLOG(LS_INFO) << "~FlvPlayer";
  if (started_.load()) stop(true);
  Reset();
  url_.clear();
}

int FlvPlayer::AddRef() { return refs_.fetch_add(1) + 1; }

// fetch_sub returns the count before the decrement, so exactly one caller sees 0 and deletes. The
// object must not be touched after a call that returned 0.
int FlvPlayer::Release() {
  const int left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Registers the calling thread under the lock but calls the listener with the lock released, so
// the listener may itself call set_event or get_event without deadlocking.
void FlvPlayer::Notify(const std::function<void(PlayEvent*)>& call) {
  PlayEvent* event = nullptr;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    event = event_;
    if (!event) return;
    notifying_.insert(std::this_thread::get_id());
  }
  call(event);
  std::lock_guard<std::mutex> lock(eventMutex_);
  // Erasing by iterator removes one entry; erasing by value would also drop the entry of an outer
  // call on the same thread.
  notifying_.erase(notifying_.find(std::this_thread::get_id()));
  eventIdle_.notify_all();
}

void FlvPlayer::set_event(PlayEvent* event) {
  PLOG(LS_INFO) << "set_event " << event;
  std::unique_lock<std::mutex> lock(eventMutex_);
  event_ = event;
  // Returns once no other thread is inside the old listener (a call from the
  // listener itself does not wait for its own return).
  const auto self = std::this_thread::get_id();
  // If this thread is inside the listener twice and no other is, 2 == 2 and the wait ends; one
  // more thread makes it 3 against 2.
  eventIdle_.wait(lock, [&] { return notifying_.size() == notifying_.count(self); });
}

PlayEvent* FlvPlayer::get_event() {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return event_;
}

// True means the read thread was launched, not that the source opened. A running playback is
// stopped and reset first, even if the new URL is then refused.
bool FlvPlayer::start(const char* url) {
  statBytes_ = 0;
  statFrames_ = 0;
  const std::string text = url ? url : "";
  if (started_.load()) {
    PLOG(LS_WARNING) << "already started ignore start with " << text;
    stop(true);
  }
  bool isHttp = false;
  const SourceKind kind = ClassifyUrl(url, &isHttp);
  if (kind == kSourceNone) {
    PLOG(LS_INFO) << "Open " << text << " return " << 0;
    return false;
  }
  if (kind != kSourceRtmp && !isHttp) {
    struct stat st;
    if (stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      PLOG(LS_WARNING) << "file not exist " << text;
      return false;
    }
  }
  url_ = text;
  waitKey_ = true;
  paused_ = false;
  // The stop event stays signalled until it is reset, so this must come before the thread starts
  // or the thread would see a stop at once.
  stop_.Reset();
  started_ = true;
  // Taken before the thread exists, so a caller's Release cannot delete the player under it.
  AddRef();  // held by the read thread until it ends
  readThread_ = std::thread([this] { ReadThreadMain(); });
  PLOG(LS_INFO) << "Open " << text << " return " << 1;
  return true;
}

bool FlvPlayer::stop(bool wait) {
  PLOG(LS_INFO) << "stop wait=" << wait;
  // The event and the closed streams come before the join, which could otherwise wait on a blocked
  // network read.
  stop_.Set();
  http_.Close();
  CloseProviderStreams();
  if (readThread_.joinable()) {
    if (wait)
      readThread_.join();
    else
      readThread_.detach();
  }
  StopAudioStream();
  StopVideoThread(wait);
  started_ = false;
  // Without wait the read thread is detached and may still use this state, so it is left alone.
  if (wait) Reset();
  return true;
}

// Clears what belongs to one stream and returns speed to 1.0; jitter, mute flags, play mode and id
// survive into the next start.
void FlvPlayer::Reset() {
  {
    std::lock_guard<std::recursive_mutex> lock(state_);
    if (decoder_) decoder_->Release();
    decoder_.reset();
    decoderType_ = -1;
    frames_.clear();
    seqNalLength_ = 0;
    seekTarget_ = 0;
    skipCount_ = 0;
    seekState_ = kSeekIdle;
  }
  DeleteAudioDecoders();
  ring_.Clear();
  {
    std::lock_guard<std::mutex> lock(resampleMutex_);
    resampler_.reset();
  }
  videoQueue_.Clear();
  audioQueue_.Clear();
  audio_ = AudioParam{0, 0, 0};
  video_ = VideoParam{0, 0, 0, kVideoCodecNone};
  audioTsp_ = 0;
  videoTs_ = 0;
  renderTick_ = 0;
  audioReadTick_ = 0;
  duration_ = 0;
  statBytes_ = 0;
  statFrames_ = 0;
  lastStat_ = 0;
  speed_ = 1.0f;
  maxCts_ = 0;
  ring_.set_reserve(0);
}

bool FlvPlayer::pause() {
  PLOG(LS_INFO) << "pause";
  paused_ = true;
  return true;
}

bool FlvPlayer::resume() {
  PLOG(LS_INFO) << "resume";
  paused_ = false;
  return true;
}

// Null until a sample rate is known. The pointer leads into the player, so a Reset changes what
// the caller sees through it.
const AudioParam* FlvPlayer::audioParam() { return audio_.sampleRate != 0 ? &audio_ : nullptr; }

const VideoParam* FlvPlayer::videoParam() { return video_.codecType != kVideoCodecNone ? &video_ : nullptr; }

void FlvPlayer::set_jitter(int ms) {
  PLOG(LS_INFO) << "set_jitter " << ms;
  jitter_ = ms;
}

int64_t FlvPlayer::file_size() {
  if (IsHttpUrl(url_.c_str())) return http_.Size();
  struct stat st;
  return stat(url_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

void FlvPlayer::set_play_mode(int mode) {
  PLOG(LS_INFO) << "set_play_mode " << mode;
  playMode_ = mode;
}

bool FlvPlayer::volume_range(int* min, int* max) {
  if (min) *min = 0;
  if (max) *max = 10;
  return true;
}

void FlvPlayer::set_mute(bool audio, bool value) {
  std::atomic<bool>& flag = audio ? audioMuted_ : videoMuted_;
  PLOG(LS_INFO) << (audio ? "mute_audio " : "mute_video ") << flag.load() << " -> " << value;
  flag = value;
}

bool FlvPlayer::set_speed(float v) {
  PLOG(LS_INFO) << "set_speed " << v;
  speed_ = v;
  return true;
}

void FlvPlayer::set_id(const char* id) {
  if (!id) return;
  PLOG(LS_INFO) << "FlvPlayer::set_id" << ": " << id;
  id_ = id;
}

void FlvPlayer::OnOpen(const char* url) {
  if (Stopped()) return;
  PLOG(LS_INFO) << "OnOpen with url " << url;
  if (const AudioParam* a = audioParam()) {
    PLOG(LS_INFO) << "audio param " << a->channels << "x" << a->sampleRate;
    StartAudioStream();
  }
  if (const VideoParam* v = videoParam()) {
    PLOG(LS_INFO) << "video param " << v->width << "x" << v->height << "@" << v->fps;
    StartVideoThread();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(state_);
    const unsigned d = duration_.load();
    // seek() cannot limit a target while the duration is unknown, so it is done here: 8000 in a
    // 5000 ms stream becomes 4999.
    if (d != 0 && d < seekTarget_) {
      PLOG(LS_WARNING) << "schedule to end, reset " << seekTarget_ << " to " << d - 1;
      seekTarget_ = d - 1;
      audioTsp_ = d - 1;
    }
  }
  Notify([&](PlayEvent* e) { e->OnOpen(url); });
}

void FlvPlayer::OnClose(int code) {
  PLOG(LS_INFO) << "OnClose " << code;
  // A close that follows stop() is logged but not reported to the listener.
  if (Stopped()) return;
  Notify([&](PlayEvent* e) { e->OnClose(code); });
}

int FlvPlayer::video_jitter() {
  std::lock_guard<std::recursive_mutex> lock(state_);
  if (frames_.empty()) return 0;
  // A single frame has no span; 1 tells it apart from an empty store.
  if (frames_.size() == 1) return 1;
  return static_cast<int>(frames_.rbegin()->first - frames_.begin()->first);
}

// 16 samples make one millisecond at 16 kHz: 3200 held samples are 200 ms.
int FlvPlayer::audio_jitter() { return static_cast<int>(ring_.held() / 16); }

// Takes the sound still waiting in the ring off the stream time: 5000 with 200 ms held gives 4800.
unsigned FlvPlayer::AudioPosition() { return audioTsp_.load() - static_cast<unsigned>(audio_jitter()); }

unsigned FlvPlayer::position() {
  if (channel_.load() == -1) {
    unsigned pos = videoTs_.load();
    const int64_t tick = renderTick_.load();
    // Between renders the position runs on with the clock; a zero tick, as after seek(), holds it
    // still.
    if (tick != 0) pos += static_cast<unsigned>(rtc::TimeMillis() - tick);
    return pos;
  }
  return AudioPosition();
}

bool FlvPlayer::IsJitterFull() {
  if (eof_.load()) return true;
  // With the default jitter of 1200 the limit is 960 ms; a composition offset of 900 raises it to
  // 1100. Unless video is muted, either queue alone can reach it.
  const uint64_t limit = static_cast<uint64_t>(std::max(maxCts_.load() + 200, jitter_.load() * 4 / 5));
  const uint64_t audioSpan = audioQueue_.Span();
  const uint64_t videoSpan = videoQueue_.Span();
  const bool full = videoMuted_.load() ? audioSpan >= limit : (audioSpan >= limit || videoSpan >= limit);
  if (full)
    PLOG(LS_VERBOSE) << "jitter full: " << audioSpan << "," << videoSpan << ", tsp: " << AudioPosition() << ","
                     << videoTs_.load();
  return full;
}

// The offset only grows until 0 resets it; a value that is not larger returns false. It is capped
// at the jitter, and 300 reserves 4800 samples in the ring.
bool FlvPlayer::set_max_cts(int v) {
  const int old = maxCts_.load();
  if (v != 0 && old >= v) return false;
  if (v == 0 && old == 0) return true;
  PLOG(LS_INFO) << "set max_cts_ " << old << " -> " << v;
  const int now = std::min(jitter_.load(), v);
  maxCts_ = now;
  if (now >= 0) ring_.set_reserve(static_cast<size_t>(now) * 16);
  return true;
}

// Only schedules: the jump itself happens elsewhere and ends in ApplySeek. The lock keeps target
// and state consistent, and the return value is the target after limiting it to the duration.
unsigned FlvPlayer::seek(unsigned ms) {
  std::lock_guard<std::recursive_mutex> lock(state_);
  const unsigned d = duration_.load();
  if (d != 0 && d < ms) {
    PLOG(LS_WARNING) << "schedule to end, reset " << ms << " to " << d - 1;
    ms = d - 1;
  }
  if (seekState_.load() != kSeekIdle) PLOG(LS_WARNING) << "schedule new seek " << ms << " old is " << seekTarget_;
  seekTarget_ = ms;
  audioTsp_ = ms;
  renderTick_ = 0;
  audioReadTick_ = 0;
  skipCount_ = 0;
  seekState_ = kSeekScheduled;
  PLOG(LS_INFO) << "schedule seek " << ms;
  return ms;
}

// ApplySeek calls this with state_ already held, which the recursive mutex allows. resampleMutex_
// is then taken inside state_, so taking them in the opposite order could deadlock.
void FlvPlayer::FlushBuffers() {
  {
    std::lock_guard<std::recursive_mutex> lock(state_);
    frames_.clear();
    lastSkipped_ = webrtc::VideoFrame();
    hasLastSkipped_ = false;
    ring_.Clear();
    // Zero means no previous frame, so ComputeFrameDelay does not measure a distance across the
    // jump.
    videoTs_ = 0;
  }
  {
    std::lock_guard<std::mutex> lock(resampleMutex_);
    resampler_.reset();  // no sound carried across the jump
  }
  videoQueue_.Clear();
  audioQueue_.Clear();
}

void FlvPlayer::ApplySeek(unsigned target, int result, bool hasVideo) {
  {
    std::lock_guard<std::recursive_mutex> lock(state_);
    // A newer seek scheduled meanwhile is carried out by the next loop.
    if (seekState_.load() != kSeekScheduled || seekTarget_ != target) return;
    if (result == 0) {
      FlushBuffers();
      skipCount_ = 0;
      audioTsp_ = target;
      // Otherwise IsJitterFull would go on returning true after a seek back from the end.
      eof_ = false;
      if (hasVideo) {
        PLOG(LS_INFO) << "start SeekDrop at " << target;
        // Pushed after the flush, which would have removed it, so it precedes the packets of the
        // new position. OnSeekDone is not sent on this path; the state stays at kSeekDrop.
        videoQueue_.Push(FlushMarker());
        seekState_ = kSeekDrop;
        return;
      }
    }
    seekState_ = kSeekIdle;
  }
  // Reached after a failed seek, which keeps the old buffers, or a successful one without video.
  // The lock is released first so a slow listener does not hold up other threads.
  Notify([&](PlayEvent* e) { e->OnSeekDone(target, result); });
  PLOG(LS_INFO) << "onSeekDone " << target << "," << result;
}

void FlvPlayer::UpdateStats() {
  const int64_t bytes = statBytes_.load();
  const int64_t now = rtc::TimeMillis();
  if (lastStat_.load() == 0) lastStat_ = now;
  const int64_t elapsed = now - lastStat_.load();
  // The first call only starts the clock. A period without bytes is not reported but stays in the
  // window, which lowers the next rate.
  if (bytes == 0 || elapsed <= 1000) return;
  const double seconds = elapsed / 1000.0;
  // Bytes, not bits, per second: 250000 bytes in 2000 ms give 125000.
  const int bps = static_cast<int>(bytes / seconds);
  const int fps = static_cast<int>(statFrames_.load() / seconds);
  const int aj = audio_jitter(), vj = video_jitter();
  int64_t videoPos = videoTs_.load();
  if (renderTick_.load() != 0) videoPos += now - renderTick_.load();
  PLOG(LS_VERBOSE) << "jitter: " << aj << "," << vj << ", tsp: " << AudioPosition() << "," << videoTs_.load() << "/"
                   << (videoPos - static_cast<int64_t>(AudioPosition())) << ",speed " << bps << " fps " << fps;
  Notify([&](PlayEvent* e) { e->OnStat(std::max(aj, vj), bps); });
  lastStat_ = now;
  statBytes_ = 0;
  statFrames_ = 0;
}

}  // namespace tovel_rtc
