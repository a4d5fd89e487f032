#ifndef WEBRTC_MEDIA_DEVICES_DEVICEMANAGER_H_
#define WEBRTC_MEDIA_DEVICES_DEVICEMANAGER_H_

#include <memory>
#include <string>
#include <vector>

#include "webrtc/base/sigslot.h"

namespace cricket {

class VideoCapturer;

// One device as the system lists it: a name and the system's identifier.
struct Device {
  Device() = default;
  Device(const std::string& n, const std::string& i) : name(n), id(i) {}
  std::string name;
  std::string id;
};

// Lists cameras and makes capturers for them.
class DeviceManagerInterface {
 public:
  virtual ~DeviceManagerInterface() {}
  virtual bool Init() = 0;
  virtual void Terminate() = 0;
  virtual bool GetVideoCaptureDevices(std::vector<Device>* devices) = 0;
  // Looks a camera up by name (or by id); false when there is none.
  virtual bool GetVideoCaptureDevice(const std::string& name, Device* out) = 0;
  // A new capturer for the device (caller owns it), or null when the device
  // cannot be opened.
  virtual VideoCapturer* CreateVideoCapturer(const Device& device) const = 0;

  // A camera, microphone or speaker was plugged in or out. Raised on the thread
  // that saw the change: slots that touch windows post to their own thread.
  sigslot::signal0<sigslot::multi_threaded_local> SignalDevicesChange;
};

class DeviceManagerFactory {
 public:
  static DeviceManagerInterface* Create();
};

}  // namespace cricket

#endif  // WEBRTC_MEDIA_DEVICES_DEVICEMANAGER_H_
