/*
 * Turns WAV files or bytes, MP3 files and pushed data into 16-bit mono samples behind one
 * interface. In the two file readers open sets open_ once the decoder is ready; until then read
 * and length give 0. The pushed-data reader joins two sides: write turns PCM or MP3 bytes into
 * samples in ring_, and read takes them out, asking a callback for more when the ring runs short.
 * Its write lock covers the MP3 decoder and the undecoded bytes, while a separate lock covers the
 * callback.
 */
#include "tovel_rtc/sound/pcm_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dr_mp3.h"
#include "dr_wav.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

namespace {

// The frame at `seconds` of a stream at `rate`; times from scripts that are
// not numbers or below zero mean the start.
uint64_t FrameAt(uint32_t rate, float seconds) {
  const float frame = static_cast<float>(rate) * seconds;
  // Written as a negated test because comparisons with NaN are false: frame <= 0 would let NaN
  // through to the integer cast, which is undefined for it.
  if (!(frame > 0)) return 0;
  // Casting a float beyond the range of uint64_t is undefined too, so huge times and infinity end
  // here at a fixed large frame number.
  if (frame >= 9.2e18f) return UINT64_MAX / 2;
  return static_cast<uint64_t>(frame);
}

}  // namespace

// --- WAV --------------------------------------------------------------------

struct DrWavReader::State {
  drwav wav;
};

DrWavReader::DrWavReader() : state_(std::make_unique<State>()) {}

DrWavReader::~DrWavReader() { close(); }

bool DrWavReader::open(const char* path, webrtc::CodecInst& codec) {
  const std::string file = path ? path : "";
  if (open_) {
    LOG(LS_WARNING) << "already opened, close it first " << file;
    close();
  }
  if (!drwav_init_file(&state_->wav, file.c_str(), nullptr)) return false;
  const drwav& wav = state_->wav;
  codec.channels = 1;
  codec.plfreq = static_cast<int>(wav.sampleRate);
  LOG(LS_INFO) << "got wav " << wav.channels << "x" << wav.sampleRate << ", duration "
               << static_cast<double>(wav.totalPCMFrameCount) / std::max<uint32_t>(wav.sampleRate, 1) << "\n path "
               << file;
  open_ = true;
  return true;
}

bool DrWavReader::openData(webrtc::CodecInst& codec, const std::shared_ptr<std::vector<uint8_t>>& data) {
  if (open_) {
    LOG(LS_WARNING) << "already opened, close it first";
    close();
  }
  // dr_wav reads from these bytes without copying them, so the reader shares ownership of them.
  // The assignment must follow the close() above, which would drop it.
  data_ = data;
  if (!data_ || data_->empty()) return false;
  if (!drwav_init_memory(&state_->wav, data_->data(), data_->size(), nullptr)) return false;
  const drwav& wav = state_->wav;
  codec.channels = 1;
  codec.plfreq = static_cast<int>(wav.sampleRate);
  open_ = true;
  LOG(LS_INFO) << "got wav " << wav.channels << "x" << wav.sampleRate << ", duration "
               << static_cast<double>(wav.totalPCMFrameCount) / std::max<uint32_t>(wav.sampleRate, 1);
  return true;
}

bool DrWavReader::close() {
  bool closed = false;
  if (open_ && drwav_uninit(&state_->wav) == DRWAV_SUCCESS) {
    open_ = false;
    closed = true;
  }
  // Released only after drwav_uninit, as the decoder points into these bytes until then.
  data_.reset();
  return closed;
}

int DrWavReader::read(int16_t* dst, int frames) {
  if (!open_ || !dst || frames <= 0) return 0;
  drwav& wav = state_->wav;
  const size_t channels = wav.channels;
  if (channels <= 1) return static_cast<int>(drwav_read_pcm_frames_s16(&wav, static_cast<uint64_t>(frames), dst));
  // The decoder delivers all channels interleaved, more than dst can hold. For 480 stereo frames
  // scratch_ takes 960 samples, and dst receives samples 0, 2, 4 and so on, the first channel.
  scratch_.resize(static_cast<size_t>(frames) * channels);
  const uint64_t got = drwav_read_pcm_frames_s16(&wav, static_cast<uint64_t>(frames), scratch_.data());
  for (uint64_t i = 0; i < got; ++i) dst[i] = scratch_[i * channels];
  return static_cast<int>(got);
}

