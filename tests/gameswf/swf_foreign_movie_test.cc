// Movies that another tool wrote: ffmpeg's SWF muxer (MJPEG frames, each a bitmap
// freed and defined again under the same id, a header frame count of 0; Sorenson
// video with MP3 sound) drawn frame by frame and compared with ffmpeg's own decode
// of the same file; JPEG data with the prefixes writers put before the image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

using gameswf::player;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak signal to noise ratio of two RGB pictures of the same size, in dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; i++) sum += (a[i] - b[i]) * double(a[i] - b[i]);
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / sum);
}

class SwfForeignMovie : public ::testing::Test {
 protected:
  void TearDown() override {
    player::set_create_load_flag(0);
    gameswf::set_render_handler(nullptr);
    gameswf::set_sound_handler(nullptr);
  }
  std::string dir_ = temp_dir();
  player_log log_;
};

TEST_F(SwfForeignMovie, FfmpegMjpegMovieDrawsEveryFrameAsFfmpegDecodesIt) {
  const int w = 160, h = 120;
  const std::string path = dir_ + "/ffmpeg_mjpeg.swf", ref_path = dir_ + "/ffmpeg_mjpeg.rgb";
  ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v mjpeg -q:v 3 -f swf '" +
                  path + "'"));
  // Chroma interpolated in full, as libjpeg does.
  ASSERT_TRUE(run("ffmpeg -v error -y -i '" + path +
                  "' -sws_flags bicubic+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 '" + ref_path + "'"));
  bytes swf = read_file(path), ref = read_file(ref_path);
  const size_t frame_bytes = size_t{w} * h * 3;
  const int frames = static_cast<int>(ref.size() / frame_bytes);
  ASSERT_EQ(frames, 20);
  ASSERT_GE(swf.size(), 30u);
  const size_t count_at = 8 + (5 + 4 * (swf[8] >> 3) + 7) / 8 + 2;  // after the frame rectangle and rate
  ASSERT_EQ(swf[count_at] | (swf[count_at + 1] << 8), 0) << "ffmpeg no longer writes a frame count of 0";

  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    player::set_create_load_flag(flag);
    auto* raster = new raster_handler(w, h);
    gameswf::set_render_handler(raster);
    log_.lines.clear();
    auto root = load_movie(swf);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->get_frame_count(), frames);
    std::vector<uint8_t> previous;
    int changed_frames = 0;
    for (int f = 0; f < frames; f++) {
      SCOPED_TRACE(f);
      if (f > 0) root->advance(0.1f);
      ASSERT_EQ(root->get_current_frame(), f);
      raster->clear();
      root->display();
      std::vector<uint8_t> drawn;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          color c = raster->pixel(x, y);
          drawn.insert(drawn.end(), {c.r, c.g, c.b});
        }
      // The same frame of ffmpeg's decode is about 36 dB away, its neighbours about 16.
      EXPECT_GT(psnr(drawn.data(), ref.data() + f * frame_bytes, frame_bytes), 32.0);
      if (!previous.empty()) {
        int differing = 0;
        for (size_t i = 0; i < frame_bytes; i += 3)
          differing += std::abs(drawn[i] - previous[i]) + std::abs(drawn[i + 1] - previous[i + 1]) +
                           std::abs(drawn[i + 2] - previous[i + 2]) > 60;
        changed_frames += differing > 100;
      }
      previous = drawn;
    }
    // testsrc2 moves every frame.
    EXPECT_EQ(changed_frames, frames - 1);
    EXPECT_FALSE(log_.has("JPEG")) << log_.all();
    gameswf::set_render_handler(nullptr);
  }
}

