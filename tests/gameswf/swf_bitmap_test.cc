// Bitmap tags decoded to the pixels the writer put in, at load time or on
// first use, and damaged bitmap data refused with a logged error.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

using gameswf::player;

// Builds small movies in memory around one bitmap tag, loads them through the player, and either
// compares sampled pixels with the known source picture or looks for a message in the log. Each
// format runs with the create-load flag at 0 and at 1, and both must give the same result. The
// flag is set before the movie loads, and reading a pixel asks the bitmap for its image, so a
// deferred decode also happens before the comparison.
class SwfBitmap : public ::testing::Test {
 protected:
  // The flag is static player state that outlives the fixture, so a loop ending on 1 would
  // otherwise carry over into later tests.
  void TearDown() override { player::set_create_load_flag(0); }
  // The pixel (x, y) of bitmap `id` as RGBA.
  color at(gameswf::root* root, int id, int x, int y) {
    auto* bi = static_cast<gameswf::image_bitmap_info*>(root->get_movie_definition()->get_bitmap_info(id));
    // Transparent black matches no expected corner colour, so a missing bitmap or image fails the
    // comparison instead of dereferencing null.
    if (!bi) return {0, 0, 0, 0};
    const auto* im = bi->image();
    if (!im) return {0, 0, 0, 0};
    // Rows are stepped by the pitch, which may be wider than the pixels it holds.
    const uint8_t* p = im->m_data.data() + static_cast<size_t>(y) * im->m_pitch + x * im->bytes_per_pixel();
    return {p[0], p[1], p[2], im->bytes_per_pixel() == 4 ? p[3] : uint8_t{255}};
  }
  static bool near(color a, color b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
  }
  player_log log;
};

// Row-major, in four flat blocks: opaque red and green above, half-transparent blue and fully
// transparent yellow below. Only the lower half can show whether alpha survived.
std::vector<color> quadrants(int w, int h) {
  std::vector<color> px;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      px.push_back(x < w / 2 ? (y < h / 2 ? color{255, 0, 0, 255} : color{0, 0, 255, 128})
                             : (y < h / 2 ? color{0, 255, 0, 255} : color{255, 255, 0, 0}));
  return px;
}

TEST_F(SwfBitmap, EveryBitmapTagInBothLoadModes) {
  const int w = 16, h = 16;
  auto px = quadrants(w, h);
  bytes jpeg = jpeg_encode(w, h, px);
  bytes tables, image;
  split_jpeg(jpeg, &tables, &image);
  std::vector<uint8_t> alpha;
  for (const color& c : px) alpha.push_back(c.a);
  bit_writer bits;
  bits.u16(6);
  bits.raw(image);
  // The tolerance follows the format: 0 for exact storage, 8 for five bits a channel (255 may
  // return as 248), 40 for lossy JPEG.
  struct row {
    const char* name;
    std::vector<bytes> tags;
    int id;
    int tol;
    bool has_alpha;
  } rows[] = {
      {"lossless rgb 32-bit", {lossless(20, 1, 5, w, h, px)}, 1, 0, false},
      {"lossless rgba 32-bit", {lossless(36, 2, 5, w, h, px)}, 2, 0, true},
      {"lossless colour-mapped", {lossless(20, 3, 3, w, h, px)}, 3, 0, false},
      {"lossless rgba colour-mapped", {lossless(36, 4, 3, w, h, px)}, 4, 0, true},
      {"lossless 15-bit", {lossless(20, 5, 4, w, h, px)}, 5, 8, false},
      {"jpeg2", {define_bits_jpeg2(7, jpeg)}, 7, 40, false},
      {"jpeg3", {define_bits_jpeg3(8, jpeg, alpha)}, 8, 40, true},
      {"bits with tables", {tag(8, tables, true), tag(6, bits.data(), true)}, 6, 40, false},
  };
  for (int flag : {0, 1}) {
    player::set_create_load_flag(flag);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " flag " + std::to_string(flag));
      std::vector<bytes> tags = r.tags;
      tags.push_back(show_frame());
      tags.push_back(end_tag());
      auto root = load_movie(movie(tags));
      ASSERT_TRUE(root);
      // A format without alpha must read back as opaque even where the source had 128 or 0.
      uint8_t half = r.has_alpha ? 128 : 255, none = r.has_alpha ? 0 : 255;
      EXPECT_TRUE(near(at(root.get(), r.id, 2, 2), {255, 0, 0, 255}, r.tol));
      EXPECT_TRUE(near(at(root.get(), r.id, 12, 2), {0, 255, 0, 255}, r.tol));
      EXPECT_TRUE(near(at(root.get(), r.id, 2, 12), {0, 0, 255, half}, r.tol));
      EXPECT_TRUE(near(at(root.get(), r.id, 12, 12), {255, 255, 0, none}, r.tol));
    }
  }
  EXPECT_FALSE(log.has("error")) << log.all();
}

TEST_F(SwfBitmap, DamagedBitmapsAreRefused) {
  auto px = quadrants(8, 8);
  bytes jpeg = jpeg_encode(8, 8, px);
  bytes cut_jpeg(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  bytes garbage(200, 0x5A);
  bytes lossless_huge = lossless(20, 1, 5, 8, 8, px);
  // The 6 skips the long tag header (two bytes of code, four of length); id, format, width and
  // height follow.
  lossless_huge[6 + 3] = 0xFF, lossless_huge[6 + 4] = 0xFF;  // width 65535
  lossless_huge[6 + 5] = 0xFF, lossless_huge[6 + 6] = 0xFF;  // height 65535
  bytes lossless_format = lossless(20, 1, 5, 8, 8, px);
  lossless_format[6 + 2] = 9;
  bit_writer j3;
  j3.u16(1);
  j3.u32(100000);  // JPEG size past the tag
  j3.raw(jpeg);
  struct row {
    const char* name;
    bytes tag_bytes;
    const char* log;
  } rows[] = {
      {"jpeg cut in half", define_bits_jpeg2(1, cut_jpeg), "JPEG"},
      {"not a jpeg", define_bits_jpeg2(1, garbage), "JPEG"},
      {"lossless past the size cap", lossless_huge, "past the size limit"},
      {"unknown lossless format", lossless_format, "format 9"},
      {"jpeg3 size past its tag", tag(35, j3.data(), true), "the tag has"},
  };
  for (int flag : {0, 1}) {
    player::set_create_load_flag(flag);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " flag " + std::to_string(flag));
      // The log is shared by all rows, so an earlier row's "JPEG" message could satisfy a later
      // one.
      log.lines.clear();
      auto root = load_movie(movie({r.tag_bytes, show_frame(), end_tag()}));
      ASSERT_TRUE(root);
      // Forces the decode, since a deferred bitmap may report its damage only on first use.
      if (auto* bi = root->get_movie_definition()->get_bitmap_info(1)) bi->get_data();
      EXPECT_TRUE(log.has(r.log)) << log.all();
    }
  }
}

// The image tag carries a complete JPEG with its own tables, so it must decode although the tables
// tag before it is empty.
TEST_F(SwfBitmap, EmptyJpegTablesInstallNone) {
  auto px = quadrants(8, 8);
  bytes jpeg = jpeg_encode(8, 8, px);
  bit_writer bits;
  bits.u16(1);
  bits.raw(jpeg);
  auto root = load_movie(movie({tag(8, {}), tag(6, bits.data(), true), show_frame(), end_tag()}));
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->get_movie_definition()->m_has_jpeg_tables);
  EXPECT_TRUE(near(at(root.get(), 1, 1, 1), {255, 0, 0, 255}, 40));
}

}  // namespace
}  // namespace swftest