float DrWavReader::seek(float seconds) {
  // A time past the end leaves the source at its end.
  if (open_)
    drwav_seek_to_pcm_frame(&state_->wav,
                            std::min(FrameAt(state_->wav.sampleRate, seconds), state_->wav.totalPCMFrameCount));
  return seconds;
}

int DrWavReader::length() {
  return open_ ? static_cast<int>(static_cast<uint32_t>(state_->wav.totalPCMFrameCount)) : 0;
}

// --- MP3 --------------------------------------------------------------------

struct DrMp3Reader::State {
  drmp3 mp3;
};

DrMp3Reader::DrMp3Reader() : state_(std::make_unique<State>()) {}

DrMp3Reader::~DrMp3Reader() { close(); }

bool DrMp3Reader::open(const char* path, webrtc::CodecInst& codec) {
  const std::string file = path ? path : "";
  if (open_) {
    LOG(LS_WARNING) << "already opened, close it first " << file;
    close();
  }
  state_ = std::make_unique<State>();
  // One channel (a stereo stream is averaged) at the stream's own rate.
  drmp3_config config = {1, 0};
  if (!drmp3_init_file(&state_->mp3, file.c_str(), &config)) return false;
  codec.plfreq = static_cast<int>(state_->mp3.sampleRate);
  codec.channels = state_->mp3.channels;
  open_ = true;
  return true;
}

bool DrMp3Reader::close() {
  if (open_) {
    drmp3_uninit(&state_->mp3);
    open_ = false;
  }
  return true;
}

int DrMp3Reader::read(int16_t* dst, int frames) {
  if (!open_ || !dst || frames <= 0) return 0;
  return static_cast<int>(drmp3_read_pcm_frames_s16(&state_->mp3, static_cast<uint64_t>(frames), dst));
}

float DrMp3Reader::seek(float seconds) {
  if (!open_ || state_->mp3.sampleRate == 0) return 0;
  if (!drmp3_seek_to_pcm_frame(&state_->mp3, FrameAt(state_->mp3.sampleRate, seconds))) return 0;
  // The position comes from the frame the decoder reached, not from the time asked for: frame
  // 22050 at 44100 Hz gives 0.5. The division is in double because a float cannot hold every frame
  // number above 16777216.
  return static_cast<float>(static_cast<double>(state_->mp3.currentPCMFrame) / state_->mp3.sampleRate);
}

int DrMp3Reader::length() {
  return open_ ? static_cast<int>(static_cast<uint32_t>(drmp3_get_pcm_frame_count(&state_->mp3))) : 0;
}

// --- pushed data ------------------------------------------------------------

struct MemoryReader::Mp3Decoder {
  drmp3dec decoder;
  drmp3d_sample_t pcm[DRMP3_MAX_SAMPLES_PER_FRAME];
};

MemoryReader::MemoryReader() : ring_(8000, true, 0), mp3_(std::make_unique<Mp3Decoder>()) {}

MemoryReader::~MemoryReader() = default;

bool MemoryReader::open(const char*, webrtc::CodecInst& codec) {
  std::lock_guard<std::mutex> lock(write_lock_);
  // Saved before codec.channels is overwritten: codec brings in the layout of the pushed data and
  // takes out that of the samples read. For stereo input format_.channels stays 2 for write, while
  // the caller gets 1.
  format_ = codec;
  codec.channels = 1;
  mp3_ = std::make_unique<Mp3Decoder>();
  drmp3dec_init(&mp3_->decoder);
  // Pushed PCM is split into frames by its channel count: none cannot be read.
  return codec.plfreq > 0 && format_.channels >= 1;
}

bool MemoryReader::close() {
  {
    std::lock_guard<std::mutex> lock(write_lock_);
    pending_mp3_.clear();
  }
  ring_.Clear();
  SetNeedDataCallback(nullptr, nullptr);
  return true;
}

void MemoryReader::SetNeedDataCallback(NeedDataCallback callback, void* user_data) {
  std::lock_guard<std::mutex> lock(callback_lock_);
  need_data_ = callback;
  need_data_user_ = user_data;
}

