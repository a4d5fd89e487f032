/*
 * Records 16-bit PCM frames to WAV or MP3, and converts whole files between the two formats.
 * Frames from the audio device and from the voice engine meet in OnData, which converts them to
 * the recording's format, measures and counts them, and then either encodes them or writes them as
 * they are. Init has to succeed before frames arrive, and Close, reached through Finish or the
 * destructor, completes the file. A failed write ends the file's growth but not the callbacks. The
 * mutex covers the callback and its user data only.
 */
#include "tovel_rtc/record/janus_wav_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <memory>
#include <vector>

#include <strings.h>

#include <cstring>

#include "dr_mp3.h"
#include "webrtc/base/logging.h"
#include "webrtc/common_audio/wav_file.h"
#include "webrtc/common_audio/wav_header.h"
#include "webrtc/modules/include/module_common_types.h"
#include "webrtc/voice_engine/utility.h"

namespace tovel_rtc {

namespace {

struct LameCloser {
  void operator()(lame_global_flags* gf) const { lame_close(gf); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameCloser>;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool Empty(const char* path) { return !path || !*path; }

constexpr int kWavChunkSamples = 8192;   // per channel, per read of Wav2Mp3
constexpr int kMp3ChunkFrames = 11520;  // per read of Mp3ToWav
constexpr int kWavRate = 16000;

constexpr int kRecorderBitrateKbps = 128;
constexpr int kRecorderQuality = 5;

}  // namespace

JanusWavRecord::JanusWavRecord(unsigned maxBytes) : limit_(maxBytes) {}

JanusWavRecord::~JanusWavRecord() { Close(); }

// The arguments are checked before any member changes, so a refused rate or channel count leaves
// the object as it was.
bool JanusWavRecord::Init(const char* pathOrFormat, int sampleRate, int channels, int vadMode) {
  const std::string text = pathOrFormat ? pathOrFormat : "";
  if (sampleRate < 8000 || sampleRate > 48000) {
    LOG(LS_INFO) << "sampleRate " << sampleRate << " args error";
    return false;
  }
  if (channels < 1 || channels > 2) {
    LOG(LS_INFO) << "nChannel " << channels << "args error";
    return false;
  }
  LOG(LS_INFO) << "JanusWavRecord::Init" << ": " << text << " param " << channels << "x" << sampleRate;
  // The dot decides both things: "rec/a.MP3" gives format "MP3" and a file, while "mp3" has no
  // dot, is itself the format and opens nothing.
  const size_t dot = text.rfind('.');
  const std::string format = dot == std::string::npos ? text : text.substr(dot + 1);
  const bool has_file = dot != std::string::npos;
  if (strcasecmp(format.c_str(), "mp3") == 0) {
    if (encoder_) lame_close(encoder_);
    encoder_ = CreateMp3Encoder(channels, sampleRate, kRecorderBitrateKbps, kRecorderQuality);
    if (!encoder_) return false;
  }
  rate_ = sampleRate;
  channels_ = channels;
  if (vadMode >= 0 && vadMode <= 3)
    vad_ = webrtc::CreateVad(static_cast<webrtc::Vad::Aggressiveness>(vadMode));
  // Without a detector the state stays 1, and that is what the callback receives.
  vad_state_ = 1;
  counter_ = 0;
  header_written_at_ = 0;
  failed_ = false;
  file_samples_ = 0;
  if (!has_file) return true;
  file_ = fopen(text.c_str(), "wb");
  if (!file_) {
    LOG(LS_INFO) << "unable to create file " << text;
    return false;
  }
  path_ = text;
  // Unbuffered: a failed write is seen at once, and what it wrote in part can be taken back.
  setvbuf(file_, nullptr, _IONBF, 0);
  // Written before any sound to take up the header's place, so that samples follow it and later
  // rewrites can overwrite it.
  if (!encoder_) WriteWavHeader();
  return true;
}

// Appends all of the bytes or none. If the file stood at 1000 and a write broke off at 1300, it is
// cut back to 1000 and the position returns there. This relies on the stream being unbuffered, as
// Init sets it, so that the file's real length matches what stdio reports.
bool JanusWavRecord::Put(const void* bytes, size_t length) {
  if (!file_ || failed_) return false;
  const long before = ftell(file_);
  if (fwrite(bytes, 1, length, file_) == length) return true;
  // The file ends where the last whole write ended.
  if (before >= 0 && ftruncate(fileno(file_), before) == 0) fseek(file_, before, SEEK_SET);
  clearerr(file_);
  Fail();
  return false;
}

// The flag stays set until the next Init, so only the first failure is logged. The count is
// divided by the channels: 96000 stored stereo samples are reported as 48000.
void JanusWavRecord::Fail() {
  if (!failed_)
    LOG(LS_ERROR) << "writing " << path_ << " failed: " << std::strerror(errno) << "; the recording keeps "
                  << file_samples_ / static_cast<size_t>(channels_ > 0 ? channels_ : 1) << " samples";
  failed_ = true;
}

bool JanusWavRecord::Finish() {
  // Closing comes first, because the encoder flush, the last header and fclose can each still
  // fail.
  Close();
  return !failed_;
}

// Skips the flush and the final header. With file_ null, a later Close has only the encoder and
// the callback left to release.
void JanusWavRecord::Discard() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
    // lstat looks at the name itself, so a link or a device under that path is left in place.
    struct stat st;
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path_.c_str());
  }
}

