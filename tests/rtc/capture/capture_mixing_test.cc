// The capture base: audio modes, the WAV-header rule, the newest-frame rule,
// and the writer a target path selects.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_tap.h"
#include "tovel_rtc/capture/screen_capture.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/timeutils.h"
#include "webrtc/common_video/include/video_frame_buffer.h"

using tovel_rtc::ScreenCapture;

namespace {

// Keeps what the base hands to its subclass.
class RecordingCapture : public ScreenCapture {
 public:
  RecordingCapture() : ScreenCapture(25) {}
  // Stop has to run here, while the members and overrides below still exist: by the time the base
  // destructor runs they are gone, and a picture still being encoded would use them.
  ~RecordingCapture() override { Stop(); }
  // Copies the interleaved samples, since the test reads them after the call has returned. Each
  // call adds one entry to frames, so the number of entries is the number of mixed frames.
  void EncodeAudio(const int16_t* samples, int per_channel, int channels, int rate) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.emplace_back(samples, samples + per_channel * channels);
    last_channels = channels;
    last_rate = rate;
  }
  bool EncodeVideo(const cricket::VideoFrame& frame) override {
    // The pretended encoding time passes before the lock is taken, so a slow encode does not hold
    // up others that need the mutex.
    std::this_thread::sleep_for(std::chrono::milliseconds(encode_ms));
    std::lock_guard<std::mutex> lock(mutex);
    encoded_stamps.push_back(frame.GetTimeStamp());
    return true;
  }
  std::mutex mutex;
  std::vector<std::vector<int16_t>> frames;
  std::vector<int64_t> encoded_stamps;
  int last_channels = 0;
  int last_rate = 0;
  // Read without the lock, so a test sets it before Start.
  int encode_ms = 0;
};

std::vector<int16_t> Constant(int16_t value, size_t n) { return std::vector<int16_t>(n, value); }

// Write takes a length in bytes, hence two per sample: 160 samples are 320 bytes. A failed ASSERT
// here leaves only this helper, and the calling test goes on.
void WriteChunk(tovel_rtc::AudioStream& stream, const std::vector<int16_t>& pcm) {
  ASSERT_TRUE(stream.Write(pcm.data(), pcm.size() * 2));
}

// One audio mode with constant input on each side. speaker_drives tells which stream's writes
// produce the mixed frame; the other stream is only buffered. A side at 0 is not written at all,
// which differs from writing silence.
struct MixCase {
  const char* name;
  int mode;
  int16_t mic;      // value of every microphone sample (0: none written)
  int16_t speaker;  // value of every speaker sample (0: none written)
  bool speaker_drives;
  int channels;
  std::vector<int16_t> expected_first;  // first samples (interleaved) of the frame
};

TEST(CaptureMixing, EachAudioModeGivesItsFrame) {
  const std::vector<MixCase> cases = {
      {"mic", tovel_rtc::ACM_MIC, 1000, 0, false, 1, {1000, 1000}},
      {"speaker", tovel_rtc::ACM_SPEAKER, 0, -700, true, 1, {-700, -700}},
      {"both sums", tovel_rtc::ACM_BOTH, 1000, -300, false, 1, {700, 700}},
      // Loud passages clip instead of wrapping round to the other sign.
      {"both saturates up", tovel_rtc::ACM_BOTH, 30000, 30000, false, 1, {32767, 32767}},
      {"both saturates down", tovel_rtc::ACM_BOTH, -30000, -30000, false, 1, {-32768, -32768}},
      {"both2 left and right", tovel_rtc::ACM_BOTH2, 1000, -300, false, 2, {1000, -300, 1000, -300}},
  };
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCapture capture;
    capture.SetAudio(c.mode, nullptr);
    // InitAudio2 makes the driving stream's owner the capture; done by hand
    // here so that no voice engine is needed.
    (c.speaker_drives ? capture.speaker_stream() : capture.mic_stream()).set_owner(&capture);
    // The passive side is buffered first, as the voice engine does for the speaker.
    if (c.speaker && !c.speaker_drives) WriteChunk(capture.speaker_stream(), Constant(c.speaker, 160));
    if (c.mic) WriteChunk(capture.mic_stream(), Constant(c.mic, 160));
    if (c.speaker && c.speaker_drives) WriteChunk(capture.speaker_stream(), Constant(c.speaker, 160));
    // Mixing happens inside the driving stream's Write, so the frame is already there. Exactly one
    // also shows that the passive side's write made none of its own.
    ASSERT_EQ(capture.frames.size(), 1u);
    EXPECT_EQ(capture.last_channels, c.channels);
    EXPECT_EQ(capture.last_rate, 16000);  // 160 samples per 10 ms
    // Two channels double the length: 160 samples per side become 320 interleaved values.
    ASSERT_EQ(capture.frames[0].size(), 160u * c.channels);
    for (size_t i = 0; i < c.expected_first.size(); ++i)
      EXPECT_EQ(capture.frames[0][i], c.expected_first[i]) << i;
  }
}

