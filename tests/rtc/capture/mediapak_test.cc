// MediaPak's codecs: what they write is read by ffprobe, a decoded sine keeps
// its shape, and the H.264 encoder never writes past the caller's buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clipsave/Bitstream.h"
#include "clipsave/test_util.h"
#include "mediapak/CAACDecoder.h"
#include "mediapak/IAACEncoder.h"
#include "mediapak/X264Encode.h"

namespace {

// The cast cuts toward zero and does not clip, so `amplitude` must fit in 16 bits. At 1000 Hz and
// 16000 samples a second one cycle is 16 samples, so the first peak is at i = 4.
std::vector<int16_t> Sine(double hz, int rate, size_t n, double amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return out;
}

// Every ADTS frame the encoder gives for `pcm`, fed in 10 ms chunks, and where each starts.
std::vector<std::vector<uint8_t>> EncodeAac(const std::vector<int16_t>& pcm, int rate, int* frame_bytes,
                                            std::vector<int64_t>* starts = nullptr) {
  IAACEncoder* encoder = IAACEncoder::CreateEncoder();
  EXPECT_NE(encoder, nullptr);
  const AACEncoderConfig config{2, 2, 64000, 1, rate, 100, 1, 16};
  EXPECT_TRUE(encoder->Init(&config, frame_bytes));
  std::vector<std::vector<uint8_t>> frames;
  // Counted in samples: 16000 / 100 = 160, which is 320 bytes of 16-bit mono for Encode. A tail
  // shorter than one chunk is never fed.
  const size_t chunk = static_cast<size_t>(rate / 100);
  for (size_t at = 0; at + chunk <= pcm.size(); at += chunk) {
    if (!encoder->Encode(reinterpret_cast<const uint8_t*>(pcm.data() + at), static_cast<int>(chunk * 2)))
      continue;
    int len = 0;
    // One chunk may complete no frame or several, so frames are taken until none is left. The
    // start is read straight after its own frame, before the next GetFrame.
    for (const uint8_t* f = encoder->GetFrame(&len); f && len > 0; f = encoder->GetFrame(&len)) {
      // The bytes are copied, so the frames outlive the encoder deleted below.
      frames.emplace_back(f, f + len);
      if (starts) starts->push_back(encoder->LastFrameStart());
    }
  }
  IAACEncoder::DeleteEncoder(encoder);
  return frames;
}

TEST(MediaPak, AacFramesAreAdtsThatFfprobeReads) {
  int frame_bytes = 0;
  std::vector<int64_t> starts;
  const auto frames = EncodeAac(Sine(1000, 16000, 16000 * 2, 10000), 16000, &frame_bytes, &starts);
  // One frame's input: 1024 mono samples of 2 bytes.
  EXPECT_EQ(frame_bytes, 2048);
  // 32000 / 1024 is 31.25, so a floor of 28 leaves about three frames for the delay.
  ASSERT_GE(frames.size(), 28u);  // 2 s at 1024 samples per frame, less the encoder's delay
  // The first frame is the encoder's priming, before the first sample given; then one
  // frame per 1024 samples, so that a writer can stamp sound by its samples.
  ASSERT_EQ(starts.size(), frames.size());
  EXPECT_LT(starts[0], 0);
  EXPECT_GE(starts[0], -2048);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], starts[0] + 1024 * static_cast<int64_t>(i)) << i;
  const std::string dir = cliptest::MakeTempDir("mediapak_aac");
  const std::string path = dir + "/tone.aac";
  cliptest::Bytes all;
  for (const auto& f : frames) {
    // Seven bytes is an ADTS header without a checksum. The sync bits and the no-checksum flag
    // give FF F1, and the decoder test relies on that length when it strips the header.
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xF1);
    all.insert(all.end(), f.begin(), f.end());
  }
  cliptest::WriteFile(path, all);
  const auto streams = cliptest::ProbeStreams(path);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "aac");
  EXPECT_EQ(streams[0].at("sample_rate"), "16000");
  std::string out;
  ASSERT_EQ(cliptest::Run("timeout 60 ffprobe -v error -f aac -count_frames -show_entries "
                          "stream=nb_read_frames -of csv=p=0 '" +
                              path + "'",
                          &out),
            0);
  // ADTS frames carry their own length, so plain concatenation makes a playable file. An equal
  // count shows that no frame was lost or split.
  EXPECT_EQ(std::stoi(out), static_cast<int>(frames.size()));
  cliptest::FinishDir(dir);
}

