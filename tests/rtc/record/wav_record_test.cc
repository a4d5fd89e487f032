// The microphone recorder fed directly: formats chosen by the path, limits,
// conversion, voice activity, callbacks, and a recording cut off by a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/record/janus_wav_record.h"

using tovel_rtc::JanusWavRecord;

namespace {

// Runs soxi with one flag and strips the trailing newlines, so callers can compare against a bare
// "16000". A non-zero exit is recorded as a test failure naming the path, but the test goes on
// with whatever was printed.
std::string Soxi(const std::string& flag, const std::string& path) {
  std::string out;
  EXPECT_EQ(cliptest::Run("soxi " + flag + " '" + path + "' 2>/dev/null", &out), 0) << path;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives -1 when stat fails, so a check for at least 0 means "the file exists", even if it is
// empty.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// 10 ms frames of a tone (or silence with amplitude 0), `channels` interleaved.
void Feed(JanusWavRecord* rec, int rate, size_t channels, int frames, int amplitude, int hz = 440) {
  // The phase outlives the call, so a second Feed at the same rate and pitch continues the tone
  // without a jump. It also carries over between tests in one process; expectations should rest on
  // counts and levels, not on exact sample values.
  static size_t phase = 0;
  // Samples per channel. The division truncates: 16000 Hz gives 160, 22050 Hz gives 220.
  const size_t n = static_cast<size_t>(rate / 100);
  std::vector<int16_t> frame(n * channels);
  for (int f = 0; f < frames; ++f) {
    for (size_t i = 0; i < n; ++i, ++phase)
      for (size_t c = 0; c < channels; ++c)
        frame[i * channels + c] =
            c == 0 ? static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(phase) / rate)) : 0;
    rec->OnRecordedData(frame.data(), n, channels, static_cast<uint32_t>(rate));
  }
}

struct Collected {
  std::string bytes;
  std::vector<int> vad;
};

// Matches the recorder's callback. `bytes` counts bytes, not samples, and for MP3 the data is
// encoded bytes despite its int16_t pointer. `user` is the Collected handed to SetCallBack, which
// must outlive the recorder.
void Collect(const int16_t* data, int bytes, int vad, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
  c->vad.push_back(vad);
}

class WavRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("wav_record"); }
  void TearDown() override { cliptest::FinishDir(dir_); }
  std::string dir_;
};

