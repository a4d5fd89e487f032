/*
 * Wraps a camera capturer from the device manager and passes its frames and state on as its own. A
 * camera is looked up by name, by index or by taking the first that can be opened, and goes to
 * AttachCapturer, which owns it from then on. Its frames arrive in OnFrame and its state changes
 * in OnStateChange. Start records the calling thread, and later starts and stops of the inner
 * capturer are carried out there until Stop forgets it.
 */
#include "tovel_rtc/devices/janus_video_capturer.h"

#include "tovel_rtc/devices/janus_device_api.h"
#include "webrtc/base/logging.h"

namespace tovel_rtc {

JanusVideoCapturer::JanusVideoCapturer(rtc::Thread* thread) : cricket::VideoCapturer(thread) {}

JanusVideoCapturer::~JanusVideoCapturer() { StopCapture(); }

// Blocks until the task has run, which is why callers may capture a raw pointer to the inner
// capturer and destroy the capturer right afterwards. Before Start and after Stop no thread is
// recorded, and the task runs on the caller's thread.
void JanusVideoCapturer::RunOnStartThread(const std::function<void()>& task) {
  if (start_thread_ && !start_thread_->IsCurrent())
    start_thread_->Invoke<void>(task);
  else
    task();
}

// The caller owns the returned capturer. Null means no device manager, a null name, or a device
// that is unknown or could not be opened.
cricket::VideoCapturer* JanusVideoCapturer::CreateVideoCapture(const char* name) {
  if (!JanusDevice::GetInstance()->checkDevMgr()) {
    LOG(LS_WARNING) << "CreateVideoCapture with out device manager";
    return nullptr;
  }
  cricket::DeviceManagerInterface* dm = JanusDevice::GetInstance()->GetDeviceManager();
  cricket::Device device;
  if (!name || !dm->GetVideoCaptureDevice(name, &device)) {
    LOG(LS_ERROR) << "unable to lookupDeviceName " << (name ? name : "");
    return nullptr;
  }
  return dm->CreateVideoCapturer(device);
}

// Tries first with the current camera still attached, so that a name that opens at once replaces
// it inside AttachCapturer. If both tries fail, the old camera has been released, while
// capture_name_ still holds its name.
bool JanusVideoCapturer::SetCaptureName(const char* name) {
  cricket::VideoCapturer* inner = CreateVideoCapture(name);
  if (!inner) {
    // The attached camera may be the one holding the device.
    StopCapture();
    inner = CreateVideoCapture(name);
  }
  if (inner && AttachCapturer(inner)) {
    // A null name cannot get here, since CreateVideoCapture returns null for it.
    capture_name_ = name;
    LOG(LS_INFO) << "SetCaptureName " << name;
    return true;
  }
  LOG(LS_ERROR) << "SetCaptureName " << (name ? name : "") << " error!";
  return false;
}

bool JanusVideoCapturer::CreateVideoCaptureByIndex(int index) {
  std::string name;
  if (GetDeviceName(index, &name)) return SetCaptureName(name.c_str());
  LOG(LS_ERROR) << "unable to find device with index " << index;
  return false;
}

// Leaves capture_name_ alone; SetCaptureName and AutoSelectCapture set it after success. A null
// argument keeps the present camera attached.
bool JanusVideoCapturer::AttachCapturer(cricket::VideoCapturer* inner) {
  if (!inner) {
    LOG(LS_ERROR) << "tovel_rtc::JanusVideoCapturer::AttachCapturer: VideoCapture is null";
    return false;
  }
  // This is the outer state. StopCapture disconnects the old camera's signal before stopping it,
  // so the outer state and format survive the swap and tell whether the new camera has to be
  // started.
  const cricket::CaptureState state = capture_state();
  StopCapture();
  inner_.reset(inner);
  SetSupportedFormats(*inner->GetSupportedFormats());
  rtc::VideoSinkWants wants;
  wants.rotation_applied = true;
  // The sink and the signal are connected before the start below, so that the first frames and
  // state changes are not missed.
  inner->AddOrUpdateSink(this, wants);
  inner->SignalStateChange.connect(this, &JanusVideoCapturer::OnStateChange);
  if ((state == cricket::CS_STARTING || state == cricket::CS_RUNNING) && GetCaptureFormat()) {
    const cricket::VideoFormat format = *GetCaptureFormat();
    RunOnStartThread([inner, format] { inner->StartCapturing(format); });
  }
  return true;
}

// Detaches and destroys the camera, whereas Stop keeps it for another Start. The sink and signal
// go first, so the inner stop is not passed on as a state change of the outer capturer. Does
// nothing without a camera.
void JanusVideoCapturer::StopCapture() {
  if (!inner_) return;
  LOG(LS_INFO) << "StopCapture";
  cricket::VideoCapturer* inner = inner_.get();
  inner->RemoveSink(this);
  inner->SignalStateChange.disconnect(this);
  if (inner->IsRunning()) RunOnStartThread([inner] { inner->Stop(); });
  inner_.reset();
}

// Also returns false when a camera is already attached; it never replaces one.
bool JanusVideoCapturer::AutoSelectCapture() {
  if (inner_) return false;
  std::vector<Device> devices;
  if (GetVideoDevices(&devices) <= 0) return false;
  cricket::DeviceManagerInterface* dm = JanusDevice::GetInstance()->GetDeviceManager();
  for (const Device& d : devices) {
    cricket::VideoCapturer* inner = dm->CreateVideoCapturer(d);
    if (inner && AttachCapturer(inner)) {
      capture_name_ = d.name;
      LOG(LS_INFO) << "AutoSelectCapture " << d.name;
      return true;
    }
  }
  LOG(LS_ERROR) << "AutoSelectCapture " << devices.size() << " captures, Error";
  return false;
}

cricket::CaptureState JanusVideoCapturer::Start(const cricket::VideoFormat& format) {
  LOG(LS_INFO) << "Start with " << format.ToString();
  // Recorded even when there is no camera, because AttachCapturer and StopCapture use it through
  // RunOnStartThread.
  start_thread_ = rtc::Thread::Current();
  if (!inner_) return cricket::CS_NO_DEVICE;
  rtc::VideoSinkWants wants;
  wants.rotation_applied = true;
  // Needed again on a restart, because Stop removed the sink that AttachCapturer had added.
  inner_->AddOrUpdateSink(this, wants);
  inner_->StartCapturing(format);
  const cricket::CaptureState state = inner_->capture_state();
  if (state == cricket::CS_STARTING || state == cricket::CS_RUNNING) {
    // AttachCapturer reads this format back to start a replacement camera with it.
    SetCaptureFormat(inner_->GetCaptureFormat());
    SetCaptureState(state);
  }
  return state;
}

void JanusVideoCapturer::Stop() {
  LOG(LS_INFO) << "Stop";
  if (inner_) {
    cricket::VideoCapturer* inner = inner_.get();
    inner->RemoveSink(this);
    RunOnStartThread([inner] { inner->Stop(); });
    // Without a format, a camera attached later stays idle until the next Start.
    SetCaptureFormat(nullptr);
  }
  SetCaptureState(cricket::CS_STOPPED);
  // Cleared last, since the inner stop above still has to run on that thread.
  start_thread_ = nullptr;
}


void JanusVideoCapturer::OnStateChange(cricket::VideoCapturer* capturer, cricket::CaptureState state) {
  LOG(LS_INFO) << "tovel_rtc::JanusVideoCapturer::OnStateChange: capture " << capturer << ", state " << state;
  // Ignores signals from a capturer that is no longer attached, and repeats of a state that Start
  // has already set.
  if (capturer == inner_.get() && state != capture_state()) SetCaptureState(state);
}

void JanusVideoCapturer::OnFrame(const cricket::VideoFrame& frame) { ProcessFrame(frame); }

bool JanusVideoCapturer::IsRunning() { return inner_ && inner_->IsRunning(); }

bool JanusVideoCapturer::IsScreencast() const { return inner_ && inner_->IsScreencast(); }

bool JanusVideoCapturer::GetBestCaptureFormat(const cricket::VideoFormat& desired, cricket::VideoFormat* best) {
  return inner_ && inner_->GetBestCaptureFormat(desired, best);
}

bool JanusVideoCapturer::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
  if (!fourccs) return false;
  *fourccs = {cricket::FOURCC_I420, cricket::FOURCC_YV12, cricket::FOURCC_NV12, cricket::FOURCC_YUY2,
              cricket::FOURCC_ARGB};
  return true;
}