TEST(MediaPak, DecodedSineKeepsItsShape) {
  int frame_bytes = 0;
  const auto input = Sine(1000, 16000, 16000 * 2, 10000);
  const auto frames = EncodeAac(input, 16000, &frame_bytes);
  uint8_t config[2];
  MakeAudioSpecificConfig(config, 16000, 1, 2);
  CAACDecoder* decoder = CAACDecoder::CreateDecoder();
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->StartDecode2(config, 2));
  // Asked before any frame is decoded, so channels and rate must come from the two config bytes
  // alone.
  AACDecoderInfo info{};
  decoder->GetInfo(&info);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.sampleRate, 16000u);
  std::vector<int16_t> decoded;
  for (const auto& f : frames) {
    // The decoder was set up from the config, so it gets the raw frame without its 7 header bytes.
    // A frame it returns false for adds no samples.
    if (!decoder->Decode(f.data() + 7, static_cast<int>(f.size()) - 7)) continue;
    int bytes = 0;
    const int16_t* pcm = decoder->GetPcm(&bytes);
    ASSERT_NE(pcm, nullptr);
    decoded.insert(decoded.end(), pcm, pcm + bytes / 2);
  }
  // Bad input fails cleanly.
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(decoder->Decode(junk, sizeof(junk)));
  CAACDecoder::DeleteDecoder(decoder);
  // Also keeps the lag search in range: its highest index is 8000 + 4095 + 1599 = 13694.
  ASSERT_GT(decoded.size(), 16000u);
  // The codec delays the sound: find the lag, then compare the middle second.
  size_t best_lag = 0;
  double best = -1;
  for (size_t lag = 0; lag < 4096; ++lag) {
    double dot = 0;
    // The sum is largest when the waves line up. A 1 kHz tone repeats every 16 samples, so lags 16
    // apart score almost alike; whichever wins is in phase, which is all the comparison needs.
    for (size_t i = 0; i < 1600; ++i) dot += static_cast<double>(decoded[8000 + lag + i]) * input[8000 + i];
    if (dot > best) {
      best = dot;
      best_lag = lag;
    }
  }
  double signal = 0, noise = 0;
  // Starting at 4000 keeps the codec's start-up out of the measure, and the second condition stops
  // at the end of the decoded sound.
  for (size_t i = 4000; i < 12000 && i + best_lag < decoded.size(); ++i) {
    const double want = input[i];
    const double got = decoded[i + best_lag];
    signal += want * want;
    noise += (got - want) * (got - want);
  }
  // The floor of 1.0 avoids a division by zero on a perfect match. Above 30 dB the error has less
  // than a thousandth of the tone's power.
  const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
  EXPECT_GT(snr, 30.0) << "lag " << best_lag;
}

TEST(MediaPak, AacEncoderRefusesWhatItCannotEncode) {
  // Each row changes one value of a set that EncodeAac uses with success: the fourth, the fifth,
  // then the last.
  const AACEncoderConfig bad[] = {{2, 2, 64000, 3, 16000, 100, 1, 16},
                                  {2, 2, 64000, 1, 12345, 100, 1, 16},
                                  {2, 2, 64000, 1, 16000, 100, 1, 8}};
  for (const auto& config : bad) {
    IAACEncoder* encoder = IAACEncoder::CreateEncoder();
    int bytes = 0;
    EXPECT_FALSE(encoder->Init(&config, &bytes));
    IAACEncoder::DeleteEncoder(encoder);
  }
  CAACDecoder* decoder = CAACDecoder::CreateDecoder();
  const uint8_t bad_config[2] = {0x17, 0xF8};  // rate index 14 does not exist
  EXPECT_FALSE(decoder->StartDecode2(bad_config, 2));
  CAACDecoder::DeleteDecoder(decoder);
}