// ffmpeg's common output: Sorenson H.263 video with streamed MP3 sound. Each frame
// shows the picture ffmpeg decodes for it, and the sound goes to the handler block
// by block as the frames play.
TEST_F(SwfForeignMovie, FfmpegSorensonMovieWithSoundPlaysAsFfmpegDecodesIt) {
  const int w = 160, h = 120;
  const std::string path = dir_ + "/ffmpeg_flv.swf", ref_path = dir_ + "/ffmpeg_flv.rgb";
  ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -f lavfi -i "
                  "sine=f=440:sample_rate=22050 -t 2 -c:v flv -q:v 3 -c:a libmp3lame -ar 22050 -f swf '" +
                  path + "'"));
  ASSERT_TRUE(run("ffmpeg -v error -y -i '" + path +
                  "' -map 0:v -sws_flags bicubic+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 '" +
                  ref_path + "'"));
  bytes swf = read_file(path), ref = read_file(ref_path);
  const size_t frame_bytes = size_t{w} * h * 3;
  const int frames = static_cast<int>(ref.size() / frame_bytes);
  ASSERT_GE(frames, 19);
  recording_sound_handler sound;
  gameswf::set_sound_handler(&sound);
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    player::set_create_load_flag(flag);
    sound.sounds.clear();
    auto* raster = new raster_handler(w, h);
    gameswf::set_render_handler(raster);
    log_.lines.clear();
    auto root = load_movie(swf);
    ASSERT_TRUE(root);
    ASSERT_GE(root->get_frame_count(), frames);
    std::vector<uint8_t> first;
    for (int f = 0; f < frames; f++) {
      SCOPED_TRACE(f);
      if (f > 0) root->advance(0.1f);
      ASSERT_EQ(root->get_current_frame(), f);
      raster->clear();
      root->display();
      std::vector<uint8_t> drawn;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          color c = raster->pixel(x, y);
          drawn.insert(drawn.end(), {c.r, c.g, c.b});
        }
      EXPECT_GT(psnr(drawn.data(), ref.data() + f * frame_bytes, frame_bytes), 35.0);
      if (f == 0) first = drawn;
    }
    // Back to the start: decoded again from the first frame.
    root->goto_frame(0);
    raster->clear();
    root->display();
    std::vector<uint8_t> again;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        color c = raster->pixel(x, y);
        again.insert(again.end(), {c.r, c.g, c.b});
      }
    EXPECT_GT(psnr(again.data(), first.data(), frame_bytes), 60.0);
    // One MP3 stream, a block for nearly every frame, each frame's block handed on as it played.
    ASSERT_EQ(sound.sounds.size(), 1u);
    const sound_record& stream = sound.sounds.begin()->second;
    EXPECT_EQ(stream.format, gameswf::sound_handler::FORMAT_MP3);
    EXPECT_GE(stream.blocks.size(), static_cast<size_t>(frames - 2));
    EXPECT_GE(stream.advanced_frames.size(), static_cast<size_t>(frames - 1));
    EXPECT_FALSE(log_.has("error")) << log_.all();
    gameswf::set_render_handler(nullptr);
  }
  gameswf::set_sound_handler(nullptr);
}

// One JPEG (made by ffmpeg) in a DefineBitsJPEG2 tag after each prefix a writer may
// put before it: decoded as ffmpeg decodes the plain file, in both load modes.
TEST_F(SwfForeignMovie, JpegPrefixesBeforeTheImageAreSkipped) {
  const int w = 64, h = 48;
  const std::string jpg = dir_ + "/still.jpg", ref_path = dir_ + "/still.rgb";
  ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 -q:v 2 -f mjpeg '" + jpg + "'"));
  ASSERT_TRUE(run("ffmpeg -v error -y -i '" + jpg +
                  "' -sws_flags bicubic+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 '" + ref_path + "'"));
  bytes jpeg = read_file(jpg), ref = read_file(ref_path);
  ASSERT_EQ(ref.size(), size_t{w} * h * 3);
  struct row {
    const char* name;
    bytes prefix;
  } rows[] = {
      {"none", {}},
      {"erroneous header", {0xFF, 0xD9, 0xFF, 0xD8}},
      {"empty image before it", {0xFF, 0xD8, 0xFF, 0xD9}},
      {"both", {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD9, 0xFF, 0xD8}},
  };
  for (int flag : {0, 1}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (flag ? " deferred" : " at load"));
      player::set_create_load_flag(flag);
      bytes data = r.prefix;
      data.insert(data.end(), jpeg.begin(), jpeg.end());
      log_.lines.clear();
      auto root = load_movie(movie({define_bits_jpeg2(1, data), show_frame(), end_tag()}, w, h));
      ASSERT_TRUE(root);
      auto* bi = static_cast<gameswf::image_bitmap_info*>(root->get_movie_definition()->get_bitmap_info(1));
      ASSERT_NE(bi, nullptr);
      const auto* im = bi->image();
      ASSERT_NE(im, nullptr) << log_.all();
      ASSERT_EQ(im->m_width, w);
      ASSERT_EQ(im->m_height, h);
      std::vector<uint8_t> rgb;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          const uint8_t* p = im->m_data.data() + static_cast<size_t>(y) * im->m_pitch + x * im->bytes_per_pixel();
          rgb.insert(rgb.end(), {p[0], p[1], p[2]});
        }
      EXPECT_GT(psnr(rgb.data(), ref.data(), ref.size()), 40.0);
      EXPECT_FALSE(log_.has("JPEG")) << log_.all();
    }
  }
}

}  // namespace
}  // namespace swftest
