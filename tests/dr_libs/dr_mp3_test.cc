// MP3 decoding over libmpg123: channels and rates asked for, frame counts and
// seeking against ffprobe, the frame decoder fed in small pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "dr_mp3.h"

namespace {

// Decodes MP3 clips that ffmpeg makes for each test and holds the result against known lengths,
// levels and formats. Each test gets its own directory, where MakeMp3 writes the clip; ReadAll
// then drains an opened drmp3 from its current position, and Peak measures the level of one
// channel. The last test leaves the stream reader out and drives drmp3dec directly, keeping the
// undecoded bytes itself.
class DrMp3Test : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("dr_mp3"); }
  void TearDown() override { cliptest::FinishDir(dir_); }

  // A stereo MP3: 440 Hz left (ffmpeg's sine, peak 4096), silence right, made by ffmpeg's LAME.
  std::string MakeMp3(int rate, double seconds) {
    // The name holds only the rate, so a second call with the same rate in one test overwrites the
    // first clip.
    const std::string path = dir_ + "/t" + std::to_string(rate) + ".mp3";
    // EXPECT, because ASSERT returns without a value and does not compile in a function returning
    // a string; after a failed ffmpeg the test goes on with the path.
    EXPECT_EQ(cliptest::Run("ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=" +
                            std::to_string(rate) + ":duration=" + std::to_string(seconds) +
                            "' -af 'pan=stereo|c0=c0|c1=0*c0' -c:a libmp3lame -b:a 128k '" + path + "'"),
              0);
    return path;
  }

  // Reads until a call returns 0 frames, which leaves the decoder at its end: seek before reading
  // again. Counts are in frames while the vectors hold interleaved samples, hence the factor of
  // channels.
  std::vector<int16_t> ReadAll(drmp3* mp3) {
    std::vector<int16_t> out, block(1000 * mp3->channels);
    drmp3_uint64 n;
    while ((n = drmp3_read_pcm_frames_s16(mp3, 1000, block.data())) > 0)
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * mp3->channels));
    return out;
  }

  std::string dir_;
};

// With stride set to the channel count, from and to are frames and offset picks the channel: from
// 10, to 12, stride 2, offset 1 looks at samples 21 and 23. The range is cut at the end of s, and
// an empty range gives 0.
double Peak(const std::vector<int16_t>& s, size_t from, size_t to, size_t stride = 1, size_t offset = 0) {
  int peak = 0;
  for (size_t i = from * stride + offset; i < to * stride && i < s.size(); i += stride)
    peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak;
}

TEST_F(DrMp3Test, ChannelsAndRatesAsAskedWithTheStreamsLength) {
  const std::string path = MakeMp3(44100, 2.0);
  // A 0 asks for the stream's own value, so {0, 0} must give 2 channels at 44100.
  struct Case {
    drmp3_uint32 channels, rate;
    drmp3_uint32 want_channels, want_rate;
  } cases[] = {{0, 0, 2, 44100}, {1, 0, 1, 44100}, {1, 16000, 1, 16000}, {2, 48000, 2, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.rate));
    drmp3 mp3;
    drmp3_config config{c.channels, c.rate};
    ASSERT_TRUE(drmp3_init_file(&mp3, path.c_str(), &config));
    EXPECT_EQ(mp3.channels, c.want_channels);
    EXPECT_EQ(mp3.sampleRate, c.want_rate);
    // Counted before reading, so the full read below also shows that counting leaves the position
    // at the start.
    const drmp3_uint64 counted = drmp3_get_pcm_frame_count(&mp3);
    const std::vector<int16_t> pcm = ReadAll(&mp3);
    const size_t frames = pcm.size() / mp3.channels;
    // Encoder delay and padding are removed: two seconds, give or take a few frames.
    EXPECT_NEAR(static_cast<double>(frames), 2.0 * c.want_rate, c.want_rate * 0.002);
    EXPECT_NEAR(static_cast<double>(counted), static_cast<double>(frames), 2.0);
    // Measured from the middle, away from the clip's edges; 2000 frames hold at least 18 periods
    // of 440 Hz at each of these rates.
    const size_t mid = frames / 2;
    if (mp3.channels == 1) {
      // The average of a full left and a silent right: half the tone's level.
      EXPECT_NEAR(Peak(pcm, mid, mid + 2000), 4096 / 2, 200);
    } else {
      // Offset 0 is the left channel with the tone, offset 1 the silent right one, where a little
      // coding noise is allowed.
      EXPECT_NEAR(Peak(pcm, mid, mid + 2000, 2, 0), 4096, 300);
      EXPECT_LT(Peak(pcm, mid, mid + 2000, 2, 1), 100);
    }
    drmp3_uninit(&mp3);
  }
}

