// The casting server's window captures, taken from the device object's
// recording operations: the live "/window.flv" stream attaches to the window
// capture the device object runs, or starts one there.
#ifndef TOVEL_RTC_CAST_DEVICE_CAPTURE_SOURCE_H_
#define TOVEL_RTC_CAST_DEVICE_CAPTURE_SOURCE_H_

#include "tovel_rtc/cast/UpnpServer.h"

namespace tovel_rtc {

class JanusDevice;

class DeviceCaptureSource : public CastCaptureSource {
 public:
  // Null: the process-wide device object, looked up at each call.
  explicit DeviceCaptureSource(JanusDevice* device = nullptr) : device_(device) {}

  int LastWindowCaptureId() override;
  // A window handle outside the X11 id range starts nothing (-2, as for a
  // window that cannot be found).
  int StartWindow(const char* path, int audioMode, int fps, int width, int height, int videoBitrate,
                  int audioBitrate, intptr_t window) override;
  bool WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use) override;
  bool StopCapture(int id) override;

 private:
  JanusDevice* Device();

  JanusDevice* device_;
};

}  // namespace tovel_rtc

#endif  // TOVEL_RTC_CAST_DEVICE_CAPTURE_SOURCE_H_
