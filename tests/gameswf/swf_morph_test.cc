// Morph shapes: a shape placed at a ratio draws between its start and end shapes,
// its points and fill colours alike.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

// DefineMorphShape with one solid fill from `from` to `to`.
bytes morph(int id, const shape_builder& start, const shape_builder& end, color from, color to) {
  bit_writer w;
  w.u16(static_cast<uint16_t>(id));
  // Both bounds are a fixed 4000 by 4000 twips, 200 by 200 px at 20 twips to the pixel, so the
  // shapes passed in should keep within that.
  w.rect(0, 4000, 0, 4000);
  w.rect(0, 4000, 0, 4000);
  bit_writer styles;
  styles.u8(1);
  // Fill type 0 is a solid colour. A morph fill stores its start and end values side by side, so
  // both RGBA colours follow this one type byte.
  styles.u8(0);
  for (color c : {from, to}) {
    styles.u8(c.r); styles.u8(c.g); styles.u8(c.b); styles.u8(c.a);
  }
  styles.u8(0);  // no lines
  bit_writer start_records;
  start.write_records(start_records);
  bytes body_styles = styles.data();
  bytes start_bytes = start_records.data();
  // The offset counts the bytes from just after this field to the end shape's edges. The styles
  // and the start records are therefore built in writers of their own first, so that their byte
  // sizes are known here.
  w.u32(static_cast<uint32_t>(body_styles.size() + start_bytes.size()));
  w.raw(body_styles);
  w.raw(start_bytes);
  bit_writer end_records;
  end.write_records(end_records);
  w.raw(end_records.data());
  return tag(46, w.data(), true);
}

TEST(SwfMorph, RatioDrawsBetweenTheStartAndEndShapes) {
  shape_builder start, end;
  start.rect(start.add_fill({0, {255, 0, 0}}), 400, 400, 1200, 1200);  // 20..60 px
  end.rect(end.add_fill({0, {0, 0, 255}}), 2000, 2000, 3600, 3600);     // 100..180 px
  // Ratio 32768 of 65535 is about one half: the left side goes from 20 to 100 and lands on 60, the
  // right from 60 to 180 and lands on 120, and red and blue each come to about 127.5.
  struct row {
    int ratio;
    int x0, x1;  // the square's side in pixels
    color c;
  } rows[] = {{0, 20, 60, {255, 0, 0}}, {65535, 100, 180, {0, 0, 255}}, {32768, 60, 120, {127, 0, 128}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.ratio);
    auto* raster = new raster_handler(200, 200);
    gameswf::set_render_handler(raster);
    player_log log;
    auto root = load_movie(movie({morph(1, start, end, {255, 0, 0}, {0, 0, 255}),
                                  place_object2(place(1).with_ratio(r.ratio)), show_frame(), end_tag()},
                                 200, 200));
    ASSERT_TRUE(root);
    // Clearing after the load leaves only what the next display() draws to be checked.
    raster->clear();
    root->display();
    EXPECT_FALSE(log.has("error")) << log.all();
    // The tolerance of 2 takes in the rounding of the halfway colour. Alpha is not compared.
    auto is = [](color a, color b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; };
    const color white{255, 255, 255};
    // All probes lie on the diagonal, so one number serves for x and y. At ratio 0 pixels 21, 58
    // and 40 must be filled and 18 and 61 must be white, which pins both corners to within a few
    // pixels.
    EXPECT_TRUE(is(raster->pixel(r.x0 + 1, r.x0 + 1), r.c));
    EXPECT_TRUE(is(raster->pixel(r.x1 - 2, r.x1 - 2), r.c));
    EXPECT_TRUE(is(raster->pixel((r.x0 + r.x1) / 2, (r.x0 + r.x1) / 2), r.c));
    EXPECT_TRUE(is(raster->pixel(r.x0 - 2, r.x0 - 2), white));
    EXPECT_TRUE(is(raster->pixel(r.x1 + 1, r.x1 + 1), white));
    gameswf::set_render_handler(nullptr);
  }
}

}  // namespace
}  // namespace swftest