TEST_F(DrMp3Test, SeekGivesTheSameSamplesAsReadingThere) {
  const std::string path = MakeMp3(32000, 1.0);
  drmp3 mp3;
  drmp3_config config{1, 0};
  ASSERT_TRUE(drmp3_init_file(&mp3, path.c_str(), &config));
  const std::vector<int16_t> all = ReadAll(&mp3);
  // ReadAll left the decoder at the end, so this seek goes backwards. In mono a frame is one
  // sample, which lets 20000 index the vector directly.
  ASSERT_TRUE(drmp3_seek_to_pcm_frame(&mp3, 20000));
  EXPECT_EQ(mp3.currentPCMFrame, 20000u);
  int16_t got[64];
  ASSERT_EQ(drmp3_read_pcm_frames_s16(&mp3, 64, got), 64u);
  EXPECT_EQ(0, std::memcmp(got, &all[20000], sizeof(got)));
  ASSERT_TRUE(drmp3_seek_to_pcm_frame(&mp3, 100000000));  // past the end: lands at the end
  EXPECT_EQ(mp3.currentPCMFrame, all.size());
  EXPECT_EQ(drmp3_read_pcm_frames_s16(&mp3, 64, got), 0u);
  drmp3_uninit(&mp3);
}

TEST_F(DrMp3Test, DamagedOrForeignInputFailsOrEndsWithWhatWasDecoded) {
  const std::string path = MakeMp3(44100, 1.0);
  cliptest::Bytes bytes = cliptest::ReadFile(path);
  drmp3 mp3;
  // An MP3 frame header begins with a byte of 0xFF, so a run of 0x5A holds none.
  const cliptest::Bytes junk(5000, 0x5A);
  EXPECT_FALSE(drmp3_init_memory(&mp3, junk.data(), junk.size(), nullptr));
  EXPECT_FALSE(drmp3_init_file(&mp3, dir_.c_str(), nullptr));
  EXPECT_FALSE(drmp3_init_file(&mp3, (dir_ + "/none.mp3").c_str(), nullptr));
  // Cut in half, then garbage: the first half still decodes.
  cliptest::Bytes half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  half.insert(half.end(), junk.begin(), junk.end());
  ASSERT_TRUE(drmp3_init_memory(&mp3, half.data(), half.size(), nullptr));
  const size_t frames = ReadAll(&mp3).size() / mp3.channels;
  // At a constant bit rate half the bytes are about half the second, 22050 frames; the bounds are
  // 17640 and 26460.
  EXPECT_GT(frames, 44100u * 4 / 10);
  EXPECT_LT(frames, 44100u * 6 / 10);
  drmp3_uninit(&mp3);
}

TEST_F(DrMp3Test, FrameDecoderWaitsForWholeFramesWhenFedInPieces) {
  const std::string path = MakeMp3(22050, 0.5);
  const cliptest::Bytes bytes = cliptest::ReadFile(path);
  drmp3dec dec;
  drmp3dec_init(&dec);
  std::vector<uint8_t> pending;
  std::vector<int16_t> pcm(DRMP3_MAX_SAMPLES_PER_FRAME);
  int waits = 0, frames = 0;
  size_t samples = 0;
  for (size_t at = 0; at < bytes.size(); at += 100) {
    pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 100)));
    for (;;) {
      drmp3dec_frame_info info;
      const int n = drmp3dec_decode_frame(&dec, pending.data(), static_cast<int>(pending.size()), pcm.data(), &info);
      // No samples and no bytes used means the frame is still incomplete: pending stays as it is
      // and the next 100 bytes are added to it.
      if (n == 0) {
        ++waits;
        EXPECT_EQ(info.frame_bytes, 0);
        break;
      }
      EXPECT_EQ(info.hz, 22050);
      EXPECT_EQ(info.channels, 2);
      EXPECT_EQ(info.layer, 3);
      ++frames;
      samples += static_cast<size_t>(n);
      // Exactly the bytes used are dropped, so the next frame starts at the front of pending.
      pending.erase(pending.begin(), pending.begin() + info.frame_bytes);
    }
  }
  EXPECT_GT(waits, 0);
  // MPEG-2 layer III: 576 samples a frame, encoder delay and padding included.
  EXPECT_EQ(samples, static_cast<size_t>(frames) * 576);
  // Half a second at 22050 Hz is 11025 samples per channel. A frame at 128 kbit/s takes about 418
  // bytes, so what remains below must be less than one.
  EXPECT_GE(samples, 11025u);
  EXPECT_LT(pending.size(), 400u);
}

}  // namespace
