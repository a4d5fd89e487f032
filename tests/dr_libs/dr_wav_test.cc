// WAV decoding: every sample format sox writes decodes to what sox itself
// makes of it; damaged files fail or end early; seeking lands on the frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clipsave/test_util.h"
#include "dr_wav.h"

namespace {

// Checks the WAV decoder against two kinds of input. Files written by sox are decoded with
// DecodeAll and compared with the 16-bit samples SoxS16 gets from sox for the same file, while
// headers put together by Riff, Chunk and Fmt are opened from memory with known outcomes. The
// remaining tests cover seeking, paths that must not open, and the wide-path and callback ways in.
// A decoder that opened is released with drwav_uninit before its variable is used again.
std::vector<int16_t> SoxS16(const std::string& path) {
  std::string raw;
  // With -D sox adds no dither, which would otherwise put random noise into the reference samples.
  EXPECT_EQ(cliptest::Run("sox -D '" + path + "' -b 16 -e signed-integer -t raw - 2>/dev/null", &raw), 0);
  std::vector<int16_t> out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

// Reads on from the current position in blocks of 100 frames and appends only the n frames
// received: 6615 frames come as 66 full blocks and one of 15.
std::vector<int16_t> DecodeAll(drwav* wav) {
  std::vector<int16_t> out;
  std::vector<int16_t> block(100 * wav->channels);
  drwav_uint64 n;
  while ((n = drwav_read_pcm_frames_s16(wav, 100, block.data())) > 0)
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * wav->channels));
  return out;
}

class DrWavTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = cliptest::MakeTempDir("dr_wav"); }
  void TearDown() override { cliptest::FinishDir(dir_); }
  std::string dir_;
};

TEST_F(DrWavTest, EverySampleFormatDecodesLikeSox) {
  // The tag is the one expected in translatedFormatTag. For the five-channel file the header's own
  // tag is the extensible one, so PCM has to come from the subformat.
  struct Case {
    const char* sox_args;
    int channels;
    drwav_uint16 tag;
  } cases[] = {
      {"-b 8 -e unsigned-integer", 1, DR_WAVE_FORMAT_PCM},
      {"-b 16 -e signed-integer", 2, DR_WAVE_FORMAT_PCM},
      {"-b 24 -e signed-integer", 2, DR_WAVE_FORMAT_PCM},
      {"-b 32 -e signed-integer", 1, DR_WAVE_FORMAT_PCM},
      {"-b 32 -e floating-point", 1, DR_WAVE_FORMAT_IEEE_FLOAT},
      {"-b 64 -e floating-point", 1, DR_WAVE_FORMAT_IEEE_FLOAT},
      {"-e a-law", 1, DR_WAVE_FORMAT_ALAW},
      {"-e u-law", 1, DR_WAVE_FORMAT_MULAW},
      {"-b 16 -e signed-integer", 5, DR_WAVE_FORMAT_PCM},  // sox writes an extensible header
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sox_args);
    const std::string path = dir_ + "/f" + std::to_string(i++) + ".wav";
    // The input is sox's null file, so synth makes the sound: a sweep whose volume of 0.7 stays
    // clear of clipping.
    ASSERT_EQ(cliptest::Run("sox -D -n -r 22050 -c " + std::to_string(c.channels) + " " + c.sox_args + " '" + path +
                            "' synth 0.3 sine 300-900 vol 0.7"),
              0);
    drwav wav;
    ASSERT_TRUE(drwav_init_file(&wav, path.c_str(), nullptr));
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.sampleRate, 22050u);
    EXPECT_EQ(wav.translatedFormatTag, c.tag);
    const std::vector<int16_t> ours = DecodeAll(&wav);
    const std::vector<int16_t> theirs = SoxS16(path);
    // Frames against samples: 0.3 seconds at 22050 Hz is 6615 frames, which makes 13230 samples in
    // stereo.
    EXPECT_EQ(wav.totalPCMFrameCount * c.channels, theirs.size());
    // ASSERT, because the loop below indexes both vectors up to the size of ours.
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    for (size_t s = 0; s < ours.size(); ++s) worst = std::max(worst, std::abs(ours[s] - theirs[s]));
    // One step of difference leaves room for another rounding when wider samples are cut to 16
    // bits.
    EXPECT_LE(worst, 1);
    drwav_uninit(&wav);
  }
}

