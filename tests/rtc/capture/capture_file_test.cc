// Stand-in camera and microphone captured to files, read back with ffprobe
// and ffmpeg: codecs, frame counts, the start of both streams and the
// microphone's tone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "capture_test_util.h"

namespace {

using capture_test::Packets;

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

  // Camera and microphone for `ms` into `path`, and on until `encoded` pictures are encoded (a
  // loaded machine encodes fewer in the time: the test waits for them, within a minute); the
  // capture's statistics.
  tovel_rtc::ScreenCapture::Stats Capture(const std::string& path, int audio_mode, int ms,
                                          bool fallback = false, unsigned encoded = 0) {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    capture.set_force_fallback_encoder(fallback);
    EXPECT_TRUE(camera.Feed(&capture, audio_mode));
    EXPECT_EQ(capture.Start(path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    for (int i = 0; i < 600 && capture.stats().encoded < encoded; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    capture.Stop();
    return capture.stats();
  }

  std::string dir_;
};

class CaptureToFile : public CaptureFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CaptureToFile, CameraAndMicrophone) {
  const std::string path = dir_ + "/lesson" + GetParam();
  const auto stats = Capture(path, tovel_rtc::ACM_MIC, 3000, false, 21);
  ASSERT_GT(stats.encoded, 20u);

  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  std::string codecs;
  for (const auto& s : streams) {
    codecs += s.at("codec_name") + " ";
    if (s.at("codec_type") == "video") {
      EXPECT_EQ(s.at("width"), "320");
      EXPECT_EQ(s.at("height"), "240");
    }
  }
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  const auto start = Packets(path);
  // Every encoded frame is written (the encoder skips none); the frame being
  // encoded while Stop ran may come too late for the writer.
  EXPECT_LE(start.video_packets, static_cast<int>(stats.encoded));
  EXPECT_GE(start.video_packets, static_cast<int>(stats.encoded) - 1);
  EXPECT_GT(start.audio_packets, 30);  // about 15 AAC frames per second at 16 kHz
  // Within 100 ms on an idle machine; the first picture waits for the
  // encoder's start, which a loaded machine (sanitizer build) delays further.
  EXPECT_NEAR(start.first_video, start.first_audio, 0.3);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  EXPECT_NEAR(capture_test::ToneOf(path), capture_test::kToneHz, 20);
}

// Sound and picture stand where they were captured: each microphone click lies within
// 20 ms of the pictures taken with it, and the sound's frames follow each other by their
// length (1024 samples at 16 kHz), not by when the encoder handed them out.
TEST_P(CaptureToFile, SoundAndPictureKeepTheirCaptureTimes) {
  const std::string path = dir_ + "/sync" + GetParam();
  std::vector<int64_t> clicks;
  {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    ASSERT_TRUE(camera.Feed(&capture, tovel_rtc::ACM_MIC));
    ASSERT_EQ(capture.Start(path.c_str()), 0);
    clicks = capture_test::ClickFor(4500, 450);
    EXPECT_TRUE(capture.Stop());
  }
  cliptest::KeepArtifact(path);
  ASSERT_GE(clicks.size(), 8u);
  const auto m = capture_test::MeasureSync(path, clicks);
  ASSERT_GT(m.stamped_frames, 30);
  // Pictures carry their capture times: the time each was taken, as the file says.
  EXPECT_LE(m.frames_off_median, m.stamped_frames / 10);
  // Every click but one cut by the stop is in the sound.
  ASSERT_GE(m.click_offsets_ms.size() + 1, clicks.size());
  EXPECT_TRUE(capture_test::AllWithin(m.click_offsets_ms, 0, 20)) << "click offsets (ms, + sound late): "
                                                                  << capture_test::Joined(m.click_offsets_ms);
  ASSERT_GT(m.audio_packet_gaps_ms.size(), 30u);
  EXPECT_TRUE(capture_test::AllWithin(m.audio_packet_gaps_ms, 64, 1.5))
      << "sound frames apart (ms): " << capture_test::Joined(m.audio_packet_gaps_ms);
}

// A capture killed while it runs keeps both its streams: the FLV header announces the
// picture set up after Open, and the MP4's first fragment describes both tracks.
TEST_P(CaptureToFile, AKilledCaptureKeepsBothStreams) {
  const std::string path = dir_ + "/killed" + GetParam();
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    capture_test::Camera camera;
    tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
    if (!camera.Feed(&capture, tovel_rtc::ACM_MIC) || capture.Start(path.c_str()) != 0) _exit(2);
    // Past two key frames, so that MP4 fragments have closed.
    for (int waited = 0; waited < 30000 && capture.stats().encoded < 75; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    raise(SIGKILL);  // no Stop, no Close
    _exit(3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not capture: " << WEXITSTATUS(status);
  cliptest::KeepArtifact(path);
  std::set<std::string> kinds;
  for (const auto& stream : cliptest::ProbeStreams(path)) kinds.insert(stream.at("codec_type"));
  EXPECT_EQ(kinds, (std::set<std::string>{"audio", "video"}));
  if (std::string(GetParam()) == ".flv") {
    const cliptest::Bytes bytes = cliptest::ReadFile(path);
    ASSERT_GT(bytes.size(), 13u);
    EXPECT_EQ(bytes[4], 0x05) << "the header announces sound and picture";
  }
  const auto packets = Packets(path);
  EXPECT_GT(packets.video_packets, 10);
  EXPECT_GT(packets.audio_packets, 10);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureToFile, ::testing::Values(".flv", ".mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 1);
                         });

TEST_F(CaptureFileTest, FallbackEncoderWithoutSound) {
  const std::string path = dir_ + "/fallback.flv";
  const auto stats = Capture(path, tovel_rtc::ACM_NONE, 1500, true, 6);
  ASSERT_GT(stats.encoded, 5u);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  // The fallback encoder's rate control may skip a frame under load.
  const int packets = Packets(path).video_packets;
  EXPECT_LE(packets, static_cast<int>(stats.encoded));
  EXPECT_GE(packets, static_cast<int>(stats.encoded) * 3 / 4);
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
}

// The fallback encoder makes key frames as often as the platform's (every two seconds),
// not only the first one.
TEST_F(CaptureFileTest, FallbackEncoderKeyFramesEveryTwoSeconds) {
  const std::string path = dir_ + "/fallback_keys.flv";
  ASSERT_GT(Capture(path, tovel_rtc::ACM_NONE, 5500, true, 41).encoded, 40u);
  std::vector<double> keys;
  double last = 0;
  for (const auto& p : cliptest::ProbePackets(path)) {
    if (p.at("codec_type") != "video") continue;
    const double t = std::atof(p.at("pts_time").c_str());
    last = std::max(last, t);
    if (p.at("flags").find('K') != std::string::npos) keys.push_back(t);
  }
  ASSERT_GT(last, 4.0);
  ASSERT_GE(keys.size(), 3u);
  keys.push_back(last);
  // Frames are counted, so a slow machine stretches the gap a little past two seconds.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i] - keys[i - 1], 3.0) << "after the key frame at " << keys[i - 1];
}

// Writes past this many bytes of one file fail while it lives, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {bytes, saved_.rlim_max};
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
  bool ok_ = false;
};

// A full disk stops the capture, Stop reports it, and the file keeps what reached it whole.
TEST_F(CaptureFileTest, AFullDiskStopsTheCaptureAndReachesTheCaller) {
  for (const char* ext : {".flv", ".mp4", ".m3u8"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir_ + "/full" + ext;
    capture_test::LogLines log;
    bool stopped = true;
    bool failed = false;
    tovel_rtc::ScreenCapture::Stats stats;
    {
      capture_test::Camera camera;
      tovel_rtc::ScreenCaptureFlv capture(15, 600 * 1024, 48000);
      ASSERT_TRUE(camera.Feed(&capture, tovel_rtc::ACM_MIC));
      FileSizeLimit limit(60000);
      ASSERT_TRUE(limit.ok());
      ASSERT_EQ(capture.Start(path.c_str()), 0);
      for (int waited = 0; waited < 15000 && !capture.write_failed(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      failed = capture.write_failed();
      stopped = capture.Stop();
      stats = capture.stats();
    }
    EXPECT_TRUE(failed) << "the writes never failed";
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(log.Contains("the capture stops writing")) << "no error logged";
    const std::string written = std::string(ext) == ".m3u8" ? path + ".m3u8" : path;
    cliptest::KeepArtifact(written);
    std::string errors;
    if (std::string(ext) != ".mp4") {
      // FLV and HLS end with their last whole frame (an MP4 without its index is not
      // playable, which the library's own tests cover).
      EXPECT_TRUE(cliptest::DecodesCleanly(written, &errors)) << errors;
      EXPECT_GT(Packets(written).video_packets, 3);
    }
  }
}

}  // namespace
