// The MP3 call codec with the real LAME: packetising by frames, the tables,
// and a tone through encoder and decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "support/log_tap.h"
#include "webrtc/media/devices/standin_devices.h"
#include "webrtc/modules/audio_coding/codecs/mp3/audio_decoder_mp3.h"
#include "webrtc/modules/audio_coding/codecs/mp3/audio_encoder_mp3.h"
#include "webrtc/modules/audio_coding/codecs/mp3/mp3_codec_tables.h"

namespace {

// from is the position of the first sample within the endless tone. Blocks made with from = 0,
// 320, 640 join without a jump in phase.
std::vector<int16_t> Tone(int hz, size_t samples, size_t from = 0) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i)
    out[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * hz * double(from + i) / 32000));
  return out;
}

TEST(Mp3Codec, RowAndTables) {
  const webrtc::CodecInst& row = webrtc::acm2::Mp3SendCodec();
  EXPECT_EQ(row.pltype, 123);
  EXPECT_STREQ(row.plname, "mp3");
  EXPECT_EQ(row.plfreq, 32000);
  EXPECT_EQ(row.pacsize, 1152);
  EXPECT_EQ(row.channels, 1u);
  EXPECT_EQ(row.rate, 24000);
  EXPECT_EQ(static_cast<int>(webrtc::acm2::kMp3SendCodecDecoder), 27);
  // Both decoder ids run at 32000 Hz and differ in channels: 27 is mono, 28 is stereo.
  for (int id : {27, 28}) {
    EXPECT_TRUE(webrtc::CodecSupported(id));
    EXPECT_EQ(webrtc::CodecSampleRateHz(id), 32000);
  }
  EXPECT_FALSE(webrtc::CodecSupported(29));
  EXPECT_EQ(webrtc::CreateAudioDecoder(27)->Channels(), 1u);
  EXPECT_EQ(webrtc::CreateAudioDecoder(28)->Channels(), 2u);
  EXPECT_FALSE(webrtc::CreateAudioDecoder(29));

  // The table row is const, so a copy is renamed. Upper case must still find the encoder.
  webrtc::CodecInst upper = row;
  std::strncpy(upper.plname, "MP3", sizeof(upper.plname));
  EXPECT_TRUE(webrtc::acm2::CreateEncoder(upper));
  // The tap has to exist before the failing call to catch its message.
  tovel_test::LogTap log;
  webrtc::CodecInst other = row;
  std::strncpy(other.plname, "speex", sizeof(other.plname));
  EXPECT_FALSE(webrtc::acm2::CreateEncoder(other));
  EXPECT_TRUE(log.Has("Could not create encoder of type speex"));
}

TEST(Mp3Codec, FramesAreGatheredFromTenMillisecondBlocks) {
  webrtc::AudioEncoderMp3 enc(webrtc::acm2::Mp3SendCodec());
  EXPECT_EQ(enc.MaxEncodedBytes(), 1152u);
  // A frame of 1152 samples needs 1152 / 320 = 3.6 blocks, rounded up to 4.
  EXPECT_EQ(enc.Max10MsFramesInAPacket(), 4u);
  EXPECT_EQ(enc.SampleRateHz(), 32000);
  EXPECT_EQ(enc.RtpTimestampRateHz(), 32000);
  EXPECT_EQ(enc.GetTargetBitrate(), 24000);
  EXPECT_FALSE(enc.SetFec(true));
  EXPECT_TRUE(enc.SetDtx(false));
  std::vector<uint8_t> out(enc.MaxEncodedBytes());
  const std::vector<int16_t> tone = Tone(440, 320 * 4);
  // Three blocks are 960 samples, still short of the 1152 of a frame, so they are queued and give
  // no bytes.
  for (int i = 0; i < 3; ++i) {
    auto info = enc.Encode(1000 + 320 * i, &tone[320 * i], 320, out.size(), out.data());
    EXPECT_EQ(info.encoded_bytes, 0u);
  }
  EXPECT_EQ(enc.pending_samples(), 960u);
  // Reset() keeps the queued samples; the next block still completes the frame.
  enc.Reset();
  EXPECT_EQ(enc.pending_samples(), 960u);
  // The fourth block brings the queue to 1280 samples; one frame takes 1152 and 128 remain. The
  // timestamp reported is that of the block just handed in, 1960, not the 1000 of the first.
  auto info = enc.Encode(1960, &tone[960], 320, out.size(), out.data());
  EXPECT_EQ(info.encoded_timestamp, 1960u);
  EXPECT_EQ(info.payload_type, 123);
  EXPECT_EQ(enc.pending_samples(), 128u);
  // With 128 samples left, three blocks reach only 1088, so the next packet again needs four.
  EXPECT_EQ(enc.Num10MsFramesInNextPacket(), 4u);
  // A block of the wrong length is not taken.
  EXPECT_EQ(enc.Encode(0, tone.data(), 100, out.size(), out.data()).encoded_bytes, 0u);
  EXPECT_EQ(enc.pending_samples(), 128u);
}

