// WAV reader and writer, push resampler, level meter and remix-and-resample.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "webrtc/common_audio/resampler/include/push_resampler.h"
#include "webrtc/common_audio/wav_file.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/voice_engine/level_indicator.h"
#include "webrtc/voice_engine/utility.h"
#include "webrtc/voice_engine/voice_engine_impl.h"

namespace {

// Samples are interleaved and each channel carries the same tone. The length is given in frames,
// so 22050 frames of two channels give 44100 samples.
std::vector<int16_t> Tone(int rate, int hz, int amplitude, size_t frames, size_t channels = 1) {
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
  return out;
}

class AudioHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("audio_helpers"); }
  void TearDown() override { cliptest::FinishDir(dir_); }
  std::string dir_;
};

TEST_F(AudioHelpersTest, WavWriterFileIsReadBackBySoxiAndTheReader) {
  const std::string path = dir_ + "/w.wav";
  const std::vector<int16_t> tone = Tone(22050, 440, 9000, 22050, 2);
  {
    // The inner scope destroys the writer before soxi and the reader open the file, so both see it
    // as the writer finally left it.
    webrtc::WavWriter writer(path, 22050, 2);
    ASSERT_TRUE(writer.is_open());
    // Two calls of unequal length, 1000 and 43100 samples, must append to one another.
    // num_samples() counts over both channels, hence the comparison with tone.size().
    writer.WriteSamples(tone.data(), 1000);
    writer.WriteSamples(tone.data() + 1000, tone.size() - 1000);
    EXPECT_EQ(writer.num_samples(), tone.size());
  }
  // soxi -s gives samples per channel, so one second of stereo is 22050 here although the file
  // holds 44100 values.
  for (const auto& [flag, want] : {std::pair<std::string, std::string>{"-r", "22050"}, {"-c", "2"}, {"-s", "22050"},
                                   {"-b", "16"}}) {
    std::string out;
    ASSERT_EQ(cliptest::Run("soxi " + flag + " '" + path + "'", &out), 0);
    EXPECT_EQ(out, want + "\n") << flag;
  }
  webrtc::WavReader reader(path);
  ASSERT_TRUE(reader.is_open());
  EXPECT_EQ(reader.sample_rate(), 22050);
  EXPECT_EQ(reader.num_channels(), 2u);
  EXPECT_EQ(reader.num_samples(), tone.size());
  // Ten elements more than the file holds: the read must stop at the end of the data and return
  // the real count. The surplus is cut off before the comparison.
  std::vector<int16_t> back(tone.size() + 10);
  EXPECT_EQ(reader.ReadSamples(back.size(), back.data()), tone.size());
  back.resize(tone.size());
  EXPECT_EQ(back, tone);
  cliptest::KeepArtifact(path);
}

TEST_F(AudioHelpersTest, FilesThatCannotBeUsedAreReportedNotFatal) {
  webrtc::WavWriter nowhere(dir_ + "/no/such/dir/x.wav", 16000, 1);
  EXPECT_FALSE(nowhere.is_open());
  const int16_t s[4] = {1, 2, 3, 4};
  // Writing to a writer that did not open has to be harmless and must not raise the count.
  nowhere.WriteSamples(s, 4);
  EXPECT_EQ(nowhere.num_samples(), 0u);
  webrtc::WavWriter bad_rate(dir_ + "/r.wav", 0, 1);
  EXPECT_FALSE(bad_rate.is_open());

  webrtc::WavReader missing(dir_ + "/missing.wav");
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.num_channels(), 0u);
  EXPECT_EQ(missing.sample_rate(), 0);
  int16_t out[4];
  EXPECT_EQ(missing.ReadSamples(4, out), 0u);
  // A float WAV is not 16-bit PCM.
  const std::string f32 = dir_ + "/f.wav";
  ASSERT_EQ(cliptest::Run("sox -n -r 8000 -c 1 -e floating-point -b 32 '" + f32 + "' synth 0.1 sine 440"), 0);
  webrtc::WavReader floats(f32);
  EXPECT_FALSE(floats.is_open());
  EXPECT_EQ(floats.sample_rate(), 0);
}