void JanusWavRecord::SetCallBack(MicDataCallback callback, void* userData) {
  LOG(LS_INFO) << "SetCallBack " << reinterpret_cast<void*>(callback) << ", data " << userData;
  std::lock_guard<std::mutex> lock(callback_lock_);
  callback_ = callback;
  user_data_ = userData;
}

void JanusWavRecord::OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                                    uint32_t sample_rate) {
  OnData(samples, samples_per_channel, channels, static_cast<int>(sample_rate));
}

// Accepts every write as successful; a failure to store the sound shows in failed() instead.
bool JanusWavRecord::Write(const void* buf, size_t len) {
  const bool first = first_write_;
  first_write_ = false;
  // Only the very first write can be the header. A later block of the same length is treated as
  // sound, even if it begins with "RIFF".
  if (first && counter_ == 0 && len == webrtc::kWavHeaderSize && std::memcmp(buf, "RIFF", 4) == 0) return true;
  // The rate follows from the length, as a write holds 10 ms of mono: 320 bytes are 160 samples,
  // times 100 is 16000 Hz, the same as 320 * 50.
  OnData(static_cast<const int16_t*>(buf), len / 2, 1, static_cast<int>(len * 50));
  return true;
}

// The common path of both inputs. The order matters: conversion comes first, so that the level,
// the detector, the count and the output all see the recording's own rate and channels.
void JanusWavRecord::OnData(const int16_t* data, size_t n, size_t channels, int rate) {
  if (!data || n == 0 || channels == 0 || rate <= 0) return;
  // Tested before the frame is counted. With a limit of 1000 and frames of 160, the frame that
  // lifts the count from 960 to 1120 is still taken and the next is not.
  if (limit_ > 0 && counter_ > limit_) return;
  webrtc::AudioFrame frame;
  if (channels_ > 0 && (static_cast<int>(channels) != channels_ || rate != rate_)) {
    frame.sample_rate_hz_ = rate_;
    frame.num_channels_ = static_cast<size_t>(channels_);
    webrtc::voe::RemixAndResample(data, n, channels, rate, &resampler_, &frame);
    // From here on n is the converted length: 480 samples at 48000 Hz become 160 at 16000 Hz.
    n = frame.samples_per_channel_;
    if (n == 0) return;
  } else if (!frame.UpdateFrame(data, n, rate, channels)) {
    LOG(LS_WARNING) << "JanusWavRecord: frame of " << n << "x" << channels << " dropped";
    return;
  }
  level_.ComputeLevel(frame);
  if (vad_) {
    const int state = vad_->VoiceActivity(frame.data_, n, frame.sample_rate_hz_);
    if (state != vad_state_) {
      LOG(LS_VERBOSE) << "update vad from " << vad_state_ << " to " << state;
      vad_state_ = state;
    }
  }
  // Counts samples per channel that were heard, whether or not the file takes them; file_samples_
  // counts the stored ones.
  counter_ += static_cast<unsigned>(n);
  if (encoder_) {
    int bytes;
    if (frame.num_channels_ == 1)
      bytes = lame_encode_buffer(encoder_, frame.data_, frame.data_, static_cast<int>(n), mp3_buffer_,
                                 sizeof(mp3_buffer_));
    else
      bytes = lame_encode_buffer_interleaved(encoder_, frame.data_, static_cast<int>(n), mp3_buffer_,
                                             sizeof(mp3_buffer_));
    // LAME holds input back until it can complete an MP3 frame, so 0 bytes is normal and nothing
    // is passed on; negative values are errors.
    if (bytes > 0) Emit(mp3_buffer_, bytes);
    return;
  }
  const size_t bytes = n * frame.num_channels_ * sizeof(int16_t);
  if (file_ && !failed_ && Put(frame.data_, bytes)) {
    // Raised only after a whole write, so the header does not claim sound that the file lacks.
    file_samples_ += n * frame.num_channels_;
    // Keep the header current, so that a recording cut off by a crash still
    // tells its length.
    if (counter_ - header_written_at_ >= static_cast<unsigned>(rate_) * kHeaderRewriteMs / 1000) {
      // At 16000 Hz this comes after 16000 more samples, or 100 frames of 160.
      WriteWavHeader();
      header_written_at_ = counter_;
    }
  }
  // The callback gets the PCM even when there is no file or writing has failed.
  std::lock_guard<std::mutex> lock(callback_lock_);
  if (callback_) callback_(frame.data_, static_cast<int>(bytes), vad_state_, user_data_);
}