TEST(Mp3Codec, ToneSurvivesEncodeAndDecode) {
  webrtc::AudioEncoderMp3 enc(webrtc::acm2::Mp3SendCodec());
  auto dec = webrtc::CreateAudioDecoder(27);
  std::vector<uint8_t> packet(enc.MaxEncodedBytes());
  std::vector<int16_t> decoded, frame(1152);
  int zero_results = 0, packets = 0;
  for (size_t block = 0; block < 200; ++block) {  // 2 s
    const std::vector<int16_t> in = Tone(440, 320, block * 320);
    auto info = enc.Encode(static_cast<uint32_t>(block * 320), in.data(), 320, packet.size(), packet.data());
    // No bytes means that the block gave no packet yet, so there is nothing to decode.
    if (info.encoded_bytes == 0) continue;
    ++packets;
    webrtc::AudioDecoder::SpeechType type;
    // The room for output is given in bytes, hence twice the number of 16-bit samples; the result
    // counts samples.
    const int n = dec->Decode(packet.data(), info.encoded_bytes, 32000, frame.size() * 2, frame.data(), &type);
    ASSERT_GE(n, 0) << "packet " << packets;  // "more data" at the start is no error
    if (n == 0) ++zero_results;
    decoded.insert(decoded.end(), frame.begin(), frame.begin() + n);
  }
  // 200 blocks are 64000 samples, enough for 55 whole frames. The bound of 50 allows for a few
  // that yield no packet.
  EXPECT_GT(packets, 50);
  EXPECT_LT(zero_results, 5);
  ASSERT_GT(decoded.size(), 32000u);
  // The first 8000 samples, a quarter of a second, are left out so that codec delay and the silent
  // start do not spoil pitch and level.
  const size_t skip = 8000;
  const double hz =
      webrtc::standin::ZeroCrossingFrequency(decoded.data() + skip, decoded.size() - skip, 32000);
  EXPECT_NEAR(hz, 440, 440 * 0.02);
  // A sine of amplitude 10000 has an RMS level of about 7071; 15 percent either way allows for the
  // loss in coding.
  EXPECT_NEAR(webrtc::standin::RmsLevel(decoded.data() + skip, decoded.size() - skip), 10000 / std::sqrt(2.0),
              10000 / std::sqrt(2.0) * 0.15);
}

TEST(Mp3Codec, PacketsWithoutAFrameGiveNoSamplesAndNoError) {
  std::vector<int16_t> out(1152);
  webrtc::AudioDecoder::SpeechType type;
  for (uint8_t fill : {0x33, 0x5A, 0x00}) {
    // A new decoder for each fill byte keeps leftovers of one pattern from affecting the next. The
    // three calls check that repeated junk does not turn into an error either.
    auto dec = webrtc::CreateAudioDecoder(27);
    std::vector<uint8_t> junk(300, fill);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(dec->Decode(junk.data(), junk.size(), 32000, out.size() * 2, out.data(), &type), 0) << int(fill);
  }
  auto dec = webrtc::CreateAudioDecoder(27);
  const std::vector<uint8_t> bytes(300, 0xFF);
  // Ten bytes hold five samples, far less than a frame of 1152, so the call is refused with -1
  // where junk with enough room gives 0.
  EXPECT_EQ(dec->Decode(bytes.data(), bytes.size(), 32000, 10, out.data(), &type), -1);  // no room
  EXPECT_EQ(dec->PacketDuration(bytes.data(), bytes.size()), -2);
}

}  // namespace