TEST_F(DrWavTest, SeekLandsOnTheFrameAndRefusesBeyondTheEnd) {
  const std::string path = dir_ + "/s.wav";
  // In noise neighbouring frames differ, so landing one frame off shows up in the comparison.
  ASSERT_EQ(cliptest::Run("sox -D -n -r 16000 -c 2 -b 16 '" + path + "' synth 1 whitenoise"), 0);
  const std::vector<int16_t> all = SoxS16(path);
  drwav wav;
  ASSERT_TRUE(drwav_init_file(&wav, path.c_str(), nullptr));
  ASSERT_TRUE(drwav_seek_to_pcm_frame(&wav, 12345));
  int16_t got[20];
  ASSERT_EQ(drwav_read_pcm_frames_s16(&wav, 10, got), 10u);
  // In stereo frame 12345 starts at sample 24690, and got holds 10 frames of two samples.
  EXPECT_EQ(0, std::memcmp(got, &all[12345 * 2], sizeof(got)));
  EXPECT_TRUE(drwav_seek_to_pcm_frame(&wav, 16000));  // the end itself
  EXPECT_EQ(drwav_read_pcm_frames_s16(&wav, 10, got), 0u);
  // One second at 16000 Hz has frames 0 to 15999; position 16000 is the end and still valid, 16001
  // is not.
  EXPECT_FALSE(drwav_seek_to_pcm_frame(&wav, 16001));
  drwav_uninit(&wav);
}

