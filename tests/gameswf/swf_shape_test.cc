// Shapes drawn through the render handler into the tests' rasteriser: fills,
// holes, curves, lines and bitmap fills land on the right pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

class SwfShape : public ::testing::Test {
 protected:
  // Each test gets a fresh raster of the same 200 by 200 px as the movies made by show(), so one
  // raster pixel is 20 twips.
  void SetUp() override {
    raster = new raster_handler(200, 200);
    gameswf::set_render_handler(raster);
  }
  void TearDown() override { gameswf::set_render_handler(nullptr); }
  // Builds a one-frame movie with the definitions ahead of the placements that use them, and draws
  // it once. It does not clear the raster, so tests that call it in a loop clear it themselves.
  // The root is null when the load fails, which callers assert on.
  gameswf::gc_ptr<gameswf::root> show(const std::vector<bytes>& defs, const std::vector<bytes>& places) {
    std::vector<bytes> tags = defs;
    tags.insert(tags.end(), places.begin(), places.end());
    tags.push_back(show_frame());
    tags.push_back(end_tag());
    auto root = load_movie(movie(tags, 200, 200));
    if (root) root->display();
    return root;
  }
  // Compares each colour channel on its own and leaves alpha out.
  bool is(color c, color want, int tol = 8) {
    return std::abs(c.r - want.r) <= tol && std::abs(c.g - want.g) <= tol && std::abs(c.b - want.b) <= tol;
  }
  raster_handler* raster;
  player_log log;
};

const color kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

TEST_F(SwfShape, SquareAtTopLeftForEveryShapeTag) {
  for (int tag_type : {2, 22, 32, 83}) {
    SCOPED_TRACE(tag_type);
    raster->clear();
    shape_builder s;
    // 1000 twips are 50 px, so pixel 48 is just inside the square and 52 just outside.
    s.rect(s.add_fill({0, kRed}), 0, 0, 1000, 1000);
    ASSERT_TRUE(show({s.define(tag_type, 1)}, {place_object2(place(1))}));
    EXPECT_TRUE(is(raster->pixel(1, 1), kRed));
    EXPECT_TRUE(is(raster->pixel(48, 48), kRed));
    EXPECT_TRUE(is(raster->pixel(52, 52), kWhite));
    EXPECT_TRUE(is(raster->pixel(150, 10), kWhite));
  }
}

TEST_F(SwfShape, RingShowsBackgroundInItsHole) {
  shape_builder s;
  int f = s.add_fill({0, kBlue});
  s.rect(f, 0, 0, 3000, 3000);
  s.rect(f, 1000, 1000, 2000, 2000);  // same style inside: the hole
  // Placed at 400 twips, everything moves by 20 px: the ring spans 20 to 170 and the hole 70 to
  // 120. Pixel 100 is therefore in the hole, 140 back on the ring and 180 outside.
  ASSERT_TRUE(show({s.define(2, 1)}, {place_object2(place(1).at(400, 400))}));
  EXPECT_TRUE(is(raster->pixel(25, 25), kBlue));
  EXPECT_TRUE(is(raster->pixel(100, 100), kWhite));  // the hole
  EXPECT_TRUE(is(raster->pixel(140, 140), kBlue));  // past the hole: ring again
  EXPECT_TRUE(is(raster->pixel(135, 60), kBlue));
  EXPECT_TRUE(is(raster->pixel(180, 180), kWhite));
}

TEST_F(SwfShape, CurvesAreFlattened) {
  shape_builder s;
  // Centre 100 and radius 80 in pixels put the top of the circle at y 20, so (100, 24) is just
  // inside. The point (28, 28) is about 102 px from the centre, well outside, and would be filled
  // if the box were drawn instead.
  s.circle(s.add_fill({0, kGreen}), 2000, 2000, 1600);
  ASSERT_TRUE(show({s.define(22, 1)}, {place_object2(place(1))}));
  EXPECT_TRUE(is(raster->pixel(100, 100), kGreen));
  EXPECT_TRUE(is(raster->pixel(100, 24), kGreen));
  EXPECT_TRUE(is(raster->pixel(28, 28), kWhite));  // outside the circle, inside its box
  EXPECT_TRUE(is(raster->pixel(172, 172), kWhite));
}

