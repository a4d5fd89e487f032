/*
 * Feeds one voice channel from a PCM source. The opening methods prepare a reader first and then
 * hand it to InstallSource, which swaps it in and reports the start. Read fills each block
 * straight from the reader, or through the tempo changer when the speed is not 1; Rewind restarts
 * a looping sound, or reports the finish and asks the engine to stop. lock_ guards the source
 * state across these calls and is recursive because seeking can reopen and read. PlayHandler
 * carries a channel's start or stop to the thread it is given.
 */
#include "tovel_rtc/sound/rtc_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/sound/RTCAudioEngine.h"
#include "tovel_rtc/sound/tempo_changer.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"

namespace tovel_rtc {

namespace {

// The last dot decides and case matters: a.wav.mp3 and a.WAV both give false.
bool EndsWithWav(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && path.compare(dot, std::string::npos, ".wav") == 0;
}

}  // namespace

RTCPlayer::RTCPlayer(RTCAudioEngine* engine, int id, bool loop, float volume)
    : engine_(engine), id_(id), loop_(loop), volume_(volume) {}

RTCPlayer::~RTCPlayer() = default;

std::string RTCPlayer::current_path() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return current_path_;
}

webrtc::CodecInst RTCPlayer::codec() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return codec_;
}

bool RTCPlayer::paused() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return paused_;
}

void RTCPlayer::set_paused(bool paused) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  paused_ = paused;
}

bool RTCPlayer::has_source() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return source_ != nullptr;
}

float RTCPlayer::Duration() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!source_ || codec_.plfreq <= 0) return 0;
  return static_cast<float>(source_->length()) / static_cast<float>(codec_.plfreq);
}

int RTCPlayer::WriteMemory(const void* data, int bytes, bool isMp3) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto* memory = dynamic_cast<MemoryReader*>(source_.get());
  return memory ? memory->write(data, bytes, isMp3) : -1;
}

bool RTCPlayer::SetNeedDataCallback(MemoryReader::NeedDataCallback callback, void* user_data) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto* memory = dynamic_cast<MemoryReader*>(source_.get());
  if (!memory) return false;
  memory->SetNeedDataCallback(callback, user_data);
  return true;
}

void RTCPlayer::SetFinishCallback(PlayCallback callback, void* user_data) {
  std::lock_guard<std::mutex> lock(callback_lock_);
  finish_ = {callback, user_data};
}

bool RTCPlayer::SetStartCallback(PlayCallback callback, void* user_data) {
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The test and the store share lock_ with InstallSource, so no source can slip in between them
    // and leave the callback stored but not called.
    if (!source_) {
      std::lock_guard<std::mutex> cb_lock(callback_lock_);
      start_ = {callback, user_data};
      return false;
    }
    path = current_path_;
  }
  if (callback) callback(id_, path.c_str(), user_data);
  return true;
}

// Runs the callback with callback_lock_ released, so it may set callbacks itself. start_ is kept,
// so opening a source again calls it again.
void RTCPlayer::CallStart() {
  Callback start;
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
    start = start_;
  }
  if (!start.function) return;
  const std::string path = current_path();
  start.function(id_, path.c_str(), start.user_data);
}

bool RTCPlayer::InstallSource(std::unique_ptr<IPcmReader> source, const webrtc::CodecInst& codec,
                              const std::string& path) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    source_ = std::move(source);
    codec_ = codec;
    current_path_ = path;
    position_ = 0;
    tempo_flushed_ = false;
  }
  CallStart();
  return codec.plfreq > 0;
}

bool RTCPlayer::Open(const std::string& path) {
  if (path.empty()) return false;
  std::unique_ptr<IPcmReader> source;
  if (EndsWithWav(path))
    source = std::make_unique<DrWavReader>();
  else
    source = std::make_unique<DrMp3Reader>();
  webrtc::CodecInst codec = this->codec();
  // The new reader is opened apart from the current one, so a failure leaves the present source in
  // place.
  if (!source->open(path.c_str(), codec)) {
    LOG(LS_INFO) << "unable to open " << path;
    return false;
  }
  LOG(LS_INFO) << "Open " << path << " got audio " << codec.channels << "x" << codec.plfreq;
  return InstallSource(std::move(source), codec, path);
}

bool RTCPlayer::OpenWavData(const std::shared_ptr<std::vector<uint8_t>>& data) {
  auto source = std::make_unique<DrWavReader>();
  webrtc::CodecInst codec = this->codec();
  if (!source->openData(codec, data)) {
    LOG(LS_INFO) << "unable to open " << source_path_;
    return false;
  }
  LOG(LS_INFO) << "Open " << source_path_ << " got audio " << codec.channels << "x" << codec.plfreq;
  return InstallSource(std::move(source), codec, source_path_);
}

bool RTCPlayer::OpenMemory(int channels, int sample_rate) {
  webrtc::CodecInst codec = this->codec();
  // A negative count becomes 0, which MemoryReader::open refuses; cast directly, -1 would turn
  // into a huge count and pass.
  codec.channels = static_cast<size_t>(std::max(channels, 0));
  codec.plfreq = sample_rate;
  auto source = std::make_unique<MemoryReader>();
  if (!source->open(source_path_.c_str(), codec)) {
    LOG(LS_INFO) << "unable to open " << source_path_;
    return false;
  }
  LOG(LS_INFO) << "OpenMemory got audio " << codec.channels << "x" << codec.plfreq;
  return InstallSource(std::move(source), codec, source_path_);
}

