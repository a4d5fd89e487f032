// Sound tags reach the sound handler: event sounds as 16-bit samples (MP3 as
// stored), start and stop, stream blocks with their frames, Sound objects.
#include <gtest/gtest.h>

#include <cstring>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

class SwfSound : public ::testing::Test {
 protected:
  void SetUp() override { gameswf::set_sound_handler(&sh); }
  // The handler is a member of the fixture and dies with it, so it has to be detached here first.
  void TearDown() override { gameswf::set_sound_handler(nullptr); }
  recording_sound_handler sh;
  player_log log;
};

// Reads the recorded bytes as 16-bit samples in the host's byte order. An odd last byte is
// ignored.
std::vector<int16_t> samples(const sound_record& r) {
  std::vector<int16_t> s(r.data.size() / 2);
  std::memcpy(s.data(), r.data.data(), s.size() * 2);
  return s;
}

TEST_F(SwfSound, EventSoundFormats) {
  // 8-bit samples are unsigned around 128, so each becomes (value - 128) * 256: 128 gives 0, 255
  // gives 32512, 0 gives -32768 and 192 gives 16384.
  bytes pcm8 = {128, 255, 0, 192};
  bytes pcm16 = {0x00, 0x10, 0xFF, 0xFF, 0x34};  // odd length: the last byte is left out
  bytes mp3 = {0x00, 0x00, 0xFF, 0xFB, 0x90, 0x44};  // seek field, then frame bytes
  // ADPCM, 2-bit codes, mono: initial sample 1000, index 0, then codes 01 01 01.
  bit_writer adpcm;
  // A size field of 0 means 2-bit codes. Code 01 adds the step plus half of it, rounded down, and
  // raises the step index by 2. The steps 7, 9 and 11 thus add 10, 13 and 16: 1000, 1010, 1023,
  // 1039.
  adpcm.ub(0, 2);
  adpcm.sb(1000, 16);
  adpcm.ub(0, 6);
  for (int i = 0; i < 3; i++) adpcm.ub(1, 2);
  struct row {
    const char* name;
    int format;
    bool bits16;
    bytes data;
    int want_format;
    // When this is empty the row is compared by its stored bytes instead, as for MP3, which is
    // passed on undecoded without its 2-byte seek field.
    std::vector<int16_t> want;
    bytes want_bytes;
  } rows[] = {
      {"8-bit raw widened", 0, false, pcm8, 7, {0, 127 << 8, -128 << 8, 64 << 8}, {}},
      {"16-bit little-endian", 3, true, pcm16, 7, {0x1000, -1}, {}},
      {"mp3 as stored", 2, true, mp3, 2, {}, {0xFF, 0xFB, 0x90, 0x44}},
      {"adpcm decoded", 1, true, adpcm.data(), 7, {1000, 1010, 1023, 1039}, {}},
  };
  int id = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sh.sounds.clear();
    auto root = load_movie(movie({define_sound(id, r.format, 1, r.bits16, false, 4, r.data), show_frame(), end_tag()}));
    ASSERT_TRUE(root);
    ASSERT_EQ(sh.sounds.size(), 1u);
    const sound_record& s = sh.sounds.begin()->second;
    EXPECT_EQ(s.format, r.want_format);
    // Rate code 1 in the tag stands for 11025 Hz.
    EXPECT_EQ(s.rate, 11025);
    if (!r.want.empty()) EXPECT_EQ(samples(s), r.want);
    else EXPECT_EQ(s.data, r.want_bytes);
    id++;
  }
}

// Format codes past the handler's (Speex, reserved) are refused with a log
// line; the movie still loads and a start of that sound is an unknown sound.
TEST_F(SwfSound, UnsupportedEventSoundFormatsAreRefused) {
  for (int format : {8, 11, 15}) {
    SCOPED_TRACE(format);
    sh.sounds.clear();
    auto root = load_movie(movie({define_sound(1, format, 1, true, false, 2, bytes(4, 1)), start_sound(1),
                                  show_frame(), end_tag()}));
    ASSERT_TRUE(root);
    EXPECT_TRUE(sh.sounds.empty());
    EXPECT_TRUE(log.has("unsupported format " + std::to_string(format))) << log.all();
    EXPECT_TRUE(log.has("start sound of unknown sound 1")) << log.all();
  }
}

