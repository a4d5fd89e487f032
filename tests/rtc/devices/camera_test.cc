// The machine's V4L2 cameras: the modes read off a camera's caps, the nearest mode to the
// asked size and rate, and, when this machine has a camera, frames captured from it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "device_test_util.h"
#include "webrtc/media/base/videocapturer.h"
#include "webrtc/media/devices/devicemanager.h"
#include "webrtc/media/devices/gst_camera.h"

namespace {

using cricket::VideoFormat;

int64_t Fps(int fps) { return VideoFormat::FpsToInterval(fps); }

// What a common USB webcam offers: YUYV only at small sizes or low rates, MJPEG up to
// 1920x1080 at 30 fps; one size lists its rates as a range.
const char* kWebcamCaps =
    "video/x-raw, format=YUY2, width=640, height=480, framerate={ 30/1, 15/1 }; "
    "video/x-raw, format=YUY2, width=1280, height=720, framerate=10/1; "
    "video/x-raw, format=YUY2, width=320, height=240, framerate=[ 5/1, 30/1 ]; "
    "image/jpeg, width=640, height=480, framerate={ 30/1, 15/1 }; "
    "image/jpeg, width=1280, height=720, framerate={ 30/1, 15/1 }; "
    "image/jpeg, width=1920, height=1080, framerate=30/1; "
    "video/x-raw, format=RGB16, width=800, height=600, framerate=30/1; "
    "video/x-raw, format=YUY2, width=[ 1, 4096 ], height=[ 1, 4096 ], framerate=30/1";

TEST(CameraModes, ReadFromTheCameraCaps) {
  const auto modes = cricket::CameraModesFromCaps(kWebcamCaps);
  // Every size and rate once per pixel format; RGB16 and sizes given as ranges are left out;
  // the fastest end of a rate range counts.
  ASSERT_EQ(modes.size(), 9u);
  EXPECT_EQ(modes[0], VideoFormat(320, 240, Fps(30), cricket::FOURCC_YUY2));
  // Equal size and rate: YUYV before MJPEG.
  EXPECT_EQ(modes[1], VideoFormat(640, 480, Fps(30), cricket::FOURCC_YUY2));
  EXPECT_EQ(modes[2], VideoFormat(640, 480, Fps(30), cricket::FOURCC_MJPG));
  EXPECT_EQ(modes.back(), VideoFormat(1920, 1080, Fps(30), cricket::FOURCC_MJPG));
  // Caps that are no caps give no modes.
  EXPECT_TRUE(cricket::CameraModesFromCaps("not caps at all {").empty());
  EXPECT_TRUE(cricket::CameraModesFromCaps("audio/x-raw, rate=48000").empty());
}

TEST(CameraModes, NearestModeToTheAskedSizeAndRate) {
  cricket::CameraDevice camera{"Webcam", "v4l2:/dev/video-none", "/dev/video-none",
                               cricket::CameraModesFromCaps(kWebcamCaps), ""};
  std::unique_ptr<cricket::VideoCapturer> capturer(cricket::CreateGstCameraCapturer(camera));
  ASSERT_TRUE(capturer);
  EXPECT_EQ(capturer->GetId(), "v4l2:/dev/video-none");
  const struct {
    VideoFormat asked;
    VideoFormat chosen;
  } cases[] = {
      // An offered mode as it is, uncompressed when both are offered.
      {{640, 480, Fps(30), cricket::FOURCC_I420}, {640, 480, Fps(30), cricket::FOURCC_YUY2}},
      // 720p at 30 fps: only MJPEG runs that fast at that size.
      {{1280, 720, Fps(30), cricket::FOURCC_I420}, {1280, 720, Fps(30), cricket::FOURCC_MJPG}},
      // 720p at 10 fps: the YUYV mode.
      {{1280, 720, Fps(10), cricket::FOURCC_I420}, {1280, 720, Fps(10), cricket::FOURCC_YUY2}},
      // An odd size: the smallest mode that covers it.
      {{800, 600, Fps(30), cricket::FOURCC_I420}, {1280, 720, Fps(30), cricket::FOURCC_MJPG}},
      // Larger than any mode: the largest.
      {{3840, 2160, Fps(30), cricket::FOURCC_I420}, {1920, 1080, Fps(30), cricket::FOURCC_MJPG}},
      // Slower than offered: the nearest rate the camera lists (the capture thins it out).
      {{640, 480, Fps(5), cricket::FOURCC_I420}, {640, 480, Fps(15), cricket::FOURCC_YUY2}},
      // A rate the camera does not list at that size: the one it lists, never the asked one.
      {{1920, 1080, Fps(15), cricket::FOURCC_I420}, {1920, 1080, Fps(30), cricket::FOURCC_MJPG}},
      // No size or rate asked: the first (smallest) mode.
      {{0, 0, 0, cricket::FOURCC_I420}, {320, 240, Fps(30), cricket::FOURCC_YUY2}},
  };
  for (const auto& c : cases) {
    VideoFormat chosen;
    ASSERT_TRUE(capturer->GetBestCaptureFormat(c.asked, &chosen)) << c.asked.ToString();
    EXPECT_EQ(chosen, c.chosen) << c.asked.ToString() << " gave " << chosen.ToString();
  }
  // A device node that is not there: starting fails, it does not hang or crash.
  EXPECT_FALSE(capturer->StartCapturing(VideoFormat(640, 480, Fps(30), cricket::FOURCC_I420)));
}

// Counts the pictures a capturer delivers, keeping the last size.
struct CountingSink : rtc::VideoSinkInterface<cricket::VideoFrame> {
  void OnFrame(const cricket::VideoFrame& f) override {
    width = f.width();
    height = f.height();
    frames++;
  }
  std::atomic<int> frames{0}, width{0}, height{0};
};

// A camera that runs only at 30 fps (a GStreamer source fixed at that rate stands for it),
// asked for the program's default 15 fps the way the program asks: the nearest mode, then
// capturing in it. It gives pictures.
TEST(CameraCapture, ACameraOfferingOnlyAnotherRateGivesPictures) {
  const std::string caps = "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1";
  cricket::CameraDevice camera{"Thirty", "v4l2:/dev/video-thirty", "/dev/video-thirty",
                               cricket::CameraModesFromCaps(caps),
                               "videotestsrc is-live=true ! capsfilter caps=\"" + caps + "\""};
  std::unique_ptr<cricket::VideoCapturer> capturer(cricket::CreateGstCameraCapturer(camera));
  ASSERT_TRUE(capturer);
  CountingSink sink;
  capturer->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  VideoFormat mode;
  ASSERT_TRUE(capturer->GetBestCaptureFormat(VideoFormat(320, 240, Fps(15), cricket::FOURCC_I420), &mode));
  EXPECT_EQ(mode.framerate(), 30);
  ASSERT_TRUE(capturer->StartCapturing(mode)) << mode.ToString();
  EXPECT_TRUE(device_test::WaitFor([&] { return sink.frames >= 10; }, 15000)) << sink.frames;
  EXPECT_EQ(sink.width, 320);
  EXPECT_EQ(sink.height, 240);
  capturer->Stop();
  capturer->RemoveSink(&sink);
}

// Frames from the first V4L2 camera, when the machine has one.
TEST(CameraCapture, FirstCameraDeliversI420FramesAtTheChosenMode) {
  unsetenv("TOVEL_DEVICES");
  std::unique_ptr<cricket::DeviceManagerInterface> dm(cricket::DeviceManagerFactory::Create());
  ASSERT_TRUE(dm->Init());
  std::vector<cricket::Device> devices;
  ASSERT_TRUE(dm->GetVideoCaptureDevices(&devices));
  const cricket::Device* camera = nullptr;
  for (const auto& d : devices)
    if (d.id.rfind("v4l2:", 0) == 0) camera = camera ? camera : &d;
  // The stand-ins are always listed, after the real cameras.
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.back().name.rfind("Standin Camera", 0), 0u);
  if (!camera) GTEST_SKIP() << "skipped: this machine has no V4L2 camera";

  std::unique_ptr<cricket::VideoCapturer> capturer(dm->CreateVideoCapturer(*camera));
  ASSERT_TRUE(capturer) << camera->name;
  CountingSink sink;
  capturer->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  VideoFormat mode;
  ASSERT_TRUE(capturer->GetBestCaptureFormat(VideoFormat(640, 480, Fps(30), cricket::FOURCC_I420), &mode));
  ASSERT_TRUE(capturer->StartCapturing(mode)) << camera->name << " " << mode.ToString();
  EXPECT_TRUE(device_test::WaitFor([&] { return sink.frames >= 10; }, 15000)) << camera->name;
  EXPECT_EQ(sink.width, mode.width);
  EXPECT_EQ(sink.height, mode.height);
  capturer->Stop();
  capturer->RemoveSink(&sink);
}

}  // namespace
