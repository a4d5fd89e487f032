// The camera source of local video tracks and of the preview. The outer
// capturer stays while the inner camera capturer is replaced, so the camera
// of a running track can be switched without touching the track.
#ifndef TOVEL_RTC_JANUS_VIDEO_CAPTURER_H_
#define TOVEL_RTC_JANUS_VIDEO_CAPTURER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"

namespace tovel_rtc {

class JanusVideoCapturer : public cricket::VideoCapturer, public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  typedef cricket::Device Device;

  // `thread` is the capturer's own thread; callers pass "TLWork".
  explicit JanusVideoCapturer(rtc::Thread* thread);
  ~JanusVideoCapturer() override;

  bool SetCaptureName(const char* name);
  bool CreateVideoCaptureByIndex(int index);
  bool AutoSelectCapture();
  // Takes ownership of `inner`; a running capture continues on it.
  bool AttachCapturer(cricket::VideoCapturer* inner);
  void StopCapture();

  const std::string& capture_name() const { return capture_name_; }
  bool has_camera() const { return inner_ != nullptr; }
  int GetCaptureIndex();

  static int GetVideoDevices(std::vector<Device>* out);
  static bool GetDeviceName(int index, std::string* name);
  static cricket::VideoCapturer* CreateVideoCapture(const char* name);

  // cricket::VideoCapturer
  bool GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best_format) override;
  cricket::CaptureState Start(const cricket::VideoFormat& format) override;
  void Stop() override;
  bool IsRunning() override;
  bool IsScreencast() const override;
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;

  // rtc::VideoSinkInterface: frames of the inner capturer.
  void OnFrame(const cricket::VideoFrame& frame) override;

 private:
  void OnStateChange(cricket::VideoCapturer* capturer, cricket::CaptureState state);
  void RunOnStartThread(const std::function<void()>& task);

  std::string capture_name_;
  std::unique_ptr<cricket::VideoCapturer> inner_;
  rtc::Thread* start_thread_ = nullptr;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_JANUS_VIDEO_CAPTURER_H_
