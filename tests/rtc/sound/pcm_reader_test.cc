// The PCM sources over files that ffmpeg made, checked against ffmpeg's and
// sox's own reading of the same files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sound_test_util.h"
#include "support/log_tap.h"
#include "tovel_rtc/sound/pcm_reader.h"

using namespace tovel_rtc;

namespace {

// Sources are opened with a CodecInst, then drained with read, which returns how many mono samples
// it delivered and 0 when it has none. The file sources fill in the codec themselves and are
// compared with an independent decode of the same file. The memory source works the other way
// round: the caller states rate and channels, write pushes bytes in and read takes samples out.
// Refused opens, reopening and seeks outside the file are covered because a source has to stay
// usable after them.
class PcmReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("pcm-reader"); }
  void TearDown() override { cliptest::FinishDir(dir_); }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Everything the reader delivers, in blocks of `block`.
  static std::vector<int16_t> ReadAll(IPcmReader& reader, int block) {
    std::vector<int16_t> all, buf(static_cast<size_t>(block));
    // Only the first n samples are taken, so a short last block brings in no leftovers from the
    // block before it. Zero or a negative count ends the loop.
    for (int n; (n = reader.read(buf.data(), block)) > 0;) all.insert(all.end(), buf.begin(), buf.begin() + n);
    return all;
  }

  std::string dir_;
};

TEST_F(PcmReaderTest, StereoWavDeliversItsLeftChannelAtItsOwnRate) {
  const std::string wav = Path("stereo.wav");
  ASSERT_TRUE(sound_test::MakeTone(wav, 440, 1.0, 44100, 2, 1000));
  // The filter keeps channel 0 alone, so the 1000 Hz tone of the other channel is absent from the
  // expected samples.
  const auto left = sound_test::FfmpegSamples(wav, "-af 'pan=mono|c0=c0'");
  ASSERT_EQ(left.size(), 44100u);

  DrWavReader reader;
  webrtc::CodecInst codec{};
  ASSERT_TRUE(reader.open(wav.c_str(), codec));
  EXPECT_EQ(codec.plfreq, 44100);
  EXPECT_EQ(codec.channels, 1u);
  EXPECT_EQ(reader.length(), 44100);
  EXPECT_EQ(ReadAll(reader, 441), left);  // dropped, not mixed: the right tone is gone
}

TEST_F(PcmReaderTest, StereoMp3IsTheAverageOfBothChannels) {
  const std::string mp3 = Path("stereo.mp3");
  ASSERT_TRUE(sound_test::MakeTone(mp3, 440, 2.0, 44100, 2, 1000));
  const auto mixed = sound_test::FfmpegSamples(mp3, "-ac 1");
  ASSERT_GT(mixed.size(), 80000u);

  DrMp3Reader reader;
  webrtc::CodecInst codec{};
  ASSERT_TRUE(reader.open(mp3.c_str(), codec));
  EXPECT_EQ(codec.plfreq, 44100);
  EXPECT_EQ(codec.channels, 1u);
  const auto ours = ReadAll(reader, 441);
  // Two decoders differ in the last bits and in the encoder delay they skip.
  EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(mixed.size()), 2 * 1152);
  // The two decodes may be shifted against each other, so equality sample by sample would fail;
  // the error is taken after lining them up.
  EXPECT_LT(sound_test::AlignedError(ours, mixed, 20000, 44100, 1200), 0.02);
}

TEST_F(PcmReaderTest, SeeksGoWhereTheyShould) {
  const std::string wav = Path("four.wav");
  ASSERT_TRUE(sound_test::MakeTone(wav, 440, 4.0, 16000, 1));
  const auto file = sound_test::FfmpegSamples(wav, "");
  ASSERT_EQ(file.size(), 64000u);

  DrWavReader reader;
  webrtc::CodecInst codec{};
  ASSERT_TRUE(reader.open(wav.c_str(), codec));
  // At 16000 Hz, 2.5 s is frame 40000, which is where the next block has to start in the
  // reference.
  EXPECT_FLOAT_EQ(reader.seek(2.5f), 2.5f);
  std::vector<int16_t> block(160);
  ASSERT_EQ(reader.read(block.data(), 160), 160);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), file.begin() + 40000));
  // Past the end the WAV source still answers with the time asked for.
  EXPECT_FLOAT_EQ(reader.seek(9.0f), 9.0f);
  // Times a script may send that are no frame at all.
  EXPECT_FLOAT_EQ(reader.seek(-3.0f), -3.0f);
  // The returned time was the one asked for, yet reading goes on from frame 0, so a negative time
  // is clamped only inside the source. The seek to 9 s before it must not leave the source stuck
  // at the end either.
  ASSERT_EQ(reader.read(block.data(), 160), 160);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), file.begin()));

  const std::string mp3 = Path("four.mp3");
  ASSERT_TRUE(sound_test::MakeTone(mp3, 440, 4.0, 44100, 1));
  DrMp3Reader mp3_reader;
  ASSERT_TRUE(mp3_reader.open(mp3.c_str(), codec));
  const float reached = mp3_reader.seek(1.5f);
  // An MP3 seek may land on a frame rather than the exact sample: 1152 samples at 44100 Hz are
  // about 26 ms, which fits in the 30 ms allowed.
  EXPECT_NEAR(reached, 1.5f, 0.03f);
  EXPECT_NEAR(mp3_reader.length(), 4 * 44100, 2 * 1152);
}

