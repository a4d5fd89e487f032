// Frames, the display list, sprites, the repeat flag, labels and touches.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

using gameswf::player;

class SwfTimeline : public ::testing::Test {
 protected:
  // The case setting is static and outlives a test, so it goes back to true for the tests that
  // follow.
  void TearDown() override { player::set_case_insensitive(true); }
  player_log log;
};

bytes square(int id, color c, int size = 1000) {
  shape_builder s;
  s.rect(s.add_fill({0, c}), 0, 0, size, size);
  return s.define(2, id);
}

// Frame i traces its one-based name, f1 to f10, while get_current_frame counts from 0. At 10
// frames a second, advance(0.1f) is one frame.
bytes ten_frames() {
  std::vector<bytes> tags = {square(1, {255, 0, 0})};
  for (int i = 0; i < 10; i++) {
    as_assembler a;
    a.trace_value(std::string("f") + std::to_string(i + 1));
    tags.push_back(do_action(a.finish()));
    tags.push_back(show_frame());
  }
  tags.push_back(end_tag());
  return movie(tags, 550, 400, 10, 10);
}

TEST_F(SwfTimeline, RepeatOffStopsOnLastFrameRepeatOnLoops) {
  auto root = load_movie(ten_frames());
  ASSERT_TRUE(root);
  root->set_repeat(false);
  // Loading has already run the first frame, so nine advances reach the tenth. The limit of 20
  // ends the loop if the movie never stops.
  int advances = 0;
  while (root->advance(0.1f) && advances < 20) advances++;
  EXPECT_EQ(advances, 9);  // frames 2..10, then the end
  EXPECT_EQ(root->get_current_frame(), 9);
  EXPECT_FALSE(root->advance(0.1f));
  EXPECT_EQ(root->get_current_frame(), 9);
  EXPECT_EQ(log.traces.back(), "f10");

  root->set_repeat(true);
  // Turning repeat on revives a movie that had already ended, and the next step wraps to the first
  // frame and runs its actions again.
  EXPECT_TRUE(root->advance(0.1f));
  EXPECT_EQ(root->get_current_frame(), 0);
  EXPECT_EQ(log.traces.back(), "f1");
}

TEST_F(SwfTimeline, NestedClipStopsWhenRootEnds) {
  // A 3-frame sprite that counts its frames inside a 2-frame root.
  std::vector<bytes> sprite;
  for (int i = 0; i < 3; i++) {
    as_assembler a;
    // The name is pushed twice because reading the variable consumes one copy; the other waits
    // under the value as the target of the final store.
    a.push({std::string("_root.n"), std::string("_root.n")}).op(A_GET_VARIABLE).op(A_INCREMENT).op(A_SET_VARIABLE);
    sprite.push_back(do_action(a.finish()));
    sprite.push_back(show_frame());
  }
  sprite.push_back(end_tag());
  as_assembler init;
  // Runs ahead of the sprite's first frame, so n is 0 when the clip adds its first count and reads
  // 1 after loading.
  init.set_var("n", 0);
  auto root = load_movie(movie({do_action(init.finish()), define_sprite(2, 3, sprite),
                                place_object2(place(2).named("clip")), show_frame(), show_frame(), end_tag()},
                               550, 400, 2, 10));
  ASSERT_TRUE(root);
  root->set_repeat(false);
  EXPECT_EQ(root->get_variable("n"), "1");
  EXPECT_TRUE(root->advance(0.1f));
  EXPECT_EQ(root->get_variable("n"), "2");
  // The sprite still has a third frame, but the ended root no longer advances it, so n stays at 2.
  EXPECT_FALSE(root->advance(0.1f));
  EXPECT_FALSE(root->advance(0.1f));
  EXPECT_EQ(root->get_variable("n"), "2");
}

TEST_F(SwfTimeline, PlaceMoveRemove) {
  auto raster = new raster_handler(100, 100);
  gameswf::set_render_handler(raster);
  // The second placement names no character, only depth 5, so it moves the square already there.
  // 1000 twips are 50 pixels: the square covers 0 to 50 first and 50 to 100 afterwards.
  auto root = load_movie(movie({square(1, {255, 0, 0}), place_object2(place(1).at_depth(5)), show_frame(),
                                place_object2(place().at_depth(5).at(1000, 1000).moved()), show_frame(),
                                remove_object2(5), show_frame(), end_tag()},
                               100, 100, 3, 10));
  ASSERT_TRUE(root);
  // Clears and redraws for each question, so nothing painted for an earlier frame remains. Green
  // is 0 in the red square and 255 in the white background.
  auto red_at = [&](int x, int y) {
    raster->clear();
    root->display();
    return raster->pixel(x, y).g == 0;
  };
  EXPECT_TRUE(red_at(10, 10));
  root->advance(0.1f);
  EXPECT_FALSE(red_at(10, 10));
  EXPECT_TRUE(red_at(60, 60));
  root->advance(0.1f);
  EXPECT_FALSE(red_at(60, 60));
  root->goto_frame(0);  // back: the display list is rebuilt
  EXPECT_TRUE(red_at(10, 10));
  gameswf::set_render_handler(nullptr);
}

TEST_F(SwfTimeline, SelfNestingSpritesAreBounded) {
  // Sprite 2 places itself; sprite 3 and 4 place each other.
  auto root = load_movie(movie({define_sprite(2, 1, {place_object2(place(2)), show_frame(), end_tag()}),
                                define_sprite(3, 1, {place_object2(place(4)), show_frame(), end_tag()}),
                                define_sprite(4, 1, {place_object2(place(3)), show_frame(), end_tag()}),
                                place_object2(place(2)), place_object2(place(3).at_depth(2)), show_frame(),
                                end_tag()}));
  ASSERT_TRUE(root);
  EXPECT_TRUE(log.has("nested deeper than")) << log.all();
  // Advancing and drawing must also terminate on the nested tree, not only loading.
  for (int i = 0; i < 5; i++) root->advance(0.1f);
  root->display();
}

