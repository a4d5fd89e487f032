// The machine's cameras: the V4L2 cameras GStreamer finds first, then the
// stand-in cameras (only the stand-ins with TOVEL_DEVICES=standin).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "webrtc/base/logging.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/media/devices/gst_camera.h"

namespace cricket {

DeviceManagerInterface* CreateStandinDeviceManager();

namespace {

bool StandinOnly() {
  const char* v = getenv("TOVEL_DEVICES");
  return v && strcmp(v, "standin") == 0;
}

class MachineDeviceManager : public DeviceManagerInterface, public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  MachineDeviceManager() : standin_(CreateStandinDeviceManager()) {
    standin_->SignalDevicesChange.connect(this, &MachineDeviceManager::OnStandinChange);
    if (!StandinOnly()) cameras_.reset(new GstCameraMonitor([this] { SignalDevicesChange(); }));
  }
  ~MachineDeviceManager() override {
    // The monitor goes first because its callback captures this and raises the signal, which needs
    // a whole object.
    cameras_.reset();
    standin_->SignalDevicesChange.disconnect(this);
  }

  bool Init() override { return standin_->Init(); }
  void Terminate() override { standin_->Terminate(); }

  bool GetVideoCaptureDevices(std::vector<Device>* devices) override {
    if (!devices) return false;
    std::vector<Device> standins;
    if (!standin_->GetVideoCaptureDevices(&standins)) return false;
    devices->clear();
    for (const CameraDevice& c : RealCameras()) devices->emplace_back(c.name, c.id);
    devices->insert(devices->end(), standins.begin(), standins.end());
    return true;
  }

  bool GetVideoCaptureDevice(const std::string& name, Device* out) override {
    for (const CameraDevice& c : RealCameras()) {
      if (c.name == name || c.id == name) {
        if (out) *out = Device(c.name, c.id);
        return true;
      }
    }
    return standin_->GetVideoCaptureDevice(name, out);
  }

  VideoCapturer* CreateVideoCapturer(const Device& device) const override {
    for (const CameraDevice& c : RealCameras())
      if (c.id == device.id || (device.id.empty() && c.name == device.name)) return CreateGstCameraCapturer(c);
    return standin_->CreateVideoCapturer(device);
  }

 private:
  std::vector<CameraDevice> RealCameras() const {
    return cameras_ ? cameras_->Cameras() : std::vector<CameraDevice>();
  }
  void OnStandinChange() { SignalDevicesChange(); }

  std::unique_ptr<DeviceManagerInterface> standin_;
  std::unique_ptr<GstCameraMonitor> cameras_;
};

}  // namespace

DeviceManagerInterface* DeviceManagerFactory::Create() { return new MachineDeviceManager(); }

}  // namespace cricket