TEST_F(WavRecordTest, InitChoosesTheFormatByTheLastExtensionAndChecksItsArguments) {
  tovel_test::LogTap log;
  struct Case {
    std::string path;
    int rate, channels;
    bool ok, mp3, file;
    // Null where no message is expected.
    const char* logged;
  } cases[] = {
      {dir_ + "/a.MP3", 16000, 1, true, true, true, nullptr},
      {"mp3", 16000, 1, true, true, false, nullptr},
      {"wav", 16000, 1, true, false, false, nullptr},
      {dir_ + "/a.mp3.wav", 16000, 2, true, false, true, nullptr},
      {dir_ + "/b.wav", 7999, 1, false, false, false, "sampleRate 7999 args error"},
      {dir_ + "/c.wav", 48001, 1, false, false, false, "sampleRate 48001 args error"},
      {dir_ + "/d.wav", 16000, 0, false, false, false, "nChannel 0args error"},
      {dir_ + "/e.wav", 16000, 3, false, false, false, "nChannel 3args error"},
      {dir_ + "/none/f.wav", 16000, 1, false, false, false, "unable to create file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JanusWavRecord rec(0);
    EXPECT_EQ(rec.Init(c.path.c_str(), c.rate, c.channels, -1), c.ok);
    if (c.logged) {
      // The tap gathers messages over all cases, so each expected text must be distinct; the rate
      // or channel number in it keeps an earlier case from satisfying a later one.
      EXPECT_TRUE(log.Has(c.logged));
    }
    if (!c.ok) continue;
    EXPECT_EQ(rec.mp3(), c.mp3);
    if (c.file) {
      EXPECT_GE(FileSize(c.path), 0);
    }
  }
}

TEST_F(WavRecordTest, LimitStopsAfterTheFrameThatPassesIt) {
  const std::string path = dir_ + "/limit.wav";
  {
    // The limit is in samples. 100 frames of 160 make exactly 16000, which does not yet pass it;
    // frame 101 brings 16160 and the other 199 are dropped. The inner scope destroys the recorder
    // before the finished file is read.
    JanusWavRecord rec(16000);
    ASSERT_TRUE(rec.Init(path.c_str(), 16000, 1, -1));
    Feed(&rec, 16000, 1, 300, 5000);
    EXPECT_EQ(rec.samples(), 16160u);
  }
  EXPECT_EQ(Soxi("-s", path), "16160");  // 101 frames, then nothing
  EXPECT_EQ(FileSize(path), 44 + 16160 * 2);
}

TEST_F(WavRecordTest, StereoFortyEightKilohertzIsConvertedBeforeLevelAndOutput) {
  const std::string path = dir_ + "/conv.wav";
  Collected got;
  {
    JanusWavRecord rec(0);
    ASSERT_TRUE(rec.Init(path.c_str(), 16000, 1, -1));
    rec.SetCallBack(Collect, &got);
    // 100 frames of 480 samples per channel are 48000, a third of which remain at 16 kHz. The
    // level checked next is a peak: the RMS of a 6000 sine, about 4243, would miss the tolerance.
    Feed(&rec, 48000, 2, 100, 12000);  // left tone, silent right
    // The mono mix is half the left channel's level.
    EXPECT_NEAR(rec.Level(), 6000, 300);
    EXPECT_EQ(rec.samples(), 16000u);
  }
  EXPECT_EQ(Soxi("-r", path), "16000");
  EXPECT_EQ(Soxi("-c", path), "1");
  EXPECT_EQ(Soxi("-s", path), "16000");
  const cliptest::Bytes file = cliptest::ReadFile(path);
  EXPECT_EQ(std::string(file.begin() + 44, file.end()), got.bytes);  // callback bytes are the file's
}

TEST_F(WavRecordTest, StereoHeaderCountsBothChannels) {
  const std::string path = dir_ + "/stereo.wav";
  {
    JanusWavRecord rec(0);
    ASSERT_TRUE(rec.Init(path.c_str(), 32000, 2, -1));
    Feed(&rec, 32000, 2, 50, 3000);
  }
  const cliptest::Bytes file = cliptest::ReadFile(path);
  // 50 frames of 320 make 16000 samples per channel; two channels of two bytes give 64000 bytes
  // after the 44-byte header.
  ASSERT_EQ(file.size(), 44u + 16000 * 2 * 2);
  // The data size is little-endian at offset 40. The top byte is widened to unsigned first, since
  // shifting a value of 0x80 or more by 24 would overflow an int.
  const uint32_t data = file[40] | file[41] << 8 | file[42] << 16 | static_cast<uint32_t>(file[43]) << 24;
  EXPECT_EQ(data, file.size() - 44);
  // soxi counts samples per channel, hence 16000 and not 32000.
  EXPECT_EQ(Soxi("-s", path), "16000");
  EXPECT_EQ(Soxi("-c", path), "2");
}

TEST_F(WavRecordTest, VoiceEngineHeaderIsDroppedOnlyAtTheStart) {
  const std::string path = dir_ + "/ve.wav";
  {
    JanusWavRecord rec(0);
    ASSERT_TRUE(rec.Init(path.c_str(), 16000, 1, -1));
    char header[44] = "RIFF";
    // Write takes a length in bytes and reports success although it keeps nothing of this header.
    EXPECT_TRUE(rec.Write(header, 44));
    EXPECT_EQ(rec.samples(), 0u);
    std::vector<int16_t> block(160, 100);
    EXPECT_TRUE(rec.Write(block.data(), 320));
    // Later: 10 ms of audio (22 samples, taken as 2200 Hz and converted).
    EXPECT_TRUE(rec.Write(header, 44));
    // 160 from the block plus 160 from the second header: 22 samples at 2200 Hz last 10 ms, which
    // is 160 samples at 16 kHz.
    EXPECT_EQ(rec.samples(), 320u);
  }
  EXPECT_EQ(Soxi("-s", path), "320");
}

TEST_F(WavRecordTest, MonoMp3AtTheRecordersBitRateAndCallbackBytesEqualTheFile) {
  const std::string path = dir_ + "/rec.mp3";
  Collected got;
  {
    JanusWavRecord rec(0);
    ASSERT_TRUE(rec.Init(path.c_str(), 16000, 1, -1));
    rec.SetCallBack(Collect, &got);
    Feed(&rec, 16000, 1, 200, 8000);
  }
  const cliptest::Bytes file = cliptest::ReadFile(path);
  // Compared after the recorder is gone, so bytes written while it closes must have reached the
  // callback too.
  EXPECT_EQ(std::string(file.begin(), file.end()), got.bytes);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "mp3");
  EXPECT_EQ(streams[0].at("channels"), "1");
  EXPECT_EQ(streams[0].at("sample_rate"), "16000");
  std::string rate;
  cliptest::Run("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + path + "'", &rate);
  EXPECT_EQ(rate, "128000\n");
  EXPECT_TRUE(cliptest::DecodesCleanly(path));
  cliptest::KeepArtifact(path);

  // The bare word: no file, the same kind of bytes to the callback.
  Collected only;
  JanusWavRecord bare(0);
  ASSERT_TRUE(bare.Init("mp3", 16000, 1, -1));
  bare.SetCallBack(Collect, &only);
  Feed(&bare, 16000, 1, 100, 8000);
  EXPECT_GT(only.bytes.size(), 1000u);
  // The cast matters where char is signed: 0xFF would otherwise compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(only.bytes[0]), 0xFF);  // an MPEG frame header
}

TEST_F(WavRecordTest, VoiceActivityFollowsToneAndSilenceOrStaysOneWithoutDetector) {
  // Both modes leave the recorder without a detector, so even 300 ms of pure silence counts as
  // voice.
  for (int mode : {-1, 4}) {
    JanusWavRecord rec(0);
    ASSERT_TRUE(rec.Init("wav", 16000, 1, mode));
    Feed(&rec, 16000, 1, 30, 0);
    EXPECT_EQ(rec.VadState(), 1) << mode;
  }
  Collected got;
  JanusWavRecord rec(0);
  ASSERT_TRUE(rec.Init("wav", 16000, 1, 2));
  rec.SetCallBack(Collect, &got);
  // The state is read only after each whole stretch, leaving the detector time to settle; single
  // frames around a change may be judged either way.
  Feed(&rec, 16000, 1, 50, 30);  // quiet background
  EXPECT_EQ(rec.VadState(), 0);
  Feed(&rec, 16000, 1, 50, 10000, 300);
  EXPECT_EQ(rec.VadState(), 1);
  Feed(&rec, 16000, 1, 80, 30);
  EXPECT_EQ(rec.VadState(), 0);
  // A rate the detector cannot judge: -1.
  JanusWavRecord odd(0);
  // Init accepts this rate even with a detector mode set; the WebRTC detector takes 8, 16, 32 and
  // 48 kHz.
  ASSERT_TRUE(odd.Init("wav", 22050, 1, 0));
  Feed(&odd, 22050, 1, 3, 10000);
  EXPECT_EQ(odd.VadState(), -1);
}

TEST_F(WavRecordTest, RecordingKilledMidwayLeavesAWavThatSoxiReads) {
  const std::string path = dir_ + "/killed.wav";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child records 2.5 s and dies without finishing the file.
    auto* rec = new JanusWavRecord(0);
    // _exit skips destructors and exit handlers, so the child never runs the parent's test
    // teardown.
    if (!rec->Init(path.c_str(), 16000, 1, -1)) _exit(2);
    Feed(rec, 16000, 1, 250, 6000);
    // SIGKILL cannot be caught, so neither the recorder's destructor nor any flush of buffered
    // output runs.
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Also catches a failed Init in the child, which exits with 2 instead of dying by a signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  const long samples = std::stol(Soxi("-s", path));
  // 250 frames of 160 are 40000 samples, so the header may lag by at most 8000, half a second.
  EXPECT_GE(samples, 32000);  // what was written up to the last rewrite
  EXPECT_LE(samples, 40000);
  std::string raw;
  // The order of the redirections captures sox's warnings alone: stderr goes to the pipe first,
  // then the samples are discarded.
  EXPECT_EQ(cliptest::Run("sox '" + path + "' -t raw - 2>&1 >/dev/null", &raw), 0);
  // sox warns of a premature end when the header promises more data than the file holds.
  EXPECT_EQ(raw.find("premature"), std::string::npos);
}

}  // namespace