// Planar 4:2:0 picture, zero-filled. Each chroma plane has a quarter of the luma size: 320x240
// gives 76800 and twice 19200 bytes. `w` and `h` must stay declared before the planes, whose sizes
// are computed from them.
struct Picture {
  int w, h;
  std::vector<uint8_t> y, u, v;
  Picture(int width, int height) : w(width), h(height), y(w * h), u(w * h / 4), v(w * h / 4) {}
};

TEST(MediaPak, H264EncoderWritesAnnexBThatFfprobeCounts) {
  X264Encode encoder;
  ASSERT_TRUE(encoder.SetSize(320, 240));
  encoder.bitrate = 500;
  ASSERT_TRUE(encoder.Init());
  EXPECT_TRUE(encoder.initialized);
  Picture pic(320, 240);
  std::vector<uint8_t> out(320 * 240);
  cliptest::Bytes stream;
  int keys = 0;
  for (int n = 0; n < 30; ++n) {
    // A ramp that moves 4 pixels per picture, so successive pictures differ.
    for (int i = 0; i < pic.w * pic.h; ++i) pic.y[i] = static_cast<uint8_t>((i % pic.w + n * 4) & 0xFF);
    int64_t t = n * 40;
    // Passed by pointer and added to `keys` after the call. Keys are asked for at pictures 0 and
    // 20, hence at least two in the end.
    int key = n == 0 || n == 20 ? 1 : 0;
    const int len = encoder.Encode(pic.y.data(), pic.u.data(), pic.v.data(), pic.w, pic.w / 2, pic.w / 2,
                                   out.data(), &t, &key);
    // Every call must return its picture at once; an encoder that held pictures back would fail at
    // n = 0.
    ASSERT_GT(len, 4) << n;
    // Two zero bytes open both the 3-byte and the 4-byte start code, so either form passes.
    EXPECT_EQ(out[0] | out[1], 0);  // a start code first
    keys += key;
    stream.insert(stream.end(), out.begin(), out.begin() + len);
  }
  EXPECT_GE(keys, 2);
  const std::string dir = cliptest::MakeTempDir("mediapak_h264");
  const std::string path = dir + "/frames.h264";
  cliptest::WriteFile(path, stream);
  std::string text;
  ASSERT_EQ(cliptest::Run("timeout 60 ffprobe -v error -f h264 -count_frames -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                              path + "'",
                          &text),
            0);
  // The fields are codec, width, height and frame count; only trailing newlines and spaces are
  // trimmed.
  EXPECT_EQ(text.substr(0, text.find_last_not_of("\n ") + 1), "h264,320,240,30");
  cliptest::FinishDir(dir);
}

TEST(MediaPak, H264EncoderNeverWritesPastTheCallersBuffer) {
  // Noise at a high rate does not compress: the frame is bigger than
  // width x height and must be dropped, not written past the buffer.
  X264Encode encoder;
  // The raw picture is 1024 + 256 + 256 = 1536 bytes, while the buffer holds 1024.
  ASSERT_TRUE(encoder.SetSize(32, 32));
  encoder.bitrate = 20000;
  ASSERT_TRUE(encoder.Init());
  Picture pic(32, 32);
  // A fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  for (auto* plane : {&pic.y, &pic.u, &pic.v})
    for (auto& b : *plane) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> out(32 * 32);  // exactly the promised size; ASan watches the end
  for (int n = 0; n < 5; ++n) {
    int64_t t = n * 40;
    // A key frame is asked for each time, since it cannot lean on an earlier picture to get
    // smaller.
    int key = 1;
    const int len =
        encoder.Encode(pic.y.data(), pic.u.data(), pic.v.data(), 32, 16, 16, out.data(), &t, &key);
    EXPECT_LE(len, 32 * 32);
  }
  // An odd width cannot be halved evenly for the chroma planes.
  EXPECT_FALSE(encoder.SetSize(33, 32));
  int64_t t = 0;
  int key = 0;
  EXPECT_EQ(encoder.Encode(nullptr, nullptr, nullptr, 0, 0, 0, out.data(), &t, &key), 0);  // nothing to drain
}

}  // namespace