TEST_F(AudioHelpersTest, PushResamplerKeepsToneAndGivesTenMillisecondsPerBlock) {
  // The cases cover a whole ratio down (3:1), a fractional one (441:160), stereo up (1:3), mono up
  // (1:4) and equal rates.
  struct Case {
    int from, to;
    size_t channels;
  } cases[] = {{48000, 16000, 1}, {44100, 16000, 1}, {16000, 48000, 2}, {8000, 32000, 1}, {16000, 16000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    webrtc::PushResampler<int16_t> resampler;
    ASSERT_EQ(resampler.InitializeIfNeeded(c.from, c.to, c.channels), 0);
    const std::vector<int16_t> in = Tone(c.from, 1000, 10000, static_cast<size_t>(c.from), c.channels);
    // Ten milliseconds of interleaved samples: 441 for 44100 Hz mono, 160 * 2 = 320 for 16000 Hz
    // stereo.
    const size_t block = static_cast<size_t>(c.from / 100) * c.channels;
    // 4000 leaves ample room, as the largest output block of the table is 480 * 2 = 960 samples.
    std::vector<int16_t> out, chunk(4000);
    for (size_t at = 0; at + block <= in.size(); at += block) {
      // Each block must yield exactly ten milliseconds, from the first one on. A resampler that
      // held samples back at the start would fail the next check.
      const int n = resampler.Resample(&in[at], block, chunk.data(), chunk.size());
      ASSERT_EQ(n, c.to / 100 * static_cast<int>(c.channels));
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    std::vector<int16_t> left;
    // The frequency is measured on one channel, since interleaved samples would repeat each value
    // and distort the count of crossings.
    for (size_t i = 0; i < out.size(); i += c.channels) left.push_back(out[i]);
    // The first c.to / 10 samples, 100 ms, are left out so that the start of the filter does not
    // disturb the measurement.
    EXPECT_NEAR(webrtc::standin::ZeroCrossingFrequency(left.data() + c.to / 10, left.size() - c.to / 10, c.to), 1000,
                10);
  }
  // Rate zero and channel count zero are refused, and so is resampling before a successful
  // initialisation. The same object can still be initialised afterwards, which the two size checks
  // below rely on.
  webrtc::PushResampler<int16_t> refused;
  EXPECT_EQ(refused.InitializeIfNeeded(0, 16000, 1), -1);
  EXPECT_EQ(refused.InitializeIfNeeded(16000, 16000, 0), -1);
  int16_t in[10] = {}, out[1];
  EXPECT_EQ(refused.Resample(in, 10, out, 1), -1);
  ASSERT_EQ(refused.InitializeIfNeeded(48000, 16000, 2), 0);
  EXPECT_EQ(refused.Resample(in, 9, out, 1), -1);  // not whole frames
  EXPECT_EQ(refused.Resample(in, 10, out, 1), -1);  // no room
}

TEST_F(AudioHelpersTest, LevelMeterPublishesEveryEleventhFrameThenDecays) {
  webrtc::voe::AudioLevel level;
  webrtc::AudioFrame frame;
  std::vector<int16_t> loud(160, 0);
  // One negative sample is the whole signal, so the meter must take absolute values to report
  // 20000.
  loud[7] = -20000;
  ASSERT_TRUE(frame.UpdateFrame(loud.data(), 160, 16000, 1));
  level.ComputeLevel(frame);
  // Null data makes a silent frame. With the loud one before the loop this makes ten frames, one
  // short of the eleven needed to publish a level.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(frame.UpdateFrame(nullptr, 160, 16000, 1));
    level.ComputeLevel(frame);
  }
  EXPECT_EQ(level.LevelFullRange(), 0);  // ten frames: not yet
  level.ComputeLevel(frame);
  EXPECT_EQ(level.LevelFullRange(), 20000);
  EXPECT_EQ(level.Level(), 8);
  // Eleven more silent frames complete the next round. They add no peak of their own, so what is
  // published is the decayed one: 20000 / 4 = 5000.
  for (int i = 0; i < 11; ++i) level.ComputeLevel(frame);
  EXPECT_EQ(level.LevelFullRange(), 5000);  // the kept peak fell to a quarter
  level.Clear();
  EXPECT_EQ(level.LevelFullRange(), 0);
  webrtc::AudioFrame too_big;
  // 2000 samples on two channels are 4000 values, more than a frame can hold, so the update is
  // refused even without data.
  EXPECT_FALSE(too_big.UpdateFrame(nullptr, 2000, 48000, 2));
}

TEST_F(AudioHelpersTest, RemixAndResampleTurnsStereo48kIntoMono16k) {
  webrtc::PushResampler<int16_t> resampler;
  std::vector<int16_t> stereo(480 * 2);
  // 480 samples at 48 kHz last 10 ms, which is five whole periods of 500 Hz. The same block can
  // therefore be fed again and again and still form an unbroken tone.
  const std::vector<int16_t> left = Tone(48000, 500, 8000, 480);
  for (size_t i = 0; i < 480; ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = 0;
  }
  webrtc::AudioFrame frame;
  std::vector<int16_t> mono;
  for (int block = 0; block < 50; ++block) {
    // The rate and channel count in the frame are the wanted output format, so they are set before
    // the call. The call fills in samples_per_channel_: 10 ms at 16 kHz is 160.
    frame.sample_rate_hz_ = 16000;
    frame.num_channels_ = 1;
    webrtc::voe::RemixAndResample(stereo.data(), 480, 2, 48000, &resampler, &frame);
    ASSERT_EQ(frame.samples_per_channel_, 160u);
    // Blocks 0 to 5 are dropped while the resampler settles; the other 44 give 7040 samples for
    // the level.
    if (block > 5) mono.insert(mono.end(), frame.data_, frame.data_ + 160);
  }
  // The average of the tone and silence: half its level.
  EXPECT_NEAR(webrtc::standin::RmsLevel(mono.data(), mono.size()), 4000 / std::sqrt(2.0), 150);

  frame.sample_rate_hz_ = 16000;
  frame.num_channels_ = 1;
  webrtc::voe::RemixAndResample(stereo.data(), 3000, 2, 48000, &resampler, &frame);  // larger than a frame
  EXPECT_EQ(frame.samples_per_channel_, 0u);
}

// A channel's received packets: what is RTP of its receive record is kept,
// everything else is dropped without harm.
TEST(VoiceChannelPackets, ReceivedPacketsAreCheckedByTable) {
  // The engine gets no audio device, as this test only hands in packets and reads return values.
  webrtc::VoiceEngineImpl voe{rtc::scoped_refptr<webrtc::AudioDeviceModule>()};
  const int channel = voe.CreateChannel();
  // 960 samples at 32000 Hz are 30 ms, mono, under payload type 104. The packets below are
  // measured against this record.
  const webrtc::CodecInst isac{104, "ISAC", 32000, 960, 1, -1};
  ASSERT_EQ(voe.SetRecPayloadType(channel, isac), 0);
  // Header: version bits and flags, payload type, then sources, extension, payload, padding.
  auto packet = [](uint8_t first, uint8_t type, size_t sources, size_t extension_words, size_t payload,
                   size_t padding) {
    // The fixed twelve bytes of an RTP header: sequence number 1, timestamp 0x3c0 = 960, source
    // 0x1234. The flags in the first byte are not derived from the other arguments, so a case can
    // make them disagree on purpose.
    std::vector<uint8_t> p = {first, type, 0, 1, 0, 0, 3, 0xc0, 0, 0, 0x12, 0x34};
    p.resize(p.size() + 4 * sources, 1);
    // The value -1 means no extension at all, whereas 0 would still write the four-byte extension
    // header with a length of zero words.
    if (extension_words != static_cast<size_t>(-1))
      for (uint8_t b : {uint8_t{0xbe}, uint8_t{0xde}, uint8_t{0}, static_cast<uint8_t>(extension_words)}) p.push_back(b);
    p.resize(p.size() + (extension_words == static_cast<size_t>(-1) ? 0 : 4 * extension_words), 2);
    p.resize(p.size() + payload, 0x40);
    // The last padding byte holds the padding length and counts itself, so a padding of 4 becomes
    // 0, 0, 0, 4.
    if (padding) {
      p.resize(p.size() + padding - 1, 0);
      p.push_back(static_cast<uint8_t>(padding));
    }
    return p;
  };
  const size_t none = static_cast<size_t>(-1);
  // Payload is 16-bit samples: 1920 bytes are 960 samples or 30 ms, and 2 * 1921 bytes are one
  // sample over 60 ms. In "sources beyond the end" the header announces 15 sources, 60 bytes,
  // while only 4 bytes follow.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
  } cases[] = {
      {"30 ms of the record", packet(0x80, 104, 0, none, 1920, 0), 0},
      {"sources, extension and padding", packet(0x80 | 0x20 | 0x10 | 2, 104 | 0x80, 2, 1, 640, 4), 0},
      {"marker bit set", packet(0x80, 0x80 | 104, 0, none, 64, 0), 0},
      {"another payload type", packet(0x80, 0, 0, none, 640, 0), -1},
      {"version 1", packet(0x40, 104, 0, none, 640, 0), -1},
      {"cut inside the header", std::vector<uint8_t>{0x80, 104, 0, 1, 0}, -1},
      {"sources beyond the end", packet(0x80 | 15, 104, 1, none, 0, 0), -1},
      {"extension beyond the end", {0x90, 104, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0xff, 0xff}, -1},
      {"padding only", packet(0xa0, 104, 0, none, 0, 200), 0},
      {"padding longer than the payload", {0xa0, 104, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x40, 9}, -1},
      {"padding length zero", {0xa0, 104, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x40, 0}, -1},
      {"odd payload", packet(0x80, 104, 0, none, 3, 0), -1},
      {"more than 60 ms", packet(0x80, 104, 0, none, 2 * 1921, 0), -1},
  };
  // The first packet is accepted later in the loop, so its refusal here can only come from the
  // channel not receiving yet. This check must stay before StartReceive().
  EXPECT_EQ(voe.ReceivedRTPPacket(channel, cases[0].bytes.data(), cases[0].bytes.size()), -1) << "not receiving yet";
  ASSERT_EQ(voe.StartReceive(channel), 0);
  for (const Case& c : cases)
    EXPECT_EQ(voe.ReceivedRTPPacket(channel, c.bytes.data(), c.bytes.size()), c.result) << c.what;
  // An unknown channel and an empty packet are answered with -1 too, not with a crash.
  EXPECT_EQ(voe.ReceivedRTPPacket(channel + 1000, cases[0].bytes.data(), cases[0].bytes.size()), -1);
  EXPECT_EQ(voe.ReceivedRTPPacket(channel, nullptr, 0), -1);
  // Records this build cannot carry are refused.
  for (webrtc::CodecInst bad : {webrtc::CodecInst{104, "ISAC", 44100, 441, 1, -1},
                                webrtc::CodecInst{104, "ISAC", 32000, 100, 1, -1},
                                webrtc::CodecInst{104, "ISAC", 32000, 3200, 1, -1},
                                webrtc::CodecInst{104, "ISAC", 32000, 960, 2, -1},
                                webrtc::CodecInst{200, "ISAC", 32000, 960, 1, -1}})
    EXPECT_EQ(voe.SetSendCodec(channel, bad), -1) << bad.plfreq << " " << bad.pacsize;
  EXPECT_EQ(voe.DeleteChannel(channel), 0);
}

}  // namespace
