/*
 * Adapts the casting server's capture interface to the device object. Calls are passed on to the
 * JanusDevice given at construction or, when that is null, to the process-wide one; only
 * StartWindow adds a check of its own.
 */
#include "tovel_rtc/cast/device_capture_source.h"

#include <climits>

#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

JanusDevice* DeviceCaptureSource::Device() { return device_ ? device_ : JanusDevice::GetInstance(); }

int DeviceCaptureSource::LastWindowCaptureId() { return Device()->LastWindowCaptureId(); }

int DeviceCaptureSource::StartWindow(const char* path, int audioMode, int fps, int width, int height,
                                     int videoBitrate, int audioBitrate, intptr_t window) {
  // X11 ids are 29 bits wide; the device object takes them as int.
  if (window <= 0 || window > INT_MAX) {
    LOG(LS_WARNING) << "no window to cast: handle " << window;
    return -2;
  }
  // The range check makes this narrowing lossless: unchecked, handle 4294967301 would be cut to 5,
  // a different window.
  return Device()->StartWindow(path, audioMode, fps, width, height, videoBitrate, audioBitrate,
                               static_cast<int>(window));
}

bool DeviceCaptureSource::WithCapture(int id, const std::function<void(ScreenCaptureFlv&)>& use) {
  return Device()->WithCapture(id, use);
}

bool DeviceCaptureSource::StopCapture(int id) { return Device()->StopCapture(id); }

}  // namespace tovel_rtc