TEST_F(SwfSound, StartSoundAndSoundObject) {
  as_assembler a;
  // s = new Sound(); s.attachSound("beep"); s.start(0, 3); s.setVolume(40); trace(s.getVolume())
  a.push({S("s"), 0, S("Sound")}).op(A_NEW_OBJECT).op(A_SET_VARIABLE);
  // A method call takes its arguments pushed last first, then their count, the object and the
  // method name. That is why start(0, 3) below begins with 3, 0, 2.
  a.push({S("beep"), 1, S("s")}).op(A_GET_VARIABLE).push({S("attachSound")}).op(A_CALL_METHOD).op(A_POP);
  a.push({3, 0, 2, S("s")}).op(A_GET_VARIABLE).push({S("start")}).op(A_CALL_METHOD).op(A_POP);
  a.push({40, 1, S("s")}).op(A_GET_VARIABLE).push({S("setVolume")}).op(A_CALL_METHOD).op(A_POP);
  a.push({0, S("s")}).op(A_GET_VARIABLE).push({S("getVolume")}).op(A_CALL_METHOD).op(A_TRACE);
  // No asset is exported under this name. The call must log that and leave the rest of the movie
  // running.
  a.push({S("nothing"), 1, S("s")}).op(A_GET_VARIABLE).push({S("attachSound")}).op(A_CALL_METHOD).op(A_POP);
  auto root = load_movie(movie({define_sound(1, 3, 3, true, true, 2, bytes(8, 1)), export_assets({{1, "beep"}}),
                                define_sound(2, 3, 3, true, false, 2, bytes(4, 2)), start_sound(2, false, 2),
                                do_action(a.finish()), show_frame(), start_sound(2, true), show_frame(), end_tag()},
                               550, 400, 2));
  ASSERT_TRUE(root);
  // The handler numbers sounds in order of definition, so 0 is the exported "beep" started by the
  // script and 1 is the sound started by its tag.
  EXPECT_EQ(sh.sounds[0].plays, 1);
  EXPECT_EQ(sh.sounds[0].last_loops, 3);
  EXPECT_TRUE(sh.sounds[0].stereo);
  EXPECT_EQ(sh.sounds[1].plays, 1);
  EXPECT_EQ(sh.sounds[1].last_loops, 2);
  EXPECT_EQ(log.traces, std::vector<std::string>{"40"});
  EXPECT_TRUE(log.has("no exported sound 'nothing'"));
  // The stop tag is in the second frame, so it takes effect only after this step.
  root->advance(1);
  EXPECT_EQ(sh.sounds[1].stops, 1);
}

TEST_F(SwfSound, StreamBlocksCarryTheirFrames) {
  auto root = load_movie(movie({sound_stream_head(2, 3, true, true, 1152), sound_stream_block({0, 0, 0, 0, 0xAA, 0xBB}),
                                show_frame(), show_frame(), sound_stream_block({0, 0, 0, 0, 0xCC}), show_frame(),
                                end_tag()},
                               550, 400, 3));
  ASSERT_TRUE(root);
  ASSERT_EQ(sh.sounds.size(), 1u);
  const sound_record& s = sh.sounds.begin()->second;
  EXPECT_EQ(s.format, 2);
  EXPECT_EQ(s.data, (bytes{0xAA, 0xBB, 0xCC}));  // the 4-byte sample headers are left out
  // Each pair is the frame a block belongs to and its size in bytes. The middle frame has no
  // block, so the second pair is for frame 2.
  EXPECT_EQ(s.blocks, (std::vector<std::pair<int, int>>{{0, 2}, {2, 1}}));
  root->advance(1.0f / 24);
  root->advance(1.0f / 24);
  // The handler hears of every frame shown, the first one at load and also frame 1, which brings
  // no data.
  EXPECT_EQ(s.advanced_frames, (std::vector<int>{0, 1, 2}));
  // Stopping the timeline must pause its stream too, or the sound would run ahead of the picture.
  root->set_play_state(false);
  EXPECT_TRUE(sh.sounds.begin()->second.paused);
}

}  // namespace
}  // namespace swftest