// A header built by hand: RIFF, WAVE, then the given chunks.
std::vector<uint8_t> Riff(const std::vector<std::vector<uint8_t>>& chunks) {
  // The RIFF size stays 0 in every case, and the plain one must open all the same.
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Writes size as given, low byte first, without comparing it with the body, so that a case can
// claim more than it holds. Padding is not added either: an odd chunk brings its own, as LIST with
// size 1 and the body {'x', 0} does. The id needs at least four characters.
std::vector<uint8_t> Chunk(const char* id, uint32_t size, std::vector<uint8_t> body) {
  std::vector<uint8_t> out(id, id + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Block align and byte rate are derived from the other values: mono, 16 bits at 8000 Hz gives 2
// and 16000. The division drops the remainder, so 12 bits in mono gives an align of 1 and 4 bits
// gives 0.
std::vector<uint8_t> Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  const uint32_t bps = rate * align;
  return Chunk("fmt ", 16,
               {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(channels),
                static_cast<uint8_t>(channels >> 8), static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(bps),
                static_cast<uint8_t>(bps >> 8), static_cast<uint8_t>(bps >> 16), static_cast<uint8_t>(bps >> 24),
                static_cast<uint8_t>(align), static_cast<uint8_t>(align >> 8), static_cast<uint8_t>(bits),
                static_cast<uint8_t>(bits >> 8)});
}

TEST_F(DrWavTest, DamagedHeadersFailOrEndEarly) {
  const std::vector<uint8_t> four_samples = {1, 0, 2, 0, 3, 0, 4, 0};
  // The frames value is compared only where opens is true. In the case claiming 0xFFFFFFFF bytes,
  // the 8 that are there make 4 frames of 2 bytes.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool opens;
    drwav_uint64 frames;
  } cases[] = {
      {"plain", Riff({Fmt(1, 1, 8000, 16), Chunk("data", 8, four_samples)}), true, 4},
      {"data before fmt", Riff({Chunk("data", 8, four_samples), Fmt(1, 1, 8000, 16)}), false, 0},
      {"no channels", Riff({Fmt(1, 0, 8000, 16), Chunk("data", 8, four_samples)}), false, 0},
      {"rate 0", Riff({Fmt(1, 1, 0, 16), Chunk("data", 8, four_samples)}), false, 0},
      {"12-bit", Riff({Fmt(1, 1, 8000, 12), Chunk("data", 8, four_samples)}), false, 0},
      {"ADPCM", Riff({Fmt(2, 1, 8000, 4), Chunk("data", 8, four_samples)}), false, 0},
      {"short fmt", Riff({Chunk("fmt ", 8, {1, 0, 1, 0, 0x40, 0x1f, 0, 0}), Chunk("data", 8, four_samples)}), false, 0},
      {"data claims more than there is", Riff({Fmt(1, 1, 8000, 16), Chunk("data", 0xFFFFFFFF, four_samples)}), true,
       4},
      {"odd chunk padded", Riff({Fmt(1, 1, 8000, 16), Chunk("LIST", 1, {'x', 0}), Chunk("data", 8, four_samples)}),
       true, 4},
      {"chunk size beyond the file", Riff({Fmt(1, 1, 8000, 16), Chunk("LIST", 0x7FFFFFF0, {})}), false, 0},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
      {"header only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drwav wav;
    ASSERT_EQ(drwav_init_memory(&wav, c.bytes.data(), c.bytes.size(), nullptr) != 0, c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(wav.totalPCMFrameCount, c.frames);
    int16_t out[16];
    // Asks for 16 frames where only 4 exist, so the read has to stop at the end of the data. The
    // first sample being 1 shows that decoding began at the right byte, also after the padded
    // chunk.
    EXPECT_EQ(drwav_read_pcm_frames_s16(&wav, 16, out), c.frames);
    EXPECT_EQ(out[0], 1);
    drwav_uninit(&wav);
  }
}

TEST_F(DrWavTest, OnlyRegularFilesOpen) {
  const std::string fifo = dir_ + "/fifo.wav";
  // A plain open of a FIFO for reading waits until a writer comes, so a decoder that did so would
  // hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  drwav wav;
  EXPECT_FALSE(drwav_init_file(&wav, fifo.c_str(), nullptr));  // returns at once, no writer needed
  EXPECT_FALSE(drwav_init_file(&wav, dir_.c_str(), nullptr));
  EXPECT_FALSE(drwav_init_file(&wav, (dir_ + "/missing.wav").c_str(), nullptr));
  EXPECT_FALSE(drwav_init_file(&wav, "", nullptr));
  unlink(fifo.c_str());
}

TEST_F(DrWavTest, WidePathsAndCallbacksReachTheSameFile) {
  const std::string path = dir_ + "/\xC3\xA9t\xC3\xA9.wav";  // "été"
  ASSERT_EQ(cliptest::Run("sox -D -n -r 8000 -c 1 -b 16 '" + path + "' synth 0.1 sine 440"), 0);
  drwav wav;
  EXPECT_FALSE(drwav_init_file_w(&wav, nullptr, nullptr));
  // The folder is widened byte by byte, which is right only while its path is ASCII. The two
  // accented letters are real wide characters that the decoder must turn into the UTF-8 bytes of
  // the name above.
  const std::wstring wide = std::wstring(dir_.begin(), dir_.end()) + L"/\u00e9t\u00e9.wav";
  ASSERT_TRUE(drwav_init_file_w(&wav, wide.c_str(), nullptr));
  // 0.1 seconds at 8000 Hz.
  EXPECT_EQ(wav.totalPCMFrameCount, 800u);
  drwav_uninit(&wav);

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_TRUE(f);
  auto read = [](void* u, void* out, size_t n) { return fread(out, 1, n, static_cast<FILE*>(u)); };
  // fseek returns 0 on success, while the decoder expects true, hence the comparison.
  auto seek = [](void* u, int off, drwav_seek_origin o) -> drwav_bool32 {
    return fseek(static_cast<FILE*>(u), off, o == drwav_seek_origin_start ? SEEK_SET : SEEK_CUR) == 0;
  };
  ASSERT_TRUE(drwav_init(&wav, read, seek, f, nullptr));
  EXPECT_EQ(wav.totalPCMFrameCount, 800u);
  drwav_uninit(&wav);
  // The test opened the file and closes it itself, after the decoder reading through it is
  // released.
  fclose(f);
}

}  // namespace
