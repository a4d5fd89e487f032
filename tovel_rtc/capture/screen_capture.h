// The base of every recording and live push: keeps the newest video frame of
// one source and hands it to an encode thread, and mixes the microphone and
// speaker sound of the voice engine into fixed-length frames. Encoding and
// writing belong to the subclass (ScreenCaptureFlv).
#ifndef TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_H_
#define TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tovel_rtc/capture/audio_stream.h"
#include "tovel_rtc/devices/janus_audio_device_module.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/base/videocommon.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosinkinterface.h"

namespace tovel_rtc {

// Audio modes; the names are logged.
enum AudioCaptureMode {
  ACM_NONE = 0,
  ACM_MIC = 1,      // microphone, mono
  ACM_SPEAKER = 2,  // the mixed playout, mono
  ACM_BOTH = 3,     // microphone + speaker summed (saturating), mono
  ACM_BOTH2 = 4,    // microphone left, speaker right
};
const char* AudioCaptureModeName(int mode);

class ScreenCapture : public JanusAudioObserver, public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  struct Stats {
    uint32_t received = 0;
    uint32_t encoded = 0;
    uint32_t start_tick = 0;
  };

  explicit ScreenCapture(int fps);
  ~ScreenCapture() override;
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // JanusAudioObserver
  void OnRecordedData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                      uint32_t sample_rate) override;
  void OnPlayoutData(const int16_t* samples, size_t samples_per_channel, size_t channels,
                     uint32_t sample_rate) override;

  // False when the frame was not taken (the capture not ready yet or stopping); only taken
  // frames count as encoded.
  virtual bool EncodeVideo(const cricket::VideoFrame& frame);
  virtual void EncodeAudio(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate);
  virtual int Start(const char* path);
  virtual bool Stop();

  bool SetupVideo(int fps, int width, int height);
  bool SetAudio(int mode, JanusAudioDeviceModule* module);
  // A screen (X screen number, -1 the default) or a window (its X11 id) as
  // the source, captured in the format of SetupVideo; false when it cannot
  // be found or started.
  bool SelectScreen(int screenId);
  bool SelectWindow(int windowHandle);
  // Replaces the source; (null, false) detaches. An owned source is stopped
  // and deleted on the device object's worker thread.
  bool AttachCapturer(cricket::VideoCapturer* capturer, bool own);

  // rtc::VideoSinkInterface, on the source's thread.
  void OnFrame(const cricket::VideoFrame& frame) override;

  // After each write of the stream that drives the mix (recording thread).
  void MixAudio(int sourceId, int samplesPerChunk, int sampleRate);

  const cricket::VideoFormat& video_format() const { return format_; }
  int audio_mode() const { return audio_mode_; }
  Stats stats();
  AudioStream& mic_stream() { return mic_stream_; }
  AudioStream& speaker_stream() { return speaker_stream_; }
  bool running() const { return running_; }
  // Whether the source is the capture's own (a screen or window), not a
  // camera preview that feeds it.
  bool has_own_capturer() const { return capturer_ != nullptr && own_capture_; }

 protected:
  // Samples per channel of each mixed frame; the subclass sets it to the AAC
  // frame length once its encoder exists. Recording thread only.
  int samples_per_frame_ = 0;
  std::vector<int16_t> mix_buffer_;
  std::vector<int16_t> speaker_scratch_;
  // When the first sample of the frame being given to EncodeAudio was captured
  // (rtc::TimeMicros), judged from the arrival of the chunk that completed it.
  int64_t mix_capture_us_ = 0;

 private:
  void EncodeLoop();
  bool InitAudio2();
  void StopAudio2();

  cricket::VideoFormat format_;
  std::mutex frame_mutex_;
  std::condition_variable frame_cv_;
  cricket::VideoFrame latest_;  // under frame_mutex_
  bool logged_first_frame_ = false;
  std::thread encode_thread_;
  Stats stats_;  // received under frame_mutex_; encoded by the encode thread
  std::atomic<uint32_t> encoded_{0};
  std::atomic<bool> running_{false};  // changed under frame_mutex_
  int audio_mode_ = ACM_NONE;
  JanusAudioDeviceModule* audio_module_ = nullptr;
  cricket::VideoCapturer* capturer_ = nullptr;
  bool own_capture_ = false;
  AudioStream mic_stream_{1};
  AudioStream speaker_stream_{2};
  // The shared microphone recording, at the capture's sound rate, into mic_stream_.
  ResamplingStream mic_feed_{&mic_stream_, 16000};
  bool mic_joined_ = false;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_H_
