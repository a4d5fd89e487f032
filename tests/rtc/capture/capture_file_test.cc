// Stand-in camera and microphone captured to files, read back with ffprobe
// and ffmpeg: codecs, frame counts, the start of both streams and the
// microphone's tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clipsave/test_util.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/devices/janus_video_capturer.h"
#include "webrtc/media/devices/standin_devices.h"

namespace {

constexpr int kToneHz = 440;  // the stand-in microphone's tone

struct Recorded {
  tovel_rtc::ScreenCapture::Stats stats;
};

class CaptureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::standin::ResetDevices();
    dir_ = cliptest::MakeTempDir("capture_file");
  }
  void TearDown() override {
    tovel_rtc::JanusDevice::GetInstance()->Shutdown();
    webrtc::standin::ResetDevices();
    cliptest::FinishDir(dir_);
  }

  // Camera at 320x240 15 fps and the microphone, for `ms`, into `path`.
  Recorded Capture(const std::string& path, int audio_mode, int ms, bool fallback = false) {
    tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
    tovel_rtc::JanusVideoCapturer camera(device->GetWorkerThread());
    EXPECT_TRUE(camera.SetCaptureName("Standin Camera A"));
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    capture.set_force_fallback_encoder(fallback);
    capture.SetupVideo(15, 320, 240);
    capture.SetAudio(audio_mode, device->GetAudioDeviceModule());
    EXPECT_TRUE(capture.AttachCapturer(&camera, false));
    EXPECT_EQ(capture.Start(path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    capture.Stop();
    device->GetWorkerThread()->Invoke<void>([&] { camera.Stop(); });
    return Recorded{capture.stats()};
  }

  std::string dir_;
};

struct StreamStart {
  int video_packets = 0;
  int audio_packets = 0;
  double first_video = -1;
  double first_audio = -1;
};

StreamStart Packets(const std::string& path) {
  StreamStart s;
  for (const auto& p : cliptest::ProbePackets(path)) {
    const bool video = p.at("codec_type") == "video";
    const double t = std::atof(p.at("pts_time").c_str());
    (video ? s.video_packets : s.audio_packets)++;
    double& first = video ? s.first_video : s.first_audio;
    if (first < 0 || t < first) first = t;
  }
  return s;
}

// The file's sound as 16 kHz mono samples.
std::vector<int16_t> DecodedSound(const std::string& path) {
  const std::string raw = path + ".pcm";
  EXPECT_EQ(cliptest::Run("timeout 60 ffmpeg -v error -y -i '" + path + "' -vn -ac 1 -ar 16000 -f s16le '" + raw + "'"), 0);
  const cliptest::Bytes bytes = cliptest::ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  std::remove(raw.c_str());
  return samples;
}

class CaptureToFile : public CaptureFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CaptureToFile, CameraAndMicrophone) {
  const std::string path = dir_ + "/lesson" + GetParam();
  const Recorded rec = Capture(path, tovel_rtc::ACM_MIC, 3000);
  ASSERT_GT(rec.stats.encoded, 20u);

  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  std::string codecs;
  for (const auto& s : streams) codecs += s.at("codec_name") + " ";
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  for (const auto& s : streams) {
    if (s.at("codec_type") == "video") {
      EXPECT_EQ(s.at("width"), "320");
      EXPECT_EQ(s.at("height"), "240");
    }
  }
  const StreamStart start = Packets(path);
  // Every encoded frame is written: the encoder skips none.
  EXPECT_EQ(start.video_packets, static_cast<int>(rec.stats.encoded));
  EXPECT_GT(start.audio_packets, 30);  // about 47 AAC frames per second at 16 kHz
  EXPECT_NEAR(start.first_video, start.first_audio, 0.1);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));

  const auto sound = DecodedSound(path);
  ASSERT_GT(sound.size(), 16000u);
  const double hz = webrtc::standin::ZeroCrossingFrequency(sound.data() + 8000, 16000, 16000);
  EXPECT_NEAR(hz, kToneHz, 20);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureToFile, ::testing::Values(".flv", ".mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 1);
                         });

TEST_F(CaptureFileTest, FallbackEncoderWithoutSound) {
  const std::string path = dir_ + "/fallback.flv";
  const Recorded rec = Capture(path, tovel_rtc::ACM_NONE, 1500, true);
  ASSERT_GT(rec.stats.encoded, 5u);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(Packets(path).video_packets, static_cast<int>(rec.stats.encoded));
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
}

}  // namespace
