// Buttons as movies of each version write them: the SWF 1 button (DefineButton)
// drawn and clicked, and button records whose flag bits 4-5 mean filters and a
// blend mode from SWF 8 on and nothing before it. Button tags are written here
// byte by byte from the file format.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

const color kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

bool is(color c, color want) {
  return std::abs(c.r - want.r) <= 8 && std::abs(c.g - want.g) <= 8 && std::abs(c.b - want.b) <= 8;
}

// A square of a colour, 50 px wide, at x0 twips.
bytes square(int id, color c, int x0 = 0) {
  shape_builder s;
  s.rect(s.add_fill({0, c}), x0, 0, x0 + 1000, 1000);
  return s.define(2, id);
}

class SwfButton : public ::testing::Test {
 protected:
  void SetUp() override {
    raster = new raster_handler(200, 100);
    gameswf::set_render_handler(raster);
  }
  void TearDown() override { gameswf::set_render_handler(nullptr); }
  void draw(const gameswf::gc_ptr<gameswf::root>& root) {
    raster->clear();
    root->display();
  }
  raster_handler* raster;
  player_log log;
};

TEST_F(SwfButton, Swf1ButtonDrawsItsStatesAndRunsItsActionOnRelease) {
  for (int version : {1, 2, 5}) {
    SCOPED_TRACE(version);
    // DefineButton: id, records (flags, character, depth, matrix; no colour
    // transform), end flag, then one action list run on release.
    bit_writer b;
    b.u16(2);
    b.u8(0x01 | 0x02 | 0x08);  // up, over, hit: the red square
    b.u16(1);
    b.u16(1);
    b.matrix(1, 1, 0, 0);
    b.u8(0x04);  // down: the blue one
    b.u16(3);
    b.u16(2);
    b.matrix(1, 1, 0, 0);
    b.u8(0);
    as_assembler release;
    release.get_url("FSCommand:released", "yes");
    b.raw(release.finish());
    auto root = load_movie(movie({set_background({255, 255, 255}), square(1, kRed), square(3, kBlue),
                                  tag(7, b.data()), place_object(2, 1, 1000, 0), show_frame(), end_tag()},
                                 200, 100, 1, 12, false, version));
    ASSERT_TRUE(root);
    draw(root);
    EXPECT_TRUE(is(raster->pixel(75, 25), kRed)) << "the up state is drawn";
    EXPECT_TRUE(is(raster->pixel(25, 25), kWhite));

    log.fscommands.clear();
    EXPECT_TRUE(root->notify_mouse_touchBegan(1500, 500));
    draw(root);
    EXPECT_TRUE(is(raster->pixel(75, 25), kBlue)) << "the down state is drawn while pressed";
    root->notify_mouse_touchEnd(1500, 500);
    EXPECT_EQ(log.fscommands, (std::vector<std::pair<std::string, std::string>>{{"released", "yes"}}));
    draw(root);
    EXPECT_TRUE(is(raster->pixel(75, 25), kRed));
    EXPECT_FALSE(root->notify_mouse_touchBegan(500, 500)) << "beside the button's hit area";
    root->notify_mouse_touchEnd(500, 500);
  }
}

TEST_F(SwfButton, RecordFlagBitsFourAndFiveAreReadByTheMoviesVersion) {
  // What follows the first record's colour transform when its flags have bits 4 and 5 set.
  const bytes blur{1, 1, 0, 0, 4, 0, 0, 0, 4, 0, 1};  // a list of one blur filter
  bytes three{3, 0};                                  // drop shadow, glow, colour matrix
  three.resize(three.size() + 23);
  three.push_back(2);
  three.resize(three.size() + 15);
  three.push_back(6);
  three.resize(three.size() + 80);
  bytes gradient_convolution{2, 4, 2};  // gradient glow of two colours; a 3x2 convolution
  gradient_convolution.resize(gradient_convolution.size() + 2 * 5 + 19);
  gradient_convolution.insert(gradient_convolution.end(), {5, 3, 2});
  gradient_convolution.resize(gradient_convolution.size() + 8 + 4 * 6 + 5);
  struct row {
    const char* name;
    int version;
    bytes after;  // filters, then the blend mode
  } rows[] = {
      {"SWF 5: reserved bits, nothing follows", 5, {}},
      {"SWF 7: reserved bits, nothing follows", 7, {}},
      {"SWF 8: a blur filter and a blend mode", 8, concat({blur, {3}})},
      {"SWF 9: three filters and a blend mode", 9, concat({three, {1}})},
      {"SWF 10: gradient glow and convolution filters and a blend mode", 10,
       concat({gradient_convolution, {2}})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bit_writer records;
    const int mult[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
    records.u8(0x30 | 0x0F);
    records.u16(1);
    records.u16(1);
    records.matrix(1, 1, 0, 0);
    records.cxform_rgba(mult, add);
    records.raw(r.after);
    records.u8(0x0F);
    records.u16(3);
    records.u16(2);
    records.matrix(1, 1, 0, 0);
    records.cxform_rgba(mult, add);
    records.u8(0);
    bit_writer b;
    b.u16(2);
    b.u8(0);   // not a menu button
    b.u16(0);  // no actions
    b.raw(records.data());
    log.lines.clear();
    auto root = load_movie(movie({square(1, kRed), square(3, kGreen, 2000), tag(34, b.data(), true),
                                  place_object2(place(2)), show_frame(), end_tag()},
                                 200, 100, 1, 12, false, r.version));
    ASSERT_TRUE(root);
    draw(root);
    EXPECT_TRUE(is(raster->pixel(25, 25), kRed)) << "the first record";
    EXPECT_TRUE(is(raster->pixel(125, 25), kGreen)) << "the record after it";
    EXPECT_TRUE(is(raster->pixel(75, 25), kWhite));
    EXPECT_FALSE(log.has("button")) << log.all();
  }
}

TEST_F(SwfButton, FiltersRunningPastTheirTagKeepTheRecordsBeforeThem) {
  bit_writer records;
  const int mult[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
  records.u8(0x0F);
  records.u16(1);
  records.u16(1);
  records.matrix(1, 1, 0, 0);
  records.cxform_rgba(mult, add);
  records.u8(0x10 | 0x0F);
  records.u16(3);
  records.u16(2);
  records.matrix(1, 1, 0, 0);
  records.cxform_rgba(mult, add);
  records.raw({1, 6});  // one colour matrix filter of 80 bytes, cut short
  bit_writer b;
  b.u16(2);
  b.u8(0);
  b.u16(0);
  b.raw(records.data());
  auto root = load_movie(movie({square(1, kRed), square(3, kGreen, 2000), tag(34, b.data(), true),
                                place_object2(place(2)), show_frame(), end_tag()},
                               200, 100, 1, 12, false, 8));
  ASSERT_TRUE(root);
  draw(root);
  EXPECT_TRUE(is(raster->pixel(25, 25), kRed));
  EXPECT_TRUE(is(raster->pixel(125, 25), kWhite));
  EXPECT_TRUE(log.has("filter list is damaged or runs past its tag")) << log.all();
}

}  // namespace
}  // namespace swftest