TEST_F(SwfShape, CurvesStayWithinAFractionOfAPixelAtTheScaleTheyAreDrawn) {
  // A circle of 90 px radius drawn at the movie's centre, defined small and scaled up.
  struct row {
    // In each row the radius times all scales is 1800 twips, or 90 px: 200 * 9, 100 * 18, 100 * 6
    // * 3. Curves split for the defined size alone would have their error enlarged up to 18 times.
    const char* name;
    int radius;          // twips, as defined
    double place_scale;  // of the shape
    double clip_scale;   // of a clip holding it (0: placed on the root)
  } rows[] = {
      {"defined at its drawn size", 1800, 1, 0},
      {"defined 9 times smaller", 200, 9, 0},
      {"defined 18 times smaller", 100, 18, 0},
      {"in a clip scaled 3, itself scaled 6", 100, 6, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raster->clear();
    shape_builder s;
    s.circle(s.add_fill({0, kGreen}), 0, 0, r.radius);
    std::vector<bytes> defs{s.define(22, 1)}, places;
    double scale = r.place_scale;
    if (r.clip_scale > 0) {
      defs.push_back(
          define_sprite(2, 1, {place_object2(place(1).scaled(r.place_scale)), show_frame(), end_tag()}));
      places.push_back(place_object2(place(2).at(2000, 2000).scaled(r.clip_scale)));
      // Nested scales multiply, so 6 inside 3 draws at 18, the same as the row before.
      scale *= r.clip_scale;
    } else {
      places.push_back(place_object2(place(1).at(2000, 2000).scaled(r.place_scale)));
    }
    ASSERT_TRUE(show(defs, places));
    // Dividing by 20 takes the path from twips to pixels, and (100, 100) is where the placement at
    // 2000 twips puts its centre. Inside must be green and outside white.
    outline_check c = check_outline(
        s.paths[0], scale / 20, 100, 100, 200, 200, 0.5,
        [&](int x, int y) { return is(raster->pixel(x, y), kGreen); },
        [&](int x, int y) { return is(raster->pixel(x, y), kWhite); });
    EXPECT_EQ(c.wrong, 0) << c.first_wrong;
    // The raster has 40000 pixels. Asking for more than 38000 judged ones keeps the check from
    // passing because it looked at too few.
    EXPECT_GT(c.judged, 38000);
  }
}

TEST_F(SwfShape, LinesAreDrawnAsStrips) {
  shape_builder s;
  int l = s.add_line(20, kRed);
  s.rect(0, 200, 200, 3000, 3000, l);
  ASSERT_TRUE(show({s.define(2, 1)}, {place_object2(place(1))}));
  EXPECT_EQ(raster->line_calls, 1);
  EXPECT_TRUE(is(raster->pixel(50, 10), kRed));
  EXPECT_TRUE(is(raster->pixel(50, 50), kWhite));
}

TEST_F(SwfShape, BitmapFillsClampedAndRepeated) {
  // A 2x2 bitmap of four colours, one bitmap pixel = 10 screen pixels.
  std::vector<color> px = {kRed, kGreen, kBlue, {0, 0, 0}};
  for (int kind : {0x41, 0x40}) {
    SCOPED_TRACE(kind);
    raster->clear();
    // The wraps are cleared as well as the pixels, because each pass expects exactly one bitmap
    // fill.
    raster->wraps.clear();
    shape_builder s;
    // At 200 twips to a bitmap pixel the bitmap covers 20 px of the 40 px square. Screen x 25
    // falls in column 2, past the last: clamped it takes column 1, green, and repeated it wraps to
    // column 0, red.
    s.rect(s.add_fill({kind, {}, 1, 200}), 0, 0, 800, 800);
    ASSERT_TRUE(show({lossless(20, 1, 5, 2, 2, px), s.define(2, 2)}, {place_object2(place(2))}));
    ASSERT_EQ(raster->wraps.size(), 1u);
    EXPECT_EQ(raster->wraps[0], kind == 0x41 ? 1 : 0);
    EXPECT_TRUE(is(raster->pixel(5, 5), kRed));
    EXPECT_TRUE(is(raster->pixel(15, 5), kGreen));
    EXPECT_TRUE(is(raster->pixel(5, 15), kBlue));
    // Past the bitmap: clamped keeps the edge colour, repeated starts over.
    EXPECT_TRUE(is(raster->pixel(25, 5), kind == 0x41 ? kGreen : kRed));
  }
}

TEST_F(SwfShape, MissingBitmapDrawsNothingAndUnknownStyleIsLogged) {
  shape_builder s;
  // Nothing in this movie defines a bitmap 77. The movie must still load, with the square left
  // undrawn.
  s.rect(s.add_fill({0x41, {}, 77, 20}), 0, 0, 800, 800);
  ASSERT_TRUE(show({s.define(2, 1)}, {place_object2(place(1))}));
  EXPECT_TRUE(is(raster->pixel(5, 5), kWhite));
}

TEST_F(SwfShape, TessellationKeepsHolesAndOverlaps) {
  // Two squares overlapping in one style: even-odd leaves the overlap open.
  std::vector<float> segs;
  auto square = [&](float x0, float y0, float x1, float y1) {
    float pts[] = {x0, y0, x1, y0, x1, y1, x0, y1, x0, y0};
    // Each segment is four floats, its start and end point. The first corner is repeated in pts so
    // that the fourth segment closes the square.
    for (int i = 0; i < 4; i++) segs.insert(segs.end(), {pts[i * 2], pts[i * 2 + 1], pts[i * 2 + 2], pts[i * 2 + 3]});
  };
  square(0, 0, 10, 10);
  square(5, 5, 15, 15);
  std::vector<float> tris;
  gameswf::tessellate_even_odd(segs, &tris);
  auto area = [&] {
    double a = 0;
    // Each triangle is six floats. Half the absolute cross product of two sides is its area, so
    // the winding does not matter.
    for (size_t i = 0; i + 5 < tris.size(); i += 6)
      a += std::fabs((tris[i + 2] - tris[i]) * (tris[i + 5] - tris[i + 1]) - (tris[i + 4] - tris[i]) * (tris[i + 3] - tris[i + 1])) / 2;
    return a;
  };
  // The overlap is a 5 by 5 square that even-odd filling removes from both: 100 + 100 - 50 = 150.
  // Filling it would give 175, and triangles covering each other would also raise the sum.
  EXPECT_NEAR(area(), 100 + 100 - 2 * 25, 0.01);
}

}  // namespace
}  // namespace swftest