TEST_F(SwfTimeline, LabelsFollowTheCaseSetting) {
  as_assembler go;
  // If the label is not found, the stop still runs and the movie rests on frame 0.
  go.goto_label("intro").op(A_STOP);
  bytes swf = movie({do_action(go.finish()), show_frame(), frame_label("Intro"), show_frame(), end_tag()},
                    550, 400, 2);
  for (bool insensitive : {true, false}) {
    SCOPED_TRACE(insensitive);
    // Must come before loading, because the first frame's actions look the label up during the
    // load.
    player::set_case_insensitive(insensitive);
    auto root = load_movie(swf);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->get_current_frame(), insensitive ? 1 : 0);
  }
  // Variables: one or two.
  for (bool insensitive : {true, false}) {
    player::set_case_insensitive(insensitive);
    as_assembler a;
    // When case is ignored both writes hit one variable and the later 2 wins; otherwise Score
    // keeps its 1.
    a.set_var("Score", 1).set_var("score", 2);
    auto root = load_movie(movie({do_action(a.finish()), show_frame(), end_tag()}));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->get_variable("Score"), insensitive ? "2" : "1");
  }
}

class SwfTouch : public ::testing::Test {
 protected:
  // A button at (0,0)-(50,50) px whose press and release actions trace; a
  // second instance of it at (100,0); a listener object on Mouse.
  void SetUp() override {
    as_assembler press, release, outside, init;
    press.trace_value(std::string("press"));
    release.trace_value(std::string("release"));
    outside.trace_value(std::string("outside"));
    as_assembler down, up;
    down.trace_value(std::string("mousedown"));
    up.trace_value(std::string("mouseup"));
    // The 0 is the constructor's argument count. The new object replaces it and the class name on
    // the stack, leaving the name l below for the store.
    init.push({std::string("l"), 0}).push({std::string("Object")}).op(A_NEW_OBJECT).op(A_SET_VARIABLE);
    init.push({std::string("l")}).op(A_GET_VARIABLE).push({std::string("onMouseDown")});
    // An empty name leaves the function on the stack as the value, above the object and member
    // name that the store needs.
    init.define_function("", {}, down).op(A_SET_MEMBER);
    init.push({std::string("l")}).op(A_GET_VARIABLE).push({std::string("onMouseUp")});
    init.define_function("", {}, up).op(A_SET_MEMBER);
    // The call takes its operands from the top down: method name, object, argument count, then the
    // listener.
    init.push({std::string("l")}).op(A_GET_VARIABLE).push({1, std::string("Mouse")}).op(A_GET_VARIABLE);
    init.push({std::string("addListener")}).op(A_CALL_METHOD).op(A_POP);
    // In twips, b1 covers 0 to 2500 both ways, b2 covers 2000 to 4500 across and 0 to 2500 down,
    // and the green square spans 0 to 4000 across and 2000 to 6000 down.
    root = load_movie(movie({square(1, {0, 0, 255}), square(3, {0, 255, 0}, 4000),
                             define_button2(2, {{0x0F, 1, 1}},
                                            {{0x0004, press.finish()}, {0x0008, release.finish()},
                                             {0x0040, outside.finish()}}),
                             place_object2(place(3).at_depth(1).at(0, 2000)),
                             place_object2(place(2).at_depth(2).scaled(2.5).named("b1")),
                             place_object2(place(2).at_depth(3).at(2000, 0).scaled(2.5).named("b2")),
                             do_action(init.finish()), show_frame(), end_tag()}));
    ASSERT_TRUE(root);
  }
  // Declared before root so that it is destroyed after it and still collects what the movie
  // reports while going away.
  player_log log;
  gameswf::gc_ptr<gameswf::root> root;
};

TEST_F(SwfTouch, PressAndReleaseTable) {
  struct row {
    const char* name;
    int bx, by, ex, ey;
    bool claimed;
    std::vector<std::string> traces;
  } rows[] = {
      {"press and release on the button", 200, 200, 300, 300, true, {"press", "mousedown", "release", "mouseup"}},
      {"release on another instance of the symbol", 200, 200, 2200, 200, true,
       {"press", "mousedown", "release", "mouseup"}},
      {"release outside", 200, 200, 3000, 3000, true, {"press", "mousedown", "outside"}},
      {"press on a plain shape", 200, 3500, 200, 3500, false, {}},
      {"press on nothing", 5000, 5000, 5000, 5000, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Traces pile up over the rows on one shared movie, so each row starts from an empty list.
    log.traces.clear();
    // The result says whether a button took the touch; for the unclaimed rows the Mouse listener
    // is expected to stay silent too.
    EXPECT_EQ(root->notify_mouse_touchBegan(r.bx, r.by), r.claimed);
    root->notify_mouse_touchMoved(r.ex, r.ey);
    root->notify_mouse_touchEnd(r.ex, r.ey);
    EXPECT_EQ(log.traces, r.traces);
  }
  log.traces.clear();
  EXPECT_TRUE(root->notify_mouse_touchBegan(200, 200));
  // The point 0,0 lies on b1, yet the outcome is the outside action without a release or mouseup:
  // a cancel does not depend on position.
  root->notify_mouse_touchCancelled(0, 0);
  EXPECT_EQ(log.traces, (std::vector<std::string>{"press", "mousedown", "outside"}));
}

}  // namespace
}  // namespace swftest
