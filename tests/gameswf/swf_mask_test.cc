// Masks (characters placed with a clip depth): what stands above a mask up to
// its clip depth shows only inside the mask, masks nest inside sprites, the
// mask itself never shows, and what stands above the clip depth is not clipped.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

bytes rect_shape(int id, color c, int x0, int y0, int x1, int y1) {
  shape_builder s;
  s.rect(s.add_fill({0, c}), x0 * 20, y0 * 20, x1 * 20, y1 * 20);
  return s.define(32, id);
}

TEST(SwfMask, ClipDepthsClipWhatStandsAboveThemNestedToo) {
  auto* raster = new raster_handler(200, 200);
  gameswf::set_render_handler(raster);
  player_log log;
  const color red{255, 0, 0}, blue{0, 0, 255}, green{0, 160, 0}, black{0, 0, 0};
  shape_builder circle;
  circle.circle(circle.add_fill({0, black}), 100 * 20, 100 * 20, 50 * 20);
  // The sprite clips its blue square to its left half.
  bytes sprite = define_sprite(5, 1, {place_object2(place(3).at_depth(1).clipping(2)),
                                      place_object2(place(4).at_depth(2)), show_frame(), end_tag()});
  auto root = load_movie(movie({circle.define(32, 1), rect_shape(2, red, 0, 0, 200, 200),
                                rect_shape(3, black, 0, 0, 100, 200), rect_shape(4, blue, 0, 0, 200, 200), sprite,
                                rect_shape(6, green, 0, 0, 40, 40),
                                place_object2(place(1).at_depth(1).clipping(3)), place_object2(place(2).at_depth(2)),
                                place_object2(place(5).at_depth(3)), place_object2(place(6).at_depth(4)), show_frame(),
                                end_tag()},
                               200, 200));
  ASSERT_TRUE(root);
  raster->clear();
  root->display();
  struct cell {
    int x, y;
    color want;
    const char* what;
  } cells[] = {
      {130, 100, red, "inside the circle, right of the sprite's mask: the red square"},
      {70, 100, blue, "inside both masks: the sprite's blue square"},
      {100, 140, red, "inside the circle, on the right edge of the inner mask"},
      {10, 100, {255, 255, 255}, "outside the circle: nothing"},
      {190, 190, {255, 255, 255}, "outside the circle: nothing"},
      {20, 20, green, "above the clip depth: not clipped"},
  };
  for (const cell& c : cells) {
    color got = raster->pixel(c.x, c.y);
    EXPECT_TRUE(got.r == c.want.r && got.g == c.want.g && got.b == c.want.b)
        << c.what << " at " << c.x << "," << c.y << ": " << int(got.r) << "," << int(got.g) << "," << int(got.b);
  }
  // Drawn a second time, the layers of the first drawing are gone.
  raster->clear();
  root->display();
  EXPECT_EQ(raster->pixel(130, 100).r, 255);
  EXPECT_EQ(raster->pixel(10, 100).g, 255);
  gameswf::set_render_handler(nullptr);
}

}  // namespace
}  // namespace swftest
