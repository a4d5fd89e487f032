// Microphone recordings to WAV or MP3 and the two whole-file conversions
// between them.
#ifndef TOVEL_RTC_RECORD_JANUS_WAV_RECORD_H_
#define TOVEL_RTC_RECORD_JANUS_WAV_RECORD_H_

#include <lame/lame.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "tovel_rtc/devices/janus_device_types.h"
#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/common_audio/vad/include/vad.h"
#include "webrtc/common_types.h"
#include "webrtc/voice_engine/level_indicator.h"

namespace tovel_rtc {

// Receives microphone data: bytes of PCM (WAV recordings) or MP3, their
// length, the voice-activity state and the user data. Called on the audio
// thread that delivers the frames.
// LAME's worst case for `samples` samples per channel in one call.
constexpr int Mp3BufferSize(int samples) { return samples + samples / 4 + 7200; }

typedef void (*MicDataCallback)(const int16_t* data, int bytes, int vadState, void* userData);

// Turns 16-bit PCM microphone frames into a WAV file, an MP3 file, a flow of
// bytes to a callback, or a file and a callback. Frames come as an observer
// of the audio device module (raw recordings) or through the voice engine's
// writes into its output stream. Frames are converted to the recording's
// rate and channels, measured, judged by the voice-activity detector and
// counted against the sample limit.
class JanusWavRecord : public JanusAudioObserver, public webrtc::OutStream {
 public:
  // `maxBytes` is a limit in samples per channel (0: none): the frame that
  // carries the count past it is the last one taken.
  explicit JanusWavRecord(unsigned maxBytes);
  // Finishes the file (MP3 flush, or the WAV header with the final size).
  ~JanusWavRecord() override;
  JanusWavRecord(const JanusWavRecord&) = delete;
  JanusWavRecord& operator=(const JanusWavRecord&) = delete;

  // `pathOrFormat`: a path whose extension is "mp3" (any case) records MP3,
  // any other path WAV; the bare words "mp3" or "wav" (no '.') open no file
  // and only feed the callback. Rate 8000..48000, channels 1..2; vadMode 0..3
  // runs a detector of that aggressiveness, other values none.
  bool Init(const char* pathOrFormat, int sampleRate, int channels, int vadMode);
  // A null callback removes it. Not to be called from inside the callback.
  void SetCallBack(MicDataCallback callback, void* userData);

  // JanusAudioObserver (raw recordings).
  void OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                      uint32_t sample_rate) override;
  void OnPlayoutData(const int16_t*, size_t, size_t, uint32_t) override {}
  // webrtc::OutStream (voice-engine recordings): 10 ms of mono PCM per
  // write; the engine's own 44-byte WAV header at the start is dropped.
  bool Write(const void* buf, size_t len) override;

  // Finishes the file; false when a write failed (a full disk): the file then
  // keeps the sound that reached it whole, and its header says how much.
  bool Finish();
  // Closes and removes the file Init created (a recording that never started).
  void Discard();
  bool failed() const { return failed_; }

  int16_t Level() const { return level_.LevelFullRange(); }
  int VadState() const { return vad_state_; }
  unsigned samples() const { return counter_; }
  bool mp3() const { return encoder_ != nullptr; }

  // A WAV file's header is rewritten with the sizes so far about this
  // often, so that a recording cut off by a crash still says how long it is.
  static constexpr int kHeaderRewriteMs = 1000;

 private:
  void OnData(const int16_t* data, size_t n, size_t channels, int rate);
  void Emit(const unsigned char* bytes, int length);
  void WriteWavHeader();
  void Close();
  // Writes to the file; the first failure is logged and ends the writing.
  bool Put(const void* bytes, size_t length);
  void Fail();

  const unsigned limit_;
  std::atomic<unsigned> counter_{0};
  webrtc::PushResampler<int16_t> resampler_;
  webrtc::voe::AudioLevel level_;
  std::unique_ptr<webrtc::Vad> vad_;
  std::atomic<int> vad_state_{1};
  int rate_ = 0;
  int channels_ = 0;
  lame_global_flags* encoder_ = nullptr;
  unsigned char mp3_buffer_[Mp3BufferSize(3840)];
  FILE* file_ = nullptr;
  unsigned header_written_at_ = 0;  // counter at the last header rewrite
  std::string path_;
  bool failed_ = false;
  size_t file_samples_ = 0;  // samples (all channels) in a WAV file's data
  bool first_write_ = true;
  // Held while the callback runs: once SetCallBack returns, the old
  // callback is not running and will not be called again.
  std::mutex callback_lock_;
  MicDataCallback callback_ = nullptr;
  void* user_data_ = nullptr;
};

// A LAME encoder set up for `channels` (1 mono) at `sampleRate` in and out,
// constant `bitrateKbps` when above 0, `quality` 0 (best) .. 9; null (and
// logged) when LAME refuses the settings. Release with lame_close.
lame_global_flags* CreateMp3Encoder(int channels, int sampleRate, int bitrateKbps, int quality);

// A 16-bit PCM WAV file of one or two channels to MP3. The samples read (all
// channels together), 0 on failure.
int Wav2Mp3(const char* wavPath, const char* mp3Path, int quality, int bitrateKbps);

// Any MP3 file to a 16 kHz mono WAV file. The frames written, 0 on failure
// (also when the WAV file cannot be created). A damaged MP3 file ends the
// conversion with what was decoded.
int Mp3ToWav(const char* mp3Path, const char* wavPath);

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_RECORD_JANUS_WAV_RECORD_H_