// Shared by OnData and the final flush in Close. The callback's pointer type is int16_t for both
// formats, but here it points to MP3 data and the length is in bytes.
void JanusWavRecord::Emit(const unsigned char* bytes, int length) {
  if (file_) Put(bytes, static_cast<size_t>(length));
  std::lock_guard<std::mutex> lock(callback_lock_);
  if (callback_) callback_(reinterpret_cast<const int16_t*>(bytes), length, vad_state_, user_data_);
}

// The header with the samples counted so far, at offset 0; the file position
// stays at the end.
void JanusWavRecord::WriteWavHeader() {
  uint8_t header[webrtc::kWavHeaderSize];
  // The samples in the file, not those heard: after a failed write they differ.
  webrtc::WriteWavHeader(header, static_cast<size_t>(channels_), rate_, webrtc::kWavFormatPcm, 2, file_samples_);
  const long end = ftell(file_);
  if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof(header), file_) != sizeof(header)) {
    clearerr(file_);
    Fail();
  }
  // For the first header end is 0, and the position must stay behind the bytes just written. Later
  // calls return to the end, or the next samples would overwrite the beginning.
  if (end > 0) fseek(file_, end, SEEK_SET);
}

// Can run twice: the file and encoder pointers are null afterwards, so the destructor finds
// nothing left to do after Finish.
void JanusWavRecord::Close() {
  if (file_) {
    if (encoder_) {
      // LAME still holds the last samples; without the flush the end of the recording would be
      // lost.
      const int bytes = lame_encode_flush(encoder_, mp3_buffer_, sizeof(mp3_buffer_));
      if (bytes > 0) Emit(mp3_buffer_, bytes);
    } else {
      // Runs after a failed write too, so that the header states what was really stored.
      WriteWavHeader();
    }
    if (fclose(file_) != 0) Fail();
    file_ = nullptr;
  }
  if (encoder_) {
    lame_close(encoder_);
    encoder_ = nullptr;
  }
  // Taken only now because Emit above locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(callback_lock_);
  callback_ = nullptr;
}

lame_global_flags* CreateMp3Encoder(int channels, int sampleRate, int bitrateKbps, int quality) {
  lame_global_flags* gf = lame_init();
  if (!gf) return nullptr;
  lame_set_num_channels(gf, channels);
  lame_set_in_samplerate(gf, sampleRate);
  lame_set_out_samplerate(gf, sampleRate);
  if (channels <= 1) lame_set_mode(gf, MONO);
  // Fixed bitrate needs variable rate switched off; with 0 or less LAME's own choice stands.
  if (bitrateKbps > 0) {
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, bitrateKbps);
  }
  lame_set_quality(gf, quality);
  // Applies the settings made above, so it has to come after them and before any encoding.
  if (lame_init_params(gf) < 0) {
    LOG(LS_WARNING) << "ERROR while setting internal parameters";
    lame_close(gf);
    return nullptr;
  }
  return gf;
}