TEST_F(PcmReaderTest, FilesThatAreNoSoundDoNotOpen) {
  const std::string good = Path("good.wav");
  ASSERT_TRUE(sound_test::MakeTone(good, 440, 1.0, 16000, 1));
  cliptest::Bytes bytes = cliptest::ReadFile(good);
  cliptest::WriteFile(Path("header-only.wav"), cliptest::Bytes(bytes.begin(), bytes.begin() + 20));
  cliptest::WriteFile(Path("text.wav"), cliptest::Bytes(4000, 'x'));
  cliptest::WriteFile(Path("text.mp3"), cliptest::Bytes(4000, 'x'));
  cliptest::WriteFile(Path("empty.mp3"), {});
  ASSERT_EQ(cliptest::Run("mkdir '" + Path("folder.wav") + "' '" + Path("folder.mp3") + "'"), 0);

  struct Case {
    const char* name;
    bool wav;
  } cases[] = {{"missing.wav", true}, {"header-only.wav", true}, {"text.wav", true}, {"folder.wav", true},
               {"missing.mp3", false}, {"text.mp3", false}, {"empty.mp3", false}, {"folder.mp3", false}};
  for (const auto& c : cases) {
    webrtc::CodecInst codec{};
    // A value no file here has, so a write to the codec by a failed open shows up below.
    codec.plfreq = 12345;
    std::unique_ptr<IPcmReader> reader;
    if (c.wav)
      reader = std::make_unique<DrWavReader>();
    else
      reader = std::make_unique<DrMp3Reader>();
    EXPECT_FALSE(reader->open(Path(c.name).c_str(), codec)) << c.name;
    EXPECT_EQ(codec.plfreq, 12345) << c.name;  // untouched
    int16_t block[160];
    EXPECT_EQ(reader->read(block, 160), 0) << c.name;
  }

  DrWavReader reader;
  webrtc::CodecInst codec{};
  EXPECT_FALSE(reader.openData(codec, std::make_shared<std::vector<uint8_t>>()));
  EXPECT_FALSE(reader.openData(codec, nullptr));
  EXPECT_FALSE(reader.openData(codec, std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.begin() + 30)));
  // The same reader has just refused an empty buffer, a null one and a cut header, so refusals
  // must leave it ready for a good open.
  ASSERT_TRUE(reader.openData(codec, std::make_shared<std::vector<uint8_t>>(bytes)));
  EXPECT_EQ(codec.plfreq, 16000);
  EXPECT_EQ(reader.length(), 16000);
}

TEST_F(PcmReaderTest, ReopeningWarnsAndStartsAgain) {
  const std::string wav = Path("a.wav");
  ASSERT_TRUE(sound_test::MakeTone(wav, 440, 0.5, 16000, 1));
  tovel_test::LogTap log;
  DrWavReader reader;
  webrtc::CodecInst codec{};
  ASSERT_TRUE(reader.open(wav.c_str(), codec));
  int16_t block[160];
  // One block is consumed first: without a restart only 7840 of the 8000 samples would be left
  // after the second open.
  reader.read(block, 160);
  ASSERT_TRUE(reader.open(wav.c_str(), codec));
  EXPECT_TRUE(log.Has("already opened, close it first " + wav));
  EXPECT_EQ(ReadAll(reader, 160).size(), 8000u);
  EXPECT_TRUE(reader.close());
  EXPECT_FALSE(reader.close());
}

