// Movie headers, the tag loop, the loader table and the load report.
#include <gtest/gtest.h>

#include <algorithm>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"
#include "scripting/lua-bindings/manual/CCLuaValue.h"

namespace swftest {
namespace {

using gameswf::player;

// Holds the last report as tag type to number of entries. It is global because the callback is a
// plain function with no context argument.
std::map<std::string, size_t> g_report;
int g_report_calls = 0;
void on_report(std::map<std::string, cocos2d::LuaValue>* r) {
  g_report_calls++;
  g_report.clear();
  for (const auto& kv : *r) g_report[kv.first] = kv.second.arrayValue().size();
}

class SwfReader : public ::testing::Test {
 protected:
  // The load flag and the report callback are global to the player library, so they are reset
  // here, where a test that stops at a failed ASSERT still passes through.
  void TearDown() override {
    player::set_create_load_flag(0);
    gameswf::register_load_report_callback(nullptr);
  }
  player_log log;
};

// The square is 2000 twips, or 100 px, on a side, with its corner at the shape's origin.
bytes red_square_shape(int id) {
  shape_builder s;
  int f = s.add_fill({0, {255, 0, 0}});
  s.rect(f, 0, 0, 2000, 2000);
  return s.define(2, id);
}

TEST_F(SwfReader, HeadersTable) {
  bytes good = movie({red_square_shape(1), place_object2(place(1)), show_frame(), end_tag()});
  bytes cws = movie({red_square_shape(1), place_object2(place(1)), show_frame(), end_tag()}, 320, 240, 1, 24, true);
  bytes bad_sig = good;
  bad_sig[0] = 'X';
  bytes short_len = good;
  // Bytes 4 to 7 hold the file length, lowest byte first. A length of 4 is less than the 8-byte
  // header itself.
  short_len[4] = 4, short_len[5] = short_len[6] = short_len[7] = 0;
  bytes long_len = good;  // the header promises more than the file holds
  // Setting the second length byte to 0x7F promises at least 0x7F00, or 32512, bytes.
  long_len[5] = 0x7F;
  bytes huge_cws = cws;  // a compressed movie promising 2 GB
  // The top length byte makes the promise at least 0x7F000000 bytes. It must be refused, whereas
  // the uncompressed movie with too long a length still loads.
  huge_cws[7] = 0x7F;
  // Ten bytes hold the fixed header and only the start of the frame rectangle.
  bytes cut_header(good.begin(), good.begin() + 10);
  // The signature is right, but the data is one byte short of the 8-byte header, so it is reported
  // like a bad signature.
  bytes seven = {'F', 'W', 'S', 10, 7, 0, 0};
  struct row {
    const char* name;
    bytes data;
    bool loads;
    const char* log;
    int width;
  } rows[] = {
      {"plain", good, true, nullptr, 550},
      {"compressed", cws, true, nullptr, 320},
      {"bad signature", bad_sig, false, "does not start with a SWF header", 0},
      {"length below header", short_len, false, "below its own header", 0},
      {"length past data", long_len, true, "the file has", 550},
      {"compressed length past cap", huge_cws, false, "past the limit", 0},
      {"header cut", cut_header, false, "cut short", 0},
      {"seven bytes", seven, false, "does not start with a SWF header", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // has() looks through all collected lines, so those of the row before must go first.
    log.lines.clear();
    auto root = load_movie(r.data);
    EXPECT_EQ(root != nullptr, r.loads);
    if (r.log) {
      EXPECT_TRUE(log.has(r.log)) << log.all();
    }
    if (root) {
      EXPECT_EQ(root->get_movie_width(), r.width);
    }
  }
}

TEST_F(SwfReader, ZeroFramesPlaysAsOne) {
  // The fourth argument writes a frame count of 0 into the header.
  auto root = load_movie(movie({show_frame(), end_tag()}, 100, 100, 0));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_frame_count(), 1);
}

TEST_F(SwfReader, LoadReportCountsMainTimelineTags) {
  gameswf::register_load_report_callback(on_report);
  std::vector<bytes> sprite_tags = {place_object2(place(1)), show_frame(), place_object2(place(2).at_depth(2)),
                                    show_frame(), end_tag()};
  bytes swf = movie({tag(69, {0, 0, 0, 0}), set_background({0, 0, 255}), red_square_shape(1), red_square_shape(2),
                     red_square_shape(3), define_sprite(4, 2, sprite_tags), place_object2(place(1)),
                     place_object2(place(4).at_depth(2)), show_frame(), place_object2(place(2).at_depth(3)),
                     show_frame(), end_tag()},
                    550, 400, 2);
  g_report_calls = 0;
  ASSERT_TRUE(load_movie(swf));
  ASSERT_EQ(g_report_calls, 1);
  // Keys are tag types in decimal. "26" is 3 and not 5 because the two placements inside the
  // sprite do not count. ShowFrame (type 1) has no entry, while the End tag has one under "0".
  std::map<std::string, size_t> expected = {{"69", 1}, {"9", 1}, {"2", 3}, {"39", 1}, {"26", 3}, {"0", 1}};
  EXPECT_EQ(g_report, expected);

  // Deferred loading makes no report; neither does a failed load.
  g_report_calls = 0;
  player::set_create_load_flag(1);
  ASSERT_TRUE(load_movie(swf));
  // Eager loading is switched back on before the bad movie, so that it is the failure, not the
  // deferred mode, that keeps the report from being made.
  player::set_create_load_flag(0);
  EXPECT_FALSE(load_movie({'X', 'W', 'S', 1, 8, 0, 0, 0}));
  EXPECT_EQ(g_report_calls, 0);
}

TEST_F(SwfReader, SameFileTwiceWithOnePlayerReadsNothingAgain) {
  gameswf::register_load_report_callback(on_report);
  bytes swf = movie({red_square_shape(1), show_frame(), end_tag()});
  std::shared_ptr<player> p;
  auto first = load_movie(swf, &p);
  ASSERT_TRUE(first);
  // The two entries are the shape and the End tag; ShowFrame is not reported.
  EXPECT_EQ(g_report.size(), 2u);
  std::string path = first->get_player() ? "" : "";
  // The second load of the same path reuses the definition: an empty report.
  std::string file = temp_dir() + "/again.swf";
  FILE* f = fopen(file.c_str(), "wb");
  fwrite(swf.data(), 1, swf.size(), f);
  fclose(f);
  // This load puts the path into the player's keeping. The counter is reset only afterwards, so it
  // counts the second load alone, which still calls back once but with nothing in the map.
  ASSERT_TRUE(p->load_file(file.c_str()));
  g_report_calls = 0;
  ASSERT_TRUE(p->load_file(file.c_str()));
  EXPECT_EQ(g_report_calls, 1);
  EXPECT_TRUE(g_report.empty());
}

TEST_F(SwfReader, TagWithoutLoaderIsLoggedAndSkipped) {
  bytes swf = movie({tag(41, {1, 2, 3, 4}), show_frame(), red_square_shape(1), place_object2(place(1)), show_frame(),
                     end_tag()},
                    550, 400, 2);
  auto root = load_movie(swf);
  ASSERT_TRUE(root);
  EXPECT_TRUE(log.has("*** no tag loader for type 41")) << log.all();
  // Both frames were read, and the shape defined after the unknown tag is there, so the reader
  // skipped exactly that tag's body and stayed in step.
  EXPECT_EQ(root->get_movie_definition()->get_loading_frame(), 2);
  EXPECT_NE(root->get_movie_definition()->get_character_def(1), nullptr);
}

TEST_F(SwfReader, LoaderTableHoldsExactlyTheKnownTypes) {
  // Every loader added or removed must be changed in this list too. The loop covers 0 to 1023, all
  // that the 10-bit type field of a tag header can hold.
  std::vector<int> known = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                            22, 24, 26, 28, 32, 33, 34, 35, 36, 37, 39, 43, 45, 46, 48, 56, 57, 58, 59,
                            60, 61, 62, 64, 66, 69, 70, 73, 74, 75, 76, 77, 82, 83, 84, 86, 88};
  for (int t = 0; t < 1024; t++)
    EXPECT_EQ(gameswf::has_tag_loader(t), std::find(known.begin(), known.end(), t) != known.end()) << t;
}

TEST_F(SwfReader, ActionScript3MovieSaysOnceThatItsScriptsAreNotRunAndDrawsWhatItHas) {
  // FileAttributes: flags in the first byte, 0x08 ActionScript 3. DoABC: flags, name, the code.
  auto file_attributes = [](uint8_t flags) { return tag(69, {flags, 0, 0, 0}); };
  bytes name{'f', 'r', 'a', 'm', 'e', '1', 0};
  bytes doabc = tag(82, concat({{1, 0, 0, 0}, name, {16, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}), true);
  struct row {
    const char* name;
    std::vector<bytes> first;  // before the frame's shape
    bytes second;              // in the second frame
    // How many log lines must mention the unsupported scripts: one per movie, however many tags
    // call for it, and none without the flag or the code.
    size_t lines;
  } rows[] = {
      {"the flag and code in two frames", {file_attributes(0x08), doabc}, doabc, 1},
      {"code alone", {doabc}, doabc, 1},
      {"the flag alone", {file_attributes(0x08 | 0x01)}, {}, 1},
      {"an ActionScript 2 movie's file attributes", {file_attributes(0x01)}, {}, 0},
  };
  for (int flag : {0, 1})
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (flag ? ", deferred" : ""));
      player::set_create_load_flag(flag);
      auto* raster = new raster_handler(100, 100);
      gameswf::set_render_handler(raster);
      std::vector<bytes> tags = r.first;
      // The attributes and code go ahead of the shape, so a drawn square also shows that reading
      // went on past them.
      tags.insert(tags.end(), {red_square_shape(1), place_object2(place(1)), show_frame()});
      if (!r.second.empty()) tags.push_back(r.second);
      tags.insert(tags.end(), {show_frame(), end_tag()});
      log.lines.clear();
      auto root = load_movie(movie(tags, 100, 100, 2, 24, false, 9));
      ASSERT_TRUE(root);
      // Moves play past the first frame, so that in deferred mode the second frame's code tag also
      // gets its chance to add a line before they are counted.
      root->advance(1);
      root->advance(1);
      root->display();
      // The square covers the whole 100 px stage. Full red without green tells it from a white
      // background.
      EXPECT_EQ(raster->pixel(50, 50).r, 255);
      EXPECT_EQ(raster->pixel(50, 50).g, 0);
      size_t said = std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
        return l.find("ActionScript 3 scripts are not run") != std::string::npos;
      });
      EXPECT_EQ(said, r.lines) << log.all();
      gameswf::set_render_handler(nullptr);
    }
}