// Returns 0 both for a failure and for an empty list; the log tells them apart.
int JanusVideoCapturer::GetVideoDevices(std::vector<Device>* out) {
  if (!JanusDevice::GetInstance()->checkDevMgr()) {
    LOG(LS_ERROR) << "Can't create device manager";
    return 0;
  }
  if (!out || !JanusDevice::GetInstance()->GetDeviceManager()->GetVideoCaptureDevices(out)) {
    LOG(LS_ERROR) << "tovel_rtc::JanusVideoCapturer::GetVideoDevices: Can't enumerate video devices";
    return 0;
  }
  return static_cast<int>(out->size());
}

// The index is a position in a fresh enumeration, so it can shift when devices come or go. With
// two devices, 0 and 1 are valid and 2 is rejected. A null name just tests the index, and a device
// with an empty name gives false.
bool JanusVideoCapturer::GetDeviceName(int index, std::string* name) {
  if (!JanusDevice::GetInstance()->checkDevMgr()) return false;
  std::vector<Device> devices;
  if (!JanusDevice::GetInstance()->GetDeviceManager()->GetVideoCaptureDevices(&devices)) {
    LOG(LS_ERROR) << "Can't enumerate video devices";
    return false;
  }
  if (index < 0 || index >= static_cast<int>(devices.size())) {
    LOG(LS_ERROR) << "index out of range";
    return false;
  }
  if (name) *name = devices[index].name;
  return !devices[index].name.empty();
}

int JanusVideoCapturer::GetCaptureIndex() {
  std::vector<Device> devices;
  if (!JanusDevice::GetInstance()->checkDevMgr() ||
      !JanusDevice::GetInstance()->GetDeviceManager()->GetVideoCaptureDevices(&devices)) {
    LOG(LS_ERROR) << "Can't enumerate video devices";
    return 0;
  }
  // Compares with the last selected name, which stays set after StopCapture, so an index can be
  // returned with no camera attached. The first of several devices with equal names wins.
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == capture_name_) return static_cast<int>(i);
  return -1;
}

}  // namespace tovel_rtc
