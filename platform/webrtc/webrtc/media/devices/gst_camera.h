#ifndef WEBRTC_MEDIA_DEVICES_GST_CAMERA_H_
#define WEBRTC_MEDIA_DEVICES_GST_CAMERA_H_

// The machine's V4L2 cameras through GStreamer: listed (and watched for hot
// plug) by a device monitor, captured by v4l2src, MJPEG and YUYV decoded and
// converted into I420 frames like the stand-in camera's.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/media/base/videocommon.h"
#include "webrtc/media/devices/devicemanager.h"

namespace cricket {

// The modes a camera's caps (as GStreamer lists them, e.g. "image/jpeg,
// width=1280, height=720, framerate={ 30/1, 15/1 }; video/x-raw, format=YUY2,
// ...") offer, one per size, rate and pixel format (I420, YUY2, MJPG, ...;
// others are left out). Modes of equal size and rate keep uncompressed
// formats first, so that the nearest-mode choice takes them over MJPEG.
std::vector<VideoFormat> CameraModesFromCaps(const std::string& caps);

struct CameraDevice {
  std::string name;  // the camera's display name
  std::string id;    // "v4l2:<device path>": stable while plugged
  std::string path;  // the device node
  std::vector<VideoFormat> modes;
  // A GStreamer source description that stands for the device (a camera the
  // machine does not have); empty: v4l2src on `path`.
  std::string source;
};

// Watches the cameras; `changed` runs on the monitor's thread after a camera
// came or went.
class GstCameraMonitor {
 public:
  explicit GstCameraMonitor(std::function<void()> changed);
  ~GstCameraMonitor();
  std::vector<CameraDevice> Cameras() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A capturer for one camera (null when it has no mode this build can take).
VideoCapturer* CreateGstCameraCapturer(const CameraDevice& camera);

}  // namespace cricket

#endif  // WEBRTC_MEDIA_DEVICES_GST_CAMERA_H_