TEST_F(SwfReader, TagLongerThanItsParentIsCut) {
  // A shape tag claiming 1 MB inside a 60-byte movie; a sprite whose inner tag runs past the sprite.
  bytes body = red_square_shape(1);
  bytes lying = body;
  // Bytes 0 and 1 hold the tag's type and the long-form marker, and the length starts at byte 2,
  // lowest byte first. These three bytes make it 0x0FFFFF, or 1048575.
  lying[2] = 0xFF, lying[3] = 0xFF, lying[4] = 0x0F;
  // The long form is asked for so that the length sits in bytes of its own. At 40 bytes it would
  // otherwise fit in the low six bits of the first two.
  bytes inner = tag(26, bytes(40, 0), true);
  inner[2] = 0xFF;  // 255 bytes claimed, 40 there
  bytes sprite = define_sprite(2, 1, {inner});
  for (const bytes& t : {lying, sprite}) {
    log.lines.clear();
    auto root = load_movie(movie({t, show_frame(), end_tag()}));
    ASSERT_TRUE(root);
    EXPECT_TRUE(log.has("past its parent's end")) << log.all();
    // A movie with a cut tag must still be playable, not just loadable.
    root->advance(1);
  }
}

TEST_F(SwfReader, DeferredLoadingReadsFramesOnDemand) {
  player::set_create_load_flag(1);
  as_assembler script;
  script.trace_value(std::string("frame 3"));
  bytes swf = movie({red_square_shape(1), place_object2(place(1)), show_frame(), show_frame(), frame_label("three"),
                     do_action(script.finish()), show_frame(), end_tag()},
                    550, 400, 3, 24, true);
  auto root = load_movie(swf);
  ASSERT_TRUE(root);
  // Loading has read the first frame only. The jump to the label then has to read on until it
  // finds the label in the third frame.
  EXPECT_EQ(root->get_movie_definition()->get_loading_frame(), 1);
  EXPECT_TRUE(root->goto_labeled_frame("three"));
  // Frames count from 0, so the third is 2. Comparing the whole trace list also shows that its
  // script ran exactly once.
  EXPECT_EQ(root->get_current_frame(), 2);
  EXPECT_EQ(log.traces, std::vector<std::string>{"frame 3"});
}

}  // namespace
}  // namespace swftest
