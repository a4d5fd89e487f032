#ifndef WEBRTC_MEDIA_BASE_VIDEOCAPTURER_H_
#define WEBRTC_MEDIA_BASE_VIDEOCAPTURER_H_

#include <memory>
#include <string>
#include <vector>

#include "webrtc/base/sigslot.h"
#include "webrtc/base/thread.h"
#include "webrtc/media/base/videobroadcaster.h"
#include "webrtc/media/base/videocommon.h"
#include "webrtc/media/base/videoframe.h"
#include "webrtc/media/base/videosourceinterface.h"

namespace cricket {

enum CaptureState {
  CS_STOPPED = 0,    // stopped, or never started
  CS_STARTING = 1,   // being started
  CS_RUNNING = 2,    // frames flow
  CS_FAILED = 3,     // the device failed
  CS_PAUSED = 4,
  CS_NO_DEVICE = 5,  // nothing to capture from
};

// A source of video frames (a camera, a screen). Subclasses call
// ProcessFrame() for every captured frame; the base hands it to the sinks.
class VideoCapturer : public sigslot::has_slots<>,
                      public rtc::MessageHandler,
                      public rtc::VideoSourceInterface<VideoFrame> {
 public:
  VideoCapturer();
  explicit VideoCapturer(rtc::Thread* thread);
  ~VideoCapturer() override;

  const std::string& GetId() const { return id_; }
  void SetId(const std::string& id) { id_ = id; }

  // The formats the device offers; null when none were set.
  const std::vector<VideoFormat>* GetSupportedFormats() const { return &supported_formats_; }

  // The supported format nearest to `desired` (a 0 size or fps takes the
  // device's own); false when the device lists no format.
  virtual bool GetBestCaptureFormat(const VideoFormat& desired, VideoFormat* best_format);

  // Starts capturing; returns CS_STARTING or CS_RUNNING on success.
  bool StartCapturing(const VideoFormat& capture_format);
  virtual CaptureState Start(const VideoFormat& capture_format) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  virtual bool IsScreencast() const = 0;
  // Pixel formats the capturer prefers, best first.
  virtual bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) = 0;

  CaptureState capture_state() const { return capture_state_; }
  const VideoFormat* GetCaptureFormat() const { return capture_format_.get(); }

  // rtc::VideoSourceInterface
  void AddOrUpdateSink(rtc::VideoSinkInterface<VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<VideoFrame>* sink) override;

  // rtc::MessageHandler: state changes posted to the capturer's thread.
  void OnMessage(rtc::Message* msg) override;

  rtc::Thread* thread() const { return thread_; }

  // Raised on the capturer's thread (or at once when it has none).
  sigslot::signal2<VideoCapturer*, CaptureState> SignalStateChange;

 protected:
  // Hands one captured frame to the sinks, after format adaptation.
  void ProcessFrame(const VideoFrame& frame);

  void SetCaptureFormat(const VideoFormat* format) {
    capture_format_.reset(format ? new VideoFormat(*format) : nullptr);
  }
  void SetCaptureState(CaptureState state);
  void SetSupportedFormats(const std::vector<VideoFormat>& formats) { supported_formats_ = formats; }

 private:
  rtc::Thread* thread_ = nullptr;
  std::string id_;
  CaptureState capture_state_ = CS_STOPPED;
  std::unique_ptr<VideoFormat> capture_format_;
  std::vector<VideoFormat> supported_formats_;
  rtc::VideoBroadcaster broadcaster_;
};

}  // namespace cricket

#endif  // WEBRTC_MEDIA_BASE_VIDEOCAPTURER_H_
