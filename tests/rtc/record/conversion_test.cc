// WAV to MP3 and MP3 to 16 kHz mono WAV: what LAME, ffprobe, soxi and ffmpeg
// make of the files written, and the failure results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/janus_wav_record.h"
#include "tovel_rtc/record/record_path.h"

using tovel_rtc::JanusDevice;

namespace {

// Checks the device's two conversions against outside tools: sox synthesizes the inputs, ffmpeg
// supplies MP3 sources and reference decodes, and soxi and ffprobe read back the headers. The
// fixture gives each test a folder and registers it as the record folder, which the device's MP3
// output path is checked against. The failure tests pair a zero result with the logged message
// where the cause matters.
std::string Soxi(const std::string& flag, const std::string& path) {
  std::string out;
  EXPECT_EQ(cliptest::Run("soxi " + flag + " '" + path + "' 2>/dev/null", &out), 0) << path;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reinterprets raw s16le bytes in host order, so it relies on a little-endian machine; an odd last
// byte is dropped.
std::vector<int16_t> Samples(const std::string& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// Gives -1 for a missing file, so that 0 can only mean a file that exists and is empty.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = cliptest::MakeTempDir("conversion");
    // Must run before any conversion to MP3 through the device, which refuses targets outside the
    // registered folders.
    tovel_rtc::SetRecordFolders({dir_});
  }
  void TearDown() override { cliptest::FinishDir(dir_); }
  // sox -n <format> <file> <effects>, in the test's folder.
  std::string Sox(const std::string& name, const std::string& format, const std::string& effects) {
    const std::string path = dir_ + "/" + name;
    // The -D switch turns off dithering, so sox adds no noise of its own to the synthesized
    // signal.
    EXPECT_EQ(cliptest::Run("sox -D -n " + format + " '" + path + "' " + effects), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(ConversionTest, Mp3ToWavMatchesFfmpegWithinTolerance) {
  // Speech-like material: a sweep with a tremolo, stereo 44.1 kHz.
  const std::string src = Sox("in.wav", "-r 44100 -c 2 -b 16", "synth 3 sine 200-3000 tremolo 5 60");
  const std::string mp3 = dir_ + "/in.mp3";
  ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -y -i '" + src + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'"), 0);
  const std::string out = dir_ + "/out.wav";
  const int frames = JanusDevice::GetInstance()->Mp3ToWav(mp3.c_str(), out.c_str());
  ASSERT_GT(frames, 0);
  EXPECT_EQ(Soxi("-r", out), "16000");
  EXPECT_EQ(Soxi("-c", out), "1");
  EXPECT_EQ(Soxi("-s", out), std::to_string(frames));  // the header counts what was written

  std::string raw;
  // The reference is the same MP3, downmixed and resampled by ffmpeg to headerless samples.
  ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -i '" + mp3 + "' -ac 1 -ar 16000 -f s16le -", &raw), 0);
  const std::vector<int16_t> theirs = Samples(raw);
  const cliptest::Bytes file = cliptest::ReadFile(out);
  // Skips a 44-byte header, the size of a plain PCM WAV header, and takes the rest of the file as
  // samples.
  std::vector<int16_t> ours((file.size() - 44) / 2);
  std::memcpy(ours.data(), file.data() + 44, ours.size() * 2);
  // Half a percent of about 48000 samples, 3 s at 16 kHz, allows a difference of roughly 240.
  EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs.size()), theirs.size() * 0.005);
  // The middle second, at the best alignment within 4 ms: the difference
  // stays far below the signal.
  const size_t from = 16000, n = 16000;
  double signal = 0, best = 1e30;
  for (size_t i = from; i < from + n; ++i) signal += double(theirs[i]) * theirs[i];
  // Decoder and resampler delays may shift one output against the other, so each lag is tried and
  // the smallest error kept. The window of samples 16000 to 31999 leaves room for 64 either way,
  // so the index runs from 15936 to 32063, inside a 3 s file.
  for (int lag = -64; lag <= 64; ++lag) {
    double diff = 0;
    for (size_t i = from; i < from + n; ++i) {
      const double d = double(ours[i + lag]) - theirs[i];
      diff += d * d;
    }
    best = std::min(best, diff);
  }
  // The square root turns the energy ratio into an amplitude ratio: 0.01 means the error is at
  // least 40 dB below the signal.
  EXPECT_LT(std::sqrt(best / signal), 0.01);
  cliptest::KeepArtifact(out);
}

TEST_F(ConversionTest, Mp3ToWavFailures) {
  tovel_test::LogTap log;
  JanusDevice* device = JanusDevice::GetInstance();
  const std::string wav = Sox("t.wav", "-r 16000 -c 1 -b 16", "synth 0.5 sine 440");
  const std::string mp3 = dir_ + "/t.mp3";
  ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -y -i '" + wav + "' '" + mp3 + "'"), 0);
  EXPECT_EQ(device->Mp3ToWav("", (dir_ + "/o.wav").c_str()), 0);
  EXPECT_EQ(device->Mp3ToWav(mp3.c_str(), nullptr), 0);
  EXPECT_TRUE(log.Has("path args error"));
  EXPECT_EQ(device->Mp3ToWav((dir_ + "/missing.mp3").c_str(), (dir_ + "/o.wav").c_str()), 0);
  EXPECT_TRUE(log.Has("drmp3_init failed " + dir_ + "/missing.mp3"));
  EXPECT_EQ(device->Mp3ToWav(wav.c_str(), (dir_ + "/o.wav").c_str()), 0);  // not MP3
  // No WAV can be created there: nothing was converted, so 0.
  EXPECT_EQ(device->Mp3ToWav(mp3.c_str(), (dir_ + "/no/such/folder/o.wav").c_str()), 0);
}

TEST_F(ConversionTest, Wav2Mp3ResultsAndFilesByTable) {
  JanusDevice* device = JanusDevice::GetInstance();
  struct Case {
    const char* name;
    const char* format;
    const char* effects;
    int quality, kbps;
    // The expected result counts samples over all channels, not frames: 1 s of 44.1 kHz stereo is
    // 44100 * 2 = 88200, and 3 s at 48 kHz is 48000 * 2 * 3 = 288000.
    int result;
    int channels, rate;
    double seconds;
  } cases[] = {
      {"mono16k", "-r 16000 -c 1 -b 16", "synth 1 sine 440", 5, 16, 16000, 1, 16000, 1.0},
      {"stereo44k", "-r 44100 -c 2 -b 16", "synth 1 sine 440", 5, 64, 88200, 2, 44100, 1.0},
      // Loud noise at 320 kb/s: every chunk's worst case must fit the buffer.
      {"noise48k", "-r 48000 -c 2 -b 16", "synth 3 whitenoise", 0, 320, 288000, 2, 48000, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = Sox(std::string(c.name) + ".wav", c.format, c.effects);
    const std::string mp3 = dir_ + "/" + c.name + ".mp3";
    EXPECT_EQ(device->Wav2Mp3(wav.c_str(), mp3.c_str(), c.quality, c.kbps), c.result);
    const auto streams = cliptest::ProbeStreams(mp3);
    // Fatal, since the lines below index the first stream.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "mp3");
    EXPECT_EQ(streams[0].at("channels"), std::to_string(c.channels));
    EXPECT_EQ(streams[0].at("sample_rate"), std::to_string(c.rate));
    std::string bit_rate;
    cliptest::Run("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 '" + mp3 + "'", &bit_rate);
    // The command output is compared untrimmed, so the newline ffprobe prints is part of the
    // expected text: 16 kb/s gives "16000" and a line end.
    EXPECT_EQ(bit_rate, std::to_string(c.kbps * 1000) + "\n");
    std::string raw;
    // Mixed to mono but left at its own rate, so bytes / 2 / rate is the duration in seconds.
    ASSERT_EQ(cliptest::Run("ffmpeg -loglevel error -i '" + mp3 + "' -f s16le -ac 1 -", &raw), 0);
    // Nothing lost; the raw LAME stream adds its encoder delay and padding.
    EXPECT_GE(raw.size() / 2.0 / c.rate, c.seconds);
    // At 16 kHz, 0.15 s is 2400 samples, about four MP3 frames of 576.
    EXPECT_LT(raw.size() / 2.0 / c.rate, c.seconds + 0.15);
    EXPECT_TRUE(cliptest::DecodesCleanly(mp3));
    cliptest::KeepArtifact(mp3);
  }
}

TEST_F(ConversionTest, Wav2Mp3Failures) {
  tovel_test::LogTap log;
  JanusDevice* device = JanusDevice::GetInstance();
  const std::string three = Sox("three.wav", "-r 16000 -c 3 -b 16", "synth 0.2 sine 440");
  const std::string mp3 = dir_ + "/three.mp3";
  // The channel count is rejected only after the target has been created, which is why an empty
  // file is expected below.
  EXPECT_EQ(device->Wav2Mp3(three.c_str(), mp3.c_str(), 5, 16), 0);
  EXPECT_TRUE(log.Has("channel wrong " + mp3));
  EXPECT_EQ(FileSize(mp3), 0);  // created, nothing written

  const std::string eight = Sox("eight.wav", "-r 16000 -c 1 -b 8", "synth 0.2 sine 440");
  EXPECT_EQ(device->Wav2Mp3(eight.c_str(), (dir_ + "/e.mp3").c_str(), 5, 16), 0);  // not 16-bit PCM
  EXPECT_TRUE(log.Has("unable to open wavfile " + eight));
  EXPECT_EQ(device->Wav2Mp3("", mp3.c_str(), 5, 16), 0);
  EXPECT_TRUE(log.Has("path args error"));
  const std::string mono = Sox("mono.wav", "-r 16000 -c 1 -b 16", "synth 0.2 sine 440");
  // Through the device, the target is refused by the path check before any attempt to create it.
  EXPECT_EQ(device->Wav2Mp3(mono.c_str(), (dir_ + "/no/dir/x.mp3").c_str(), 5, 16), 0);
  EXPECT_TRUE(log.Has("refused record target " + dir_ + "/no/dir/x.mp3"));
  // The parent folder exists here, so the zero comes from the folder not being registered.
  EXPECT_EQ(device->Wav2Mp3(mono.c_str(), "/tmp/outside.mp3", 5, 16), 0);  // not a record folder
  // The free function gets past the point where the device method refused the same path, and fails
  // at creating the file instead, hence the different message.
  EXPECT_EQ(tovel_rtc::Wav2Mp3(mono.c_str(), (dir_ + "/no/dir/x.mp3").c_str(), 5, 16), 0);
  EXPECT_TRUE(log.Has("unable to create mp3file "));
}

}  // namespace
