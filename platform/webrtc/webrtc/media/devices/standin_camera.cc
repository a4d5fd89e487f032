// Stand-in cameras: a moving test pattern at the asked format, on a capture
// thread of its own, paced by the clock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/media/devices/standin_registry.h"

namespace cricket {

namespace {

// Start() launches a thread that runs Run() until running_ goes false, through Stop(), the
// destructor or the camera leaving the list. The format is handed over by value, so the thread
// shares no format with its owner.
class StandinCameraCapturer : public VideoCapturer {
 public:
  explicit StandinCameraCapturer(const webrtc::standin::CameraInfo& info) : info_(info) {
    SetId(info.id);
    SetSupportedFormats(info.formats);
  }
  ~StandinCameraCapturer() override { StopThread(); }

  CaptureState Start(const VideoFormat& format) override {
    if (running_) return capture_state();
    VideoFormat f = format;
    // Either size missing replaces both, so a request for 0x480 becomes 320x240 with the default
    // formats, not a mix. front() needs a non-empty list, which Cameras() ensures by filling in
    // defaults.
    if (f.width <= 0 || f.height <= 0) {
      f.width = info_.formats.front().width;
      f.height = info_.formats.front().height;
    }
    if (f.interval <= 0) f.interval = info_.formats.front().interval;
    f.fourcc = FOURCC_I420;
    SetCaptureFormat(&f);
    // Set before the thread exists, or Run() could find it false and return without a frame.
    running_ = true;
    thread_ = std::thread([this, f] { Run(f); });
    SetCaptureState(CS_RUNNING);
    return CS_RUNNING;
  }

  void Stop() override {
    StopThread();
    SetCaptureFormat(nullptr);
    SetCaptureState(CS_STOPPED);
  }

  bool IsRunning() override { return running_; }
  bool IsScreencast() const override { return false; }
  bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override {
    if (!fourccs) return false;
    fourccs->assign(1, FOURCC_I420);
    return true;
  }

 private:
  void StopThread() {
    running_ = false;
    // After an unplug Run() has returned by itself, yet the thread stays joinable and must still
    // be joined: destroying a joinable std::thread ends the process.
    if (thread_.joinable()) thread_.join();
  }

  void Run(VideoFormat format) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(format.interval);
    auto next = Clock::now();
    int64_t n = 0;
    while (running_) {
      if (!webrtc::standin::internal::FindCamera(info_.id, nullptr)) {
        // Unplugged.
        LOG(LS_WARNING) << "camera " << info_.name << " went away";
        // Cleared before the state change, so that whoever hears of CS_FAILED finds IsRunning()
        // false already.
        running_ = false;
        SetCaptureState(CS_FAILED);
        return;
      }
      ProcessFrame(DrawFrame(format.width, format.height, n++));
      // Deadlines advance by whole periods, so drawing time does not add up: at a 33 ms period, 5
      // ms of drawing leaves about 28 ms of sleep.
      next += period;
      const auto now = Clock::now();
      if (next < now - std::chrono::milliseconds(200)) next = now;  // fell far behind: do not burst
      std::this_thread::sleep_until(next);
    }
  }

  // A diagonal gradient with a white bar moving across, stamped along the top
  // with the frame number and the capture time.
  VideoFrame DrawFrame(int w, int h, int64_t n) {
    rtc::scoped_refptr<webrtc::I420Buffer> buf(new rtc::RefCountedObject<webrtc::I420Buffer>(w, h));
    uint8_t* y = buf->MutableData(webrtc::kYPlane);
    // The bar moves 8 pixels per frame and wraps at the width: every 40 frames at 320.
    const int bar = static_cast<int>((n * 8) % (w > 0 ? w : 1));
    for (int row = 0; row < h; ++row) {
      uint8_t* line = y + row * buf->stride(webrtc::kYPlane);
      // Luma stays within 16 to 215, below the bar's 235.
      for (int col = 0; col < w; ++col) line[col] = static_cast<uint8_t>(16 + ((row + col + n) % 200));
      for (int col = bar; col < bar + 16 && col < w; ++col) line[col] = 235;
    }
    // Odd heights round up: 5 luma rows need 3 chroma rows. Filling whole strides covers any
    // padding too.
    const int cw = buf->stride(webrtc::kUPlane), ch = (h + 1) / 2;
    memset(buf->MutableData(webrtc::kUPlane), static_cast<int>(64 + (n % 128)), static_cast<size_t>(cw) * ch);
    memset(buf->MutableData(webrtc::kVPlane), 160, static_cast<size_t>(cw) * ch);
    // Stamped last, as the blocks overwrite the pattern beneath them.
    webrtc::standin::internal::StampFrame(y, buf->stride(webrtc::kYPlane), w, h, n,
                                          webrtc::standin::ProbeClockMs());
    return VideoFrame(buf, rtc::TimeNanos());
  }

  webrtc::standin::CameraInfo info_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class StandinDeviceManager : public DeviceManagerInterface {
 public:
  StandinDeviceManager()
      : listener_(webrtc::standin::internal::AddListChangeListener([this] { SignalDevicesChange(); })) {}
  // Removal waits for a notification in progress, since both take the listeners' mutex; after it,
  // the lambda holding this cannot run.
  ~StandinDeviceManager() override { webrtc::standin::internal::RemoveListChangeListener(listener_); }

  bool Init() override { return true; }
  void Terminate() override {}

  bool GetVideoCaptureDevices(std::vector<Device>* devices) override {
    if (!devices) return false;
    devices->clear();
    for (const auto& c : webrtc::standin::Cameras()) devices->emplace_back(c.name, c.id);
    return true;
  }

  bool GetVideoCaptureDevice(const std::string& name, Device* out) override {
    webrtc::standin::CameraInfo info;
    if (!webrtc::standin::internal::FindCamera(name, &info)) return false;
    if (out) *out = Device(info.name, info.id);
    return true;
  }

  VideoCapturer* CreateVideoCapturer(const Device& device) const override {
    webrtc::standin::CameraInfo info;
    if (!webrtc::standin::internal::FindCamera(device.id.empty() ? device.name : device.id, &info)) return nullptr;
    if (!info.can_open) {
      LOG(LS_WARNING) << "camera " << info.name << " is busy";
      return nullptr;
    }
    return new StandinCameraCapturer(info);
  }

 private:
  const int listener_;
};

}  // namespace

DeviceManagerInterface* CreateStandinDeviceManager() { return new StandinDeviceManager(); }

}  // namespace cricket
