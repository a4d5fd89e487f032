// A video capturer of one screen or one window: desktop frames (BGRA) taken
// on the capture thread at the format's rate, converted to I420 and scaled
// down to at most the format's pixel count.
#ifndef TOVEL_RTC_CAPTURE_JANUS_SCREEN_CAPTURER_H_
#define TOVEL_RTC_CAPTURE_JANUS_SCREEN_CAPTURER_H_

#include <memory>
#include <string>
#include <vector>

#include "webrtc/base/thread.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/modules/desktop_capture/x11_desktop_capturer.h"

namespace tovel_rtc {

struct ScreenCaptureSource {
  int kind;    // 1 window, 2 screen
  int window;  // the window's X11 id (kind 1)
  int spare;   // copied, not read
  int screen;  // the screen id (kind 2), -1 for a window
  std::string name;
};

// How a w x h desktop frame is brought within max_size pixels: an integer
// scale, the even destination size, and the source area (from the top-left
// corner) that maps onto it.
struct CaptureScale {
  int scale;
  int width, height;
  int source_width, source_height;
};
CaptureScale ComputeCaptureScale(int width, int height, int max_size);

// Windows 8 or later, in the original's terms: the standard window capturer
// serves every window here.
bool IsWindows8OrLater();

class JanusScreenCapturer : public cricket::VideoCapturer {
 public:
  JanusScreenCapturer(const ScreenCaptureSource& source, rtc::Thread* capture_thread);
  ~JanusScreenCapturer() override;

  // CS_RUNNING, or CS_FAILED when already running or the source is not found.
  cricket::CaptureState Start(const cricket::VideoFormat& format) override;
  // Ends the capture loop; the desktop capturer stays (a second Start is refused).
  void Stop() override;
  bool IsRunning() override { return desktop_ != nullptr; }
  bool IsScreencast() const override { return true; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;
  void OnMessage(rtc::Message* msg) override;
  void AddOrUpdateSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(rtc::VideoSinkInterface<cricket::VideoFrame>* sink) override;

  // One desktop frame into an I420 frame for the sinks.
  void OnCaptureCompleted(const webrtc::DesktopFrame& frame);

  static constexpr uint32_t kCaptureMessage = 101;

 private:
  rtc::Thread* LoopThread() const { return thread_ ? thread_ : rtc::Thread::Current(); }

  std::unique_ptr<webrtc::X11DesktopCapturer> desktop_;
  ScreenCaptureSource source_;
  int max_size_ = 0;
  std::unique_ptr<cricket::VideoFormat> format_;
  rtc::Thread* thread_;
  webrtc::DesktopFrame frame_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAPTURE_JANUS_SCREEN_CAPTURER_H_