// Reads, encodes and writes chunk by chunk until the reader returns nothing; that last round
// flushes the encoder instead.
int Wav2Mp3(const char* wavPath, const char* mp3Path, int quality, int bitrateKbps) {
  if (Empty(wavPath) || Empty(mp3Path)) {
    LOG(LS_WARNING) << "path args error";
    return 0;
  }
  webrtc::WavReader reader(wavPath);
  const int channels = static_cast<int>(reader.num_channels());
  const int rate = reader.sample_rate();
  if (channels == 0 || rate == 0) {
    LOG(LS_WARNING) << "unable to open wavfile " << wavPath;
    return 0;
  }
  FilePtr mp3(fopen(mp3Path, "wb"));
  if (!mp3) {
    LOG(LS_WARNING) << "unable to create mp3file " << mp3Path;
    return 0;
  }
  LOG(LS_INFO) << "Wav2Mp3 " << wavPath << "->" << mp3Path;
  LOG(LS_INFO) << "WavInfo " << rate << "x" << channels << ", Total Samples " << reader.num_samples();
  if (channels > 2) {
    LOG(LS_WARNING) << "channel wrong " << mp3Path;
    return 0;
  }
  LamePtr gf(CreateMp3Encoder(channels, rate, bitrateKbps, quality));
  if (!gf) {
    LOG(LS_INFO) << "InitLame error " << bitrateKbps << "," << quality;
    return 0;
  }
  // For stereo this is 16384 samples. The output buffer depends on samples per channel: 8192 +
  // 2048 + 7200 = 17440 bytes.
  std::vector<int16_t> pcm(static_cast<size_t>(kWavChunkSamples) * channels);
  // Room for LAME's worst case: a smaller buffer loses chunks at high rates.
  std::vector<unsigned char> out(Mp3BufferSize(kWavChunkSamples));
  int total = 0;
  for (;;) {
    const size_t got = reader.ReadSamples(pcm.size(), pcm.data());
    int bytes;
    if (got > 0) {
      const int per_channel = static_cast<int>(got) / channels;
      if (channels == 1)
        bytes = lame_encode_buffer(gf.get(), pcm.data(), nullptr, per_channel, out.data(), static_cast<int>(out.size()));
      else
        bytes = lame_encode_buffer_interleaved(gf.get(), pcm.data(), per_channel, out.data(),
                                               static_cast<int>(out.size()));
      total += static_cast<int>(got);
    } else {
      bytes = lame_encode_flush(gf.get(), out.data(), static_cast<int>(out.size()));
    }
    if (bytes > 0) fwrite(out.data(), 1, static_cast<size_t>(bytes), mp3.get());
    // Leaves only after the flushed bytes have been written.
    if (got == 0) break;
  }
  // Without this, fstat would miss bytes still in the stdio buffer.
  fflush(mp3.get());
  struct stat st;
  const long long size = fstat(fileno(mp3.get()), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  LOG(LS_INFO) << "Mp3Info " << quality << "x" << bitrateKbps << " size " << size;
  return total;
}

int Mp3ToWav(const char* mp3Path, const char* wavPath) {
  if (Empty(mp3Path) || Empty(wavPath)) {
    LOG(LS_WARNING) << "path args error";
    return 0;
  }
  drmp3 mp3;
  // Asks the decoder for mono at 16000 Hz, so a frame is one sample and the buffer needs no
  // channel factor.
  drmp3_config config{1, kWavRate};
  if (!drmp3_init_file(&mp3, mp3Path, &config)) {
    LOG(LS_WARNING) << "drmp3_init failed " << mp3Path;
    return 0;
  }
  webrtc::WavWriter writer(wavPath, kWavRate, 1);
  if (!writer.is_open()) {
    // Nothing was written: decoding on would report frames that are nowhere.
    drmp3_uninit(&mp3);
    return 0;
  }
  std::vector<int16_t> pcm(kMp3ChunkFrames);
  int total = 0;
  for (;;) {
    const drmp3_uint64 got = drmp3_read_pcm_frames_s16(&mp3, kMp3ChunkFrames, pcm.data());
    if (got == 0) break;
    writer.WriteSamples(pcm.data(), static_cast<size_t>(got));
    total += static_cast<int>(got);
  }
  drmp3_uninit(&mp3);
  // If the writer is no longer open, its own count is returned, not the number of frames decoded.
  return writer.is_open() ? total : static_cast<int>(writer.num_samples());
}

}  // namespace tovel_rtc
