// The camera capturer: choosing, switching and listing stand-in cameras.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "device_test_util.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/media/devices/standin_devices.h"

using tovel_rtc::JanusVideoCapturer;

namespace {

class Counter : public rtc::VideoSinkInterface<cricket::VideoFrame> {
 public:
  void OnFrame(const cricket::VideoFrame& f) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    width = f.width();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  std::mutex mutex;
  int frames = 0;
  int width = 0;
};

using device_test::WaitFor;

class VideoCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override { webrtc::standin::ResetDevices(); }
  void TearDown() override {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
  }
  rtc::Thread* worker() { return tovel_rtc::JanusDevice::GetInstance()->GetWorkerThread(); }
};

TEST_F(VideoCapturerTest, SwitchingTheCameraKeepsTheFormatAndTheFrames) {
  JanusVideoCapturer capturer(worker());
  ASSERT_TRUE(capturer.SetCaptureName("Standin Camera A"));
  Counter counter;
  capturer.AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  const cricket::VideoFormat format(320, 240, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420);
  // Invoke blocks until the lambda has run on the worker thread, so the returned state is that of
  // the finished Start call.
  EXPECT_EQ(worker()->Invoke<cricket::CaptureState>([&] { return capturer.Start(format); }), cricket::CS_RUNNING);
  ASSERT_TRUE(WaitFor([&] { return counter.count() >= 3; }, 3000));
  EXPECT_EQ(capturer.GetCaptureIndex(), 0);

  // Switch while running: the new camera starts at once, same format.
  ASSERT_TRUE(capturer.SetCaptureName("Standin Camera B"));
  EXPECT_EQ(capturer.GetCaptureIndex(), 1);
  // Counting from a baseline taken after the switch keeps camera A's earlier frames from passing
  // the check: with 5 frames so far, the wait needs 8.
  const int before = counter.count();
  ASSERT_TRUE(WaitFor([&] { return counter.count() >= before + 3; }, 3000));
  EXPECT_EQ(counter.width, 320);
  // The same name again re-attaches and keeps capturing.
  ASSERT_TRUE(capturer.SetCaptureName("Standin Camera B"));
  const int again = counter.count();
  ASSERT_TRUE(WaitFor([&] { return counter.count() >= again + 3; }, 3000));
  worker()->Invoke<void>([&] { capturer.Stop(); });
  EXPECT_EQ(capturer.capture_state(), cricket::CS_STOPPED);
  // The counter is declared after the capturer and so destroyed first; removing it here leaves no
  // pointer to a dead sink.
  capturer.RemoveSink(&counter);
}

TEST_F(VideoCapturerTest, UnknownNamesAndIndicesFailAndReleaseTheCamera) {
  JanusVideoCapturer capturer(worker());
  ASSERT_TRUE(capturer.CreateVideoCaptureByIndex(1));
  EXPECT_EQ(capturer.capture_name(), "Standin Camera B");
  // A failed lookup does not keep the previous choice: camera B, held until now, is let go as
  // well.
  EXPECT_FALSE(capturer.SetCaptureName("No Such Camera"));
  EXPECT_FALSE(capturer.has_camera());
  EXPECT_FALSE(capturer.CreateVideoCaptureByIndex(-1));
  EXPECT_FALSE(capturer.CreateVideoCaptureByIndex(2));
  // Without a camera a start reports no device.
  const cricket::VideoFormat format(320, 240, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420);
  EXPECT_EQ(capturer.Start(format), cricket::CS_NO_DEVICE);
  EXPECT_FALSE(capturer.AttachCapturer(nullptr));
  std::vector<uint32_t> fourccs;
  ASSERT_TRUE(capturer.GetPreferredFourccs(&fourccs));
  EXPECT_EQ(fourccs.size(), 5u);
  EXPECT_EQ(fourccs[0], static_cast<uint32_t>(cricket::FOURCC_I420));
  EXPECT_FALSE(capturer.GetPreferredFourccs(nullptr));
}

TEST_F(VideoCapturerTest, AutoSelectSkipsABusyCameraAndIndexMatchesExactly) {
  auto cams = webrtc::standin::Cameras();
  // The camera stays listed but cannot be opened, so automatic selection has to move on to index 1
  // while the device count below is still 2.
  cams[0].can_open = false;
  cams[1].name = "Standin Camera A2";  // the first one's name is a prefix of it
  cams[0].name = "Standin Camera A";
  // The edits above are made on a local copy and count only once it is handed back, which must
  // come before the selection.
  webrtc::standin::SetCameras(cams);
  JanusVideoCapturer capturer(worker());
  ASSERT_TRUE(capturer.AutoSelectCapture());
  EXPECT_EQ(capturer.capture_name(), "Standin Camera A2");
  // A prefix comparison would stop at "Standin Camera A" and give 0; only a match on the whole
  // name gives 1.
  EXPECT_EQ(capturer.GetCaptureIndex(), 1);
  EXPECT_FALSE(capturer.AutoSelectCapture());  // already has one
  EXPECT_EQ(capturer.capture_name(), "Standin Camera A2");

  std::vector<cricket::Device> devices;
  EXPECT_EQ(JanusVideoCapturer::GetVideoDevices(&devices), 2);
  std::string name;
  EXPECT_TRUE(JanusVideoCapturer::GetDeviceName(0, &name));
  EXPECT_EQ(name, "Standin Camera A");
  EXPECT_FALSE(JanusVideoCapturer::GetDeviceName(5, &name));
}

}  // namespace