// Returns how many speed-changed samples it put in out; 0 means the end. Until the final copy, out
// is only scratch for source blocks and the changer's output, while tempo_output_ collects the
// result.
int RTCPlayer::ReadTempo(int16_t* out, size_t wanted, float speed) {
  if (!tempo_) {
    tempo_ = std::make_unique<TempoChanger>(static_cast<int>(codec_.channels), codec_.plfreq);
    LOG(LS_INFO) << id_ << " create soundtouch " << codec_.plfreq << "x" << codec_.channels;
  }
  if (tempo_->NeedsSetup(speed)) {
    LOG(LS_INFO) << id_ << " setup soundtouch " << speed;
    tempo_->Setup(speed);
  }
  while (tempo_output_.size() < wanted) {
    const int got = source_->read(out, static_cast<int>(wanted));
    if (got <= 0) {
      // The end of a sound that does not loop: what the changer still holds
      // is the sound's tail, so it is played out before the end is reported.
      if (!loop_ && !tempo_flushed_) {
        tempo_->Flush();
        tempo_flushed_ = true;
        size_t taken;
        while ((taken = tempo_->Take(out, wanted)) > 0) tempo_output_.insert(tempo_output_.end(), out, out + taken);
        continue;
      }
      // What is left goes out as a short block. A looping sound is not flushed, so what the
      // changer still holds joins the next round.
      wanted = tempo_output_.size();
      break;
    }
    // Position counts source time, not playing time: 160 frames at 16000 Hz add 0.01 seconds,
    // whatever the speed.
    position_ = position_ + static_cast<float>(got) / static_cast<float>(codec_.plfreq);
    tempo_->Put(out, static_cast<size_t>(got));
    size_t taken;
    while ((taken = tempo_->Take(out, wanted)) > 0) tempo_output_.insert(tempo_output_.end(), out, out + taken);
  }
  std::copy(tempo_output_.begin(), tempo_output_.begin() + static_cast<std::ptrdiff_t>(wanted), out);
  // The surplus waits for the next call: with 400 samples collected and 160 wanted, 240 stay.
  tempo_output_.erase(tempo_output_.begin(), tempo_output_.begin() + static_cast<std::ptrdiff_t>(wanted));
  return static_cast<int>(wanted);
}

int RTCPlayer::Read(void* buffer, size_t bytes) {
  if (!buffer) return 0;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A paused sound answers with a full block of silence, as 0 would mean its end; position_ stands
  // still.
  if (paused_) {
    memset(buffer, 0, bytes);
    return static_cast<int>(bytes);
  }
  if (!source_ || codec_.plfreq <= 0) return 0;
  int16_t* out = static_cast<int16_t*>(buffer);
  const size_t wanted = bytes / 2;
  // Loaded once, since another thread may change speed_ between the tests and the call.
  const float speed = speed_;
  size_t delivered;
  // Zero, negative and NaN speeds fail the first test and play at normal speed.
  if (speed > 0 && speed != 1.0f) {
    delivered = 2 * static_cast<size_t>(ReadTempo(out, wanted, speed));
  } else {
    const int got = source_->read(out, static_cast<int>(wanted));
    delivered = got > 0 ? 2 * static_cast<size_t>(got) : 0;
    if (got > 0) position_ = position_ + static_cast<float>(got) / static_cast<float>(codec_.plfreq);
  }
  // A short last block is padded: 200 bytes of 320 get 120 zero bytes and count as 320. The end
  // shows only when a later call delivers nothing.
  if (delivered != 0 && delivered < bytes) {
    memset(static_cast<uint8_t*>(buffer) + delivered, 0, bytes - delivered);
    return static_cast<int>(bytes);
  }
  return static_cast<int>(delivered);
}

int RTCPlayer::Rewind() {
  if (loop_) {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (source_ && source_->seekable()) {
        position_ = source_->seek(0);
        tempo_flushed_ = false;
        return 0;
      }
    }
    return Open(current_path()) ? 0 : -1;
  }
  Callback finish;
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
    finish = finish_;
    // Cleared in the same locked step as the copy, so one registration is called at most once.
    finish_ = {};
  }
  if (finish.function) {
    const std::string path = current_path();
    finish.function(id_, path.c_str(), finish.user_data);
  }
  if (engine_) engine_->stop(id_);
  return -1;
}

float RTCPlayer::SeekTo(float seconds) {
  // Bad times from scripts: not a number or below zero seeks to the start.
  if (!(seconds >= 0)) seconds = 0;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Must come before the reading loop below: a paused Read returns full blocks without moving
  // position_, and the loop would not end.
  paused_ = false;
  tempo_flushed_ = false;
  if (source_ && source_->seekable()) {
    position_ = source_->seek(seconds);
    return position_;
  }
  // Without seeking, going back means reopening at 0. The loop then reads forward and discards,
  // 1024 samples a step, until the time is reached or the source ends.
  if (position_ > seconds) Open(current_path_);
  int16_t scratch[1024];
  while (seconds > position_) {
    if (Read(scratch, sizeof(scratch)) != static_cast<int>(sizeof(scratch))) break;
  }
  return position_;
}

PlayHandler::PlayHandler(bool start, rtc::Thread* thread, const std::shared_ptr<RTCPlayer>& player)
    : player_(player), start_(start) {
  if (thread->IsCurrent()) {
    OnMessage(nullptr);
    return;
  }
  thread->Post(this, 0, nullptr);
}

void PlayHandler::OnMessage(rtc::Message*) {
  JanusDevice* device = JanusDevice::GetInstance();
  if (start_) {
    webrtc::CodecInst codec = player_->codec();
    // The device gets a bare pointer, so another owner must keep the player while its channel
    // plays; player_ holds it only until this request is done.
    device->StartPlayingStream(player_.get(), codec, player_->id());
    device->SetPlayingVolume(player_->volume(), player_->id());
  } else {
    device->StopPlayingStream(player_->id());
  }
  // Each request ends here, so a handler must be created with new and its pointer not used
  // afterwards.
  delete this;
}

}  // namespace tovel_rtc