TEST(CaptureMixing, BothWithoutMicrophoneSamplesCarriesTheSpeakerAlone) {
  RecordingCapture capture;
  capture.SetAudio(tovel_rtc::ACM_BOTH, nullptr);
  // No owner is set on either stream, so this write only fills the buffer and the frame has to be
  // asked for by hand on the next line.
  WriteChunk(capture.speaker_stream(), Constant(-1234, 160));
  capture.MixAudio(1, 160, 16000);
  ASSERT_EQ(capture.frames.size(), 1u);
  EXPECT_EQ(capture.frames[0][0], -1234);
  EXPECT_EQ(capture.frames[0][159], -1234);
}

TEST(CaptureMixing, Both2PadsAMissingSideWithSilence) {
  RecordingCapture capture;
  capture.SetAudio(tovel_rtc::ACM_BOTH2, nullptr);
  capture.mic_stream().set_owner(&capture);
  WriteChunk(capture.mic_stream(), Constant(500, 160));
  ASSERT_EQ(capture.frames.size(), 1u);
  ASSERT_EQ(capture.frames[0].size(), 320u);
  // Even positions are the microphone and odd ones the speaker. Nothing was written for the
  // speaker, so its half must be zeros and not a repeat of the microphone.
  for (size_t i = 0; i < 320; i += 2) {
    EXPECT_EQ(capture.frames[0][i], 500);
    EXPECT_EQ(capture.frames[0][i + 1], 0);
  }
}

TEST(CaptureMixing, OnlyALone44ByteRiffWriteIsAWavHeader) {
  tovel_rtc::AudioStream stream(1);
  uint8_t header[44] = {'R', 'I', 'F', 'F'};
  EXPECT_TRUE(stream.Write(header, sizeof(header)));
  // The header is swallowed: Write succeeds but nothing is held, otherwise its bytes would be
  // heard as a click.
  EXPECT_EQ(stream.buffer().held(), 0u);
  uint8_t pcm[44];
  std::memset(pcm, 0x11, sizeof(pcm));
  EXPECT_TRUE(stream.Write(pcm, sizeof(pcm)));
  // held counts 16-bit samples, so 44 bytes add 22. The length alone does not make a header.
  EXPECT_EQ(stream.buffer().held(), 22u);
  // "RIFF" at the start of a longer chunk is sound like any other.
  uint8_t longer[46] = {'R', 'I', 'F', 'F'};
  EXPECT_TRUE(stream.Write(longer, sizeof(longer)));
  // 46 bytes add 23 samples to the 22 already held.
  EXPECT_EQ(stream.buffer().held(), 45u);
}

rtc::scoped_refptr<webrtc::I420Buffer> Picture(int w, int h) {
  return new rtc::RefCountedObject<webrtc::I420Buffer>(w, h);
}

