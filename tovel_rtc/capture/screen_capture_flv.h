// A capture that encodes (H.264, AAC) and writes to one writer chosen by the
// target path: an FLV or MP4 file, an RTMP publish or an HLS playlist.
#ifndef TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_FLV_H_
#define TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_FLV_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/ClipSaveApi.h"
#include "mediapak/IAACEncoder.h"
#include "mediapak/X264Encode.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/capture/srs_hls_writer.h"
#include "tovel_rtc/capture/srs_rtmp.h"
#include "webrtc/common_types.h"
#include "webrtc/video_encoder.h"

namespace tovel_rtc {

// Which writer a target path selects: an "rtmp://" URL publishes; otherwise
// the extension of the path's last component decides (".flv", ".mp4",
// ".m3u8", ASCII case folded). Folders named like formats do not count.
enum class CaptureWriterKind { kNone, kFlv, kMp4, kRtmp, kHls };
CaptureWriterKind ChooseCaptureWriter(const char* path);

// The longest target path a capture accepts (the platform's path buffers
// hold 260 characters with the terminator).
constexpr size_t kMaxCapturePath = 259;

struct BlurRect {
  float x, y, width, height;  // fractions of the frame, each in 0..1
  int method;
  int args;
};

class ScreenCaptureFlv : public ScreenCapture, public webrtc::EncodedImageCallback, public RtmpEvent {
 public:
  // videoBitrate and audioBitrate in bits per second.
  ScreenCaptureFlv(int fps, int videoBitrate, int audioBitrate);
  ~ScreenCaptureFlv() override;

  int Start(const char* path) override;
  bool Stop() override;
  bool EncodeVideo(const cricket::VideoFrame& frame) override;
  void EncodeAudio(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate) override;

  bool SetBlurRect(int blurId, int method, int args, float x, float y, float width, float height);
  bool ClearBlur(int blurId);

  // webrtc::EncodedImageCallback, on the encode thread.
  int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info,
                  const webrtc::RTPFragmentationHeader* fragmentation) override;

  // RtmpEvent, on the RTMP send thread (OnDropPacket: the queuing thread).
  void OnOpen(const char* url) override;
  void OnNotify() override {}
  void OnDropPacket(int count) override;
  void OnSendStat(int queuedMs, int bytesPerSecond) override;
  void OnClose(int code) override;

  // Reconnects wait before each attempt: 1 s, doubling up to 30 s, back to
  // 1 s once a publish opens.
  static constexpr int kFirstReconnectDelayMs = 1000;
  static constexpr int kMaxReconnectDelayMs = 30000;

  IAvWriter* writer() const { return writer_; }
  // The HLS output (closed unless the path chose HLS); the recording API
  // cuts segments through it.
  SrsHlsWriter& hls_writer() { return hls_; }
  int bitrate_step() const { return bitrate_step_; }
  int retry_count() const { return retry_count_; }
  // The rate last given to the encoder by a bitrate step (kbit/s), 0: none.
  int stepped_rate_kbps() const { return stepped_rate_kbps_; }
  const webrtc::VideoCodec& encoder_settings() const { return settings_; }
  void set_need_key_frame() { need_key_frame_ = true; }
  // Keeps `object` alive as long as the capture: an extra output stream added to the writer
  // (a live stream's buffer) must outlive the writer's last use of it, which is its close in
  // Stop, whatever becomes of the stream's reader meanwhile. Called under the registry's lock.
  void HoldUntilDestroyed(std::shared_ptr<void> object) { held_.push_back(std::move(object)); }
  // A stream's timestamp kept strictly increasing: two frames written in the
  // same millisecond (a burst after a stall) would otherwise share a time,
  // which muxers and players reject. `last` is -1 before the first frame.
  static unsigned AfterLast(unsigned ts, int64_t* last);
  // Uses MediaPak's fallback encoder even when the platform has one.
  void set_force_fallback_encoder(bool on) { force_fallback_ = on; }
  // A file or segment write failed (a full disk): the capture stopped writing, and
  // Stop reports the failure.
  bool write_failed() const { return write_failed_; }