TEST(MemoryReaderTest, PushedPcmKeepsTheFirstChannel) {
  struct Case {
    int channels;
    // write counts samples per channel: 4410 bytes are 2205 samples, which is 2205 for mono and
    // 1102 for stereo, where the odd last sample has no partner and is dropped.
    size_t appended;
  } cases[] = {{1, 2205}, {2, 1102}};
  for (const auto& c : cases) {
    MemoryReader reader;
    webrtc::CodecInst codec{};
    codec.plfreq = 22050;
    codec.channels = static_cast<size_t>(c.channels);
    ASSERT_TRUE(reader.open("", codec));
    EXPECT_EQ(codec.channels, 1u);
    std::vector<int16_t> pcm(2205);
    // Odd positions hold -7 and even ones their own index, so a right-channel sample in the stereo
    // output would be noticed at once.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i % 2 ? -7 : i);
    EXPECT_EQ(reader.write(pcm.data(), 4410, false), static_cast<int>(c.appended)) << c.channels;
    std::vector<int16_t> out(c.appended);
    ASSERT_EQ(reader.read(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t at = i * static_cast<size_t>(c.channels);
      ASSERT_EQ(out[i], pcm[at]) << c.channels << " at " << i;
    }
  }
}

TEST(MemoryReaderTest, ShortRingGivesSilenceAndAsksForMore) {
  MemoryReader reader;
  webrtc::CodecInst codec{};
  codec.plfreq = 16000;
  codec.channels = 1;
  ASSERT_TRUE(reader.open(nullptr, codec));
  EXPECT_EQ(reader.length(), -1);
  EXPECT_FLOAT_EQ(reader.seek(3.0f), 3.0f);

  std::vector<int16_t> block(160, 99);
  // With no callback set and nothing pushed, read still reports a full block and fills it with
  // zeros, so an empty ring doesn't look like the end of the sound.
  EXPECT_EQ(reader.read(block.data(), 160), 160);
  EXPECT_EQ(block, std::vector<int16_t>(160, 0));

  // The callback pushes at once, from inside the read.
  struct Feed {
    MemoryReader* reader;
    int asked = 0;
  } feed{&reader};
  reader.SetNeedDataCallback(
      [](int missing, void* user) {
        auto* f = static_cast<Feed*>(user);
        f->asked = missing;
        // One sample more than asked for: 101 for the 100 missing, so the ring also has to cope
        // with a surplus.
        std::vector<int16_t> more(static_cast<size_t>(missing) + 1, 5);
        // This write runs while read is still on the stack, so read can't hold a plain lock that
        // write needs across the callback.
        f->reader->write(more.data(), static_cast<int>(more.size() * 2), false);
      },
      &feed);
  std::vector<int16_t> some(60, 3);
  reader.write(some.data(), 120, false);
  ASSERT_EQ(reader.read(block.data(), 160), 160);
  // 60 samples were there and 160 wanted, so 100 are asked for; the block then joins old samples 0
  // to 59 with new ones from 60 on.
  EXPECT_EQ(feed.asked, 100);
  EXPECT_EQ(block[59], 3);
  EXPECT_EQ(block[60], 5);
  EXPECT_EQ(block[159], 5);
}

TEST(MemoryReaderTest, Mp3PushedInSmallPiecesDecodesWhatIsWhole) {
  const std::string dir = cliptest::MakeTempDir("memory-mp3");
  const std::string mp3 = dir + "/tone.mp3";
  ASSERT_TRUE(sound_test::MakeTone(mp3, 440, 1.0, 16000, 1));
  const cliptest::Bytes bytes = cliptest::ReadFile(mp3);
  ASSERT_GT(bytes.size(), 1000u);

  tovel_test::LogTap log;
  MemoryReader reader;
  webrtc::CodecInst codec{};
  codec.plfreq = 16000;
  codec.channels = 1;
  ASSERT_TRUE(reader.open("", codec));
  // These bytes hold no complete frame, so nothing is decoded, the failure is logged and all 100
  // bytes wait for the rest.
  EXPECT_EQ(reader.write(bytes.data(), 100, true), 0);
  EXPECT_TRUE(log.Has("drmp3dec_decode_frame error"));
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(reader.pending_mp3(), 100u);
  for (size_t at = 100; at < bytes.size(); at += 100)
    reader.write(bytes.data() + at, static_cast<int>(std::min<size_t>(100, bytes.size() - at)), true);
  EXPECT_TRUE(log.Has("remain"));
  // All but the last frame (it waits for the next frame's start) is decoded.
  EXPECT_GT(reader.held(), 16000u - 2 * 1152);
  EXPECT_LT(reader.pending_mp3(), 600u);
  cliptest::FinishDir(dir);
}

TEST(MemoryReaderTest, BytesThatAreNoMp3AreHeldOnlyUpToALimit) {
  tovel_test::LogTap log;
  MemoryReader reader;
  webrtc::CodecInst codec{};
  codec.plfreq = 16000;
  codec.channels = 1;
  ASSERT_TRUE(reader.open("", codec));
  const std::vector<uint8_t> noise(10000, 'x');  // no frame sync anywhere
  // Twenty pushes make 200000 bytes without one frame, so the buffer has to throw bytes away to
  // keep its bound.
  for (int i = 0; i < 20; ++i) reader.write(noise.data(), static_cast<int>(noise.size()), true);
  EXPECT_LE(reader.pending_mp3(), MemoryReader::kMaxPendingMp3);
  EXPECT_TRUE(log.Has("undecodable MP3 bytes"));
  EXPECT_EQ(reader.write(nullptr, 100, false), 0);
  EXPECT_EQ(reader.write(noise.data(), -5, false), 0);
  EXPECT_EQ(reader.write(noise.data(), 1, false), 0);  // less than one sample

  // Pushed data needs a rate and at least one channel.
  MemoryReader bad;
  for (auto [rate, channels] : {std::pair{0, 1}, std::pair{-8000, 1}, std::pair{16000, 0}}) {
    webrtc::CodecInst c{};
    c.plfreq = rate;
    c.channels = static_cast<size_t>(channels);
    EXPECT_FALSE(bad.open("", c)) << rate << "x" << channels;
  }
}

}  // namespace