// Pictures arrive every 10 ms while each takes 150 ms to encode. In the roughly 400 ms of feeding
// only a few can be encoded, and a picture that is still waiting gives way to a newer one.
TEST(CaptureVideo, TheNewestFrameWinsUnderASlowEncoder) {
  RecordingCapture capture;
  capture.encode_ms = 150;
  ASSERT_EQ(capture.Start("unused.flv"), 0);
  // All pictures share this buffer; the stamps 1 to 40 tell them apart, and the pixels do not
  // matter.
  auto buffer = Picture(64, 48);
  const int kFrames = 40;
  for (int i = 1; i <= kFrames; ++i) {
    capture.OnFrame(cricket::VideoFrame(buffer, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Long enough for an encode in progress and one more for the last picture, at most about 300 ms,
  // before Stop ends the work.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  capture.Stop();
  const ScreenCapture::Stats stats = capture.stats();
  EXPECT_EQ(stats.received, static_cast<uint32_t>(kFrames));
  std::lock_guard<std::mutex> lock(capture.mutex);
  ASSERT_FALSE(capture.encoded_stamps.empty());
  // A slow encoder lowers the encoded rate; nothing queues and nothing repeats.
  EXPECT_LT(capture.encoded_stamps.size(), 10u);
  // The last picture must not be among the dropped ones, or a recording would end on an outdated
  // image.
  EXPECT_EQ(capture.encoded_stamps.back(), kFrames);
  for (size_t i = 1; i < capture.encoded_stamps.size(); ++i)
    EXPECT_GT(capture.encoded_stamps[i], capture.encoded_stamps[i - 1]);
}

// The interval is in nanoseconds: 1000000000 / 25 is 40000000. A rate of -1 gives the interval of
// 30 per second, and 0 has a value of its own as it cannot be divided by.
TEST(CaptureVideo, FrameIntervalFromTheFrameRate) {
  EXPECT_EQ(ScreenCapture(-1).video_format().interval, 33333333);
  EXPECT_EQ(ScreenCapture(0).video_format().interval, 100000);
  ScreenCapture capture(25);
  EXPECT_EQ(capture.video_format().interval, 40000000);
  // Here a rate of 0 keeps the interval already set, unlike 0 in the constructor, while the size
  // is still taken over.
  capture.SetupVideo(0, 320, 240);
  EXPECT_EQ(capture.video_format().interval, 40000000);
  EXPECT_EQ(capture.video_format().width, 320);
}

TEST(CaptureWriter, ThePathChoosesOneWriter) {
  using K = tovel_rtc::CaptureWriterKind;
  const struct {
    const char* path;
    K kind;
  } cases[] = {
      {"/tmp/lesson.flv", K::kFlv},
      {"/tmp/lesson.mp4", K::kMp4},
      {"/tmp/live/lesson.m3u8", K::kHls},
      {"rtmp://127.0.0.1:1935/live/room1", K::kRtmp},
      {"RTMP://127.0.0.1/live/room1", K::kRtmp},
      // The scheme wins over an ending.
      {"rtmp://127.0.0.1/live/x.flv", K::kRtmp},
      {"/tmp/a.flv.mp4", K::kMp4},
      {"C:\\rec\\Lesson.FLV", K::kFlv},
      // Folders named like formats do not choose the writer.
      {"/tmp/mp4/lesson.flv", K::kFlv},
      {"/tmp/m3u8/lesson.mp4", K::kMp4},
      {"/tmp/flv.d/lesson", K::kNone},
      {"/tmp/lesson.avi", K::kNone},
      {"/tmp/rtmp/lesson", K::kNone},
      {"lesson.flv/", K::kNone},
      {"", K::kNone},
      {nullptr, K::kNone},
  };
  // The null path is replaced in the message because streaming a null char pointer is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(tovel_rtc::ChooseCaptureWriter(c.path), c.kind) << (c.path ? c.path : "null");
}

TEST(CaptureWriter, PathsWithoutAWriterOrTooLongFailToStart) {
  const std::string too_long = "/tmp/" + std::string(300, 'a') + ".flv";
  // Three different causes: an ending without a writer, a path of 309 characters, and a known
  // ending in a folder that does not exist. All must give the same result and log line.
  const char* paths[] = {"/tmp/capture_test.avi", too_long.c_str(), "/nonexistent-dir/x/lesson.flv"};
  for (const char* path : paths) {
    // A new tap for each path, so a line logged for an earlier one cannot satisfy the check.
    tovel_test::LogTap log;
    tovel_rtc::ScreenCaptureFlv capture(15, 500 * 1024, 32000);
    EXPECT_EQ(capture.Start(path), -1) << path;
    EXPECT_TRUE(log.Has(std::string("unable to open ") + path)) << path;
    EXPECT_EQ(capture.writer(), nullptr);
  }
  tovel_test::LogTap log;
  tovel_rtc::ScreenCaptureFlv capture(15, 500 * 1024, 32000);
  // An empty path also returns -1 but is logged with a message of its own.
  EXPECT_EQ(capture.Start(""), -1);
  EXPECT_TRUE(log.Has("start skip with empty path"));
}

// A stamp that is not above the last one becomes the last plus one, and last is updated in place.
// After 40, 41, 42 the input 41 gives 43; 100 passes unchanged, and the late 90 becomes 101.
// Starting last at -1 lets a first stamp of 0 through.
TEST(CaptureEncoder, EachStreamsTimestampsStrictlyIncrease) {
  int64_t last = -1;
  const unsigned in[] = {0, 40, 40, 40, 41, 100, 90};
  const unsigned out[] = {0, 40, 41, 42, 43, 100, 101};
  for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i)
    EXPECT_EQ(tovel_rtc::ScreenCaptureFlv::AfterLast(in[i], &last), out[i]) << i;
}

// Bits per second are divided by 1024 and rounded down, so 1000 * 1024 + 1023 still gives 1000.
// Neither maximum nor target falls below 300: 299 is raised to it, and so is an unset rate of 0.
TEST(CaptureEncoder, ConfiguredBitrateSetsTheEncoderSettings) {
  const struct {
    int bits_per_second;
    unsigned max_kbps;
    unsigned target_kbps;
  } cases[] = {
      {0, 300, 300}, {299 * 1024, 300, 300}, {1000 * 1024, 1000, 860}, {1000 * 1024 + 1023, 1000, 860}};
  for (const auto& c : cases) {
    tovel_rtc::ScreenCaptureFlv capture(15, c.bits_per_second, 32000);
    EXPECT_EQ(capture.encoder_settings().maxBitrate, c.max_kbps) << c.bits_per_second;
    EXPECT_EQ(capture.encoder_settings().targetBitrate, c.target_kbps) << c.bits_per_second;
    // The start rate stays at 300 whatever was configured, even with a maximum of 1000.
    EXPECT_EQ(capture.encoder_settings().startBitrate, 300u);
    EXPECT_EQ(capture.encoder_settings().mode, webrtc::kScreensharing);
  }
}

}  // namespace