 protected:
  // Milliseconds from the capture's start to a capture time (rtc::TimeMicros);
  // negative before the start.
  int64_t SinceStart(int64_t capture_us) const;
  // `capture_us`: when the picture was taken (0: unknown, now).
  void WriteVideoFrame(const uint8_t* data, int len, bool key, int64_t capture_us);

 private:
  bool OpenWriter(CaptureWriterKind kind, const char* path);
  // Takes a file writer's result: the first failure stops the capture's writing.
  void CheckWrite(int result, const char* stream);
  void ReconnectLoop();
  void RtmpReconnect();
  void StopReconnects();
  void EncodePrimary(const cricket::VideoFrame& frame);
  void EncodeFallback(const cricket::VideoFrame& frame);
  void ApplyBlur(const cricket::VideoFrame& frame);
  bool InitAudioCodec(int sampleRate, int channels);
  // Moves the sound's origin when the counted samples stay behind their arrival.
  void FollowAudioClock();
  void DestroyAudioCodec();

  std::atomic<bool> need_key_frame_{false};
  // Set once Start has opened the writer and made the encoder: the encode
  // and recording threads run before that and must not touch either.
  std::atomic<bool> ready_{false};
  std::atomic<bool> write_failed_{false};
  CaptureWriterKind kind_ = CaptureWriterKind::kNone;
  SrsHlsWriter hls_;
  IAvWriter* writer_ = nullptr;  // none when the path chose HLS
  // rtc::TimeMicros at Start: both streams count their capture times from it.
  int64_t start_us_ = 0;
  // The time of the first frame written, either stream: the file writer's time line
  // starts there, so no sound older than it is written (-1: none yet).
  std::atomic<int64_t> first_written_ts_{-1};
  // Sound is stamped by its samples: the capture time of the first sample encoded,
  // plus the samples given to the encoder since. Recording thread.
  int64_t audio_origin_us_ = 0;
  int64_t audio_fed_samples_ = 0;
  int audio_rate_ = 0;
  // The least gap, over the last frames, between the samples' count and the
  // chunks' arrival: a count that stays behind (a device that paused, a clock
  // that runs slow) moves the origin. Recording thread.
  int64_t audio_lag_min_us_ = 0;
  int audio_lag_frames_ = 0;
  IAACEncoder* aac_ = nullptr;  // recording thread
  X264Encode x264_;             // encode thread
  std::vector<uint8_t> x264_out_;
  webrtc::VideoEncoder* encoder_ = nullptr;
  webrtc::VideoCodec settings_{};
  int configured_kbps_ = 0;
  int audio_bitrate_ = 0;
  bool force_fallback_ = false;
  int pending_frame_bytes_ = 0;
  int frames_since_key_ = 0;  // encode thread, fallback encoder
  int64_t last_video_ts_ = -1;  // encode thread
  int64_t last_audio_ts_ = -1;  // recording thread
  std::mutex blur_mutex_;
  std::map<int, BlurRect> blurs_;  // under blur_mutex_
  std::string path_;

  SrsRtmp* rtmp_ = nullptr;  // writer_ when it publishes over RTMP
  std::atomic<int> retry_count_{0};
  std::atomic<int> bitrate_step_{0};  // send thread
  std::atomic<int> stepped_rate_kbps_{0};
  std::thread reconnect_thread_;
  std::mutex reconnect_mutex_;
  std::condition_variable reconnect_cv_;
  bool reconnect_wanted_ = false;                    // under reconnect_mutex_
  bool reconnect_stop_ = false;                      // under reconnect_mutex_
  int reconnect_delay_ms_ = kFirstReconnectDelayMs;  // under reconnect_mutex_
  // Released with the capture, after the writer is closed and deleted.
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_SCREEN_CAPTURE_FLV_H_