size_t MemoryReader::pending_mp3() const {
  std::lock_guard<std::mutex> lock(write_lock_);
  return pending_mp3_.size();
}

int MemoryReader::read(int16_t* dst, int frames) {
  if (!dst || frames <= 0) return 0;
  const size_t wanted = static_cast<size_t>(frames);
  const size_t got = ring_.ReadInterleaved(dst, wanted, 1);
  if (got < wanted) {
    NeedDataCallback callback;
    void* user_data;
    {
      // The pair is copied so that the callback runs with callback_lock_ released and can replace
      // or clear itself without a deadlock.
      std::lock_guard<std::mutex> lock(callback_lock_);
      callback = need_data_;
      user_data = need_data_user_;
    }
    const size_t missing = wanted - got;
    if (callback) callback(static_cast<int>(missing), user_data);
    if (ring_.held() > missing) ring_.ReadInterleaved(dst + got, missing, 1);
  }
  // The full count is reported even when the ring ran short, because the player takes 0 as the end
  // of the sound.
  return frames;
}

int MemoryReader::write(const void* data, int bytes, bool isMp3) {
  if (!data || bytes <= 0) return 0;
  std::lock_guard<std::mutex> lock(write_lock_);
  if (isMp3) return WriteMp3(static_cast<const uint8_t*>(data), static_cast<size_t>(bytes));
  const size_t channels = std::max<size_t>(format_.channels, 1);
  // A frame is two bytes per channel: 1922 stereo bytes make 480 frames, and the 2 bytes left over
  // are dropped, not kept for the next write.
  const size_t frames = static_cast<size_t>(bytes) / (2 * channels);
  if (frames == 0) return 0;
  // The caller's bytes need not be aligned for 16-bit reads.
  std::vector<int16_t> samples(frames * channels);
  memcpy(samples.data(), data, samples.size() * sizeof(int16_t));
  return static_cast<int>(ring_.Write(samples.data(), frames, channels));
}

int MemoryReader::WriteMp3(const uint8_t* data, size_t bytes) {
  pending_mp3_.append(reinterpret_cast<const char*>(data), bytes);
  const size_t before = pending_mp3_.size();
  size_t used = 0;
  while (used < pending_mp3_.size()) {
    drmp3dec_frame_info info{};
    const size_t left = pending_mp3_.size() - used;
    const int samples = drmp3dec_decode_frame(&mp3_->decoder, reinterpret_cast<const uint8_t*>(pending_mp3_.data()) + used,
                                              static_cast<int>(std::min<size_t>(left, INT32_MAX)), mp3_->pcm, &info);
    // An incomplete frame at the end of a push also stops the loop here. used is not advanced, so
    // the bytes from this point stay for the next write.
    if (samples <= 0 || info.frame_bytes <= 0) {
      LOG(LS_WARNING) << "drmp3dec_decode_frame error";
      break;
    }
    const size_t channels = std::max(info.channels, 1);
    // samples counts per channel, so it is already the number of frames: 1152 from a stereo MP3
    // frame means 2304 values in pcm.
    ring_.Write(mp3_->pcm, static_cast<size_t>(samples), channels);
    used += std::min(static_cast<size_t>(info.frame_bytes), left);
  }
  if (used == pending_mp3_.size()) {
    pending_mp3_.clear();
    return 0;
  }
  // Erased once after the loop, not per frame: of 1000 bytes that start with two 417-byte frames,
  // 834 go and 166 stay.
  pending_mp3_.erase(0, used);
  if (used > 0) LOG(LS_INFO) << "Write " << before << ", " << pending_mp3_.size() << "remain";
  // A stream that is not MP3 would otherwise be held without end.
  if (pending_mp3_.size() > kMaxPendingMp3) {
    LOG(LS_WARNING) << "MemoryReader::write: dropping " << pending_mp3_.size() - kMaxPendingMp3
                    << " undecodable MP3 bytes";
    // The oldest bytes go first: 70000 pending bytes lose 4464 and keep the newest 65536.
    pending_mp3_.erase(0, pending_mp3_.size() - kMaxPendingMp3);
  }
  return 0;
}

}  // namespace tovel_rtc
