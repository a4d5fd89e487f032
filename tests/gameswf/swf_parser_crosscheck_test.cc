// Debian's swfparser (python3-yaswfp) reads a movie from the tests' writer,
// and the player reads the same bytes: both must find the same shapes,
// placements, sprites, buttons and actions. A misreading shared by the writer
// and the player cannot pass this.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

// Prints one line per tag of interest, in file order. The wording, spacing and field order must
// match the lines the test builds from the player, as they are compared as strings. Bitmap fills
// (types 64 and up) carry their bitmap id, as in "65/3". Tags inside a sprite are marked with the
// sprite's id and those on the main timeline with 0. Action names lose their "Action" prefix, and
// pushes are left out.
const char* kSummary = R"PY(
import sys
from yaswfp import swfparser
p = swfparser.parsefile(sys.argv[1])
h = p.header
print("header", h.Signature, h.Version, h.FrameCount)
def walk(tags, where):
    for t in tags:
        n = t.name
        if n.startswith("DefineShape"):
            b = t.ShapeBounds
            fills = t.Shapes.FillStyles.FillStyles
            kinds = ",".join(str(f.FillStyleType) + ("/" + str(f.BitmapId) if f.FillStyleType >= 64 else "") for f in fills)
            edges = sum(1 for r in t.Shapes.ShapeRecords if r.name in ("StraightEdgeRecord", "CurvedEdgeRecord"))
            print("shape", t.ShapeId, b[0], b[1], b[2], b[3], kinds, edges)
        elif n == "PlaceObject2":
            m = t.Matrix
            print("place", where, t.Depth, t.CharacterId, m.TranslateX or 0, m.TranslateY or 0, getattr(t, "Name", "-"))
        elif n == "DefineSprite":
            print("sprite", t.CharacterID, t.FrameCount, len(t.ControlTags))
            walk(t.ControlTags, t.CharacterID)
        elif n == "DefineButton2":
            print("button", t.ButtonId, len(t.Characters), len(t.Actions))
        elif n == "DoAction":
            print("actions", where, " ".join(a.name[6:] for a in t.Actions if a.name != "ActionPush"))
        elif n == "FrameLabel":
            print("label", where, t.Name)
walk(p.tags, 0)
)PY";

// Writes the script to the temp directory and returns what it prints, one entry per line. Standard
// error is merged in, so a Python traceback turns up among the lines and shows in the failed
// comparison. If the process cannot be started the result is empty.
std::vector<std::string> run_swfparser(const std::string& path) {
  std::string script = temp_dir() + "/summary.py";
  std::ofstream(script) << kSummary;
  std::string cmd = "/usr/bin/python3 " + script + " " + path + " 2>&1";
  std::vector<std::string> lines;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return lines;
  std::array<char, 4096> buf;
  while (fgets(buf.data(), buf.size(), f)) {
    std::string l = buf.data();
    // fgets keeps the newline, which would spoil the string comparison. A line longer than the
    // buffer would come back in pieces.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  pclose(f);
  return lines;
}

TEST(SwfCrossCheck, SwfparserReadsWhatThePlayerReads) {
  if (access("/usr/bin/swfparser", X_OK) != 0) GTEST_SKIP() << "swfparser (python3-yaswfp) is not installed";
  player_log log;
  shape_builder s1;
  // Shape 1 has one solid fill and an outline. Shape 2 below has two bitmap fills, both from
  // bitmap 3, which the movie defines ahead of it.
  s1.rect(s1.add_fill({0, {255, 0, 0}}), 0, 0, 2000, 1000, s1.add_line(20, {0, 0, 0}));
  shape_builder s2;
  s2.circle(s2.add_fill({0x41, {}, 3, 20}), 3000, 3000, 900);
  // swfparser reads signed bit fields as unsigned: the movie keeps to positive coordinates.
  s2.rect(s2.add_fill({0x40, {}, 3, 40}), 500, 700, 1100, 1100);
  std::vector<color> px(4, color{1, 2, 3});
  as_assembler body;
  // The function returns a + 1. The script calls it with 41, pushing the argument, then the
  // argument count, then the name, so the trace must be 42.
  body.push({S("a")}).op(A_GET_VARIABLE).push({1}).op(A_ADD2).op(A_RETURN);
  as_assembler script;
  script.constant_pool({"x"}).define_function("f", {"a"}, body).push({41, 1, S("f")}).op(A_CALL_FUNCTION).op(A_TRACE);
  // The variable is set through a slash path and read back at the end of the test as "clip.v", so
  // both spellings must reach the same clip.
  script.push({S("/clip:v"), S("set")}).op(A_SET_VARIABLE).op(A_STOP);
  as_assembler press;
  press.trace_value(S("pressed"));
  // The order of tags here fixes the order of the expected lines. The movie has one frame and is
  // written compressed, hence the CWS in the header line.
  bytes swf = movie({lossless(20, 3, 5, 2, 2, px), s1.define(2, 1), s2.define(83, 2),
                     define_sprite(4, 3, {place_object2(place(1).at(100, 200)), show_frame(), frame_label("mid"),
                                          show_frame(), remove_object2(1), show_frame(), end_tag()}),
                     define_button2(5, {{0x0F, 1, 1}}, {{0x0004, press.finish()}, {0x0008, press.finish()}}),
                     place_object2(place(4).named("clip").at(300, 4000)), place_object2(place(2).at_depth(2).scaled(2)),
                     place_object2(place(5).at_depth(3).at(7000, 0)), do_action(script.finish()), show_frame(),
                     end_tag()},
                    400, 300, 1, 12, true);
  std::string path = temp_dir() + "/crosscheck.swf";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(swf.data()), static_cast<long>(swf.size()));
  std::vector<std::string> theirs = run_swfparser(path);

  auto root = load_movie(swf);
  ASSERT_TRUE(root);
  gameswf::movie_def_impl* def = root->get_movie_definition();
  std::vector<std::string> ours;
  auto line = [&](std::ostringstream& o) { ours.push_back(o.str()); };
  {
    std::ostringstream o;
    // The signature is written as a literal; only the version and the frame count come from the
    // player.
    o << "header CWS " << root->get_movie_version() << " " << root->get_frame_count();
    line(o);
  }
  auto shape_line = [&](int id) {
    auto* sd = dynamic_cast<gameswf::shape_def*>(def->get_character_def(id));
    std::ostringstream o;
    // A missing or wrongly typed character gives an empty line, which shows up as a difference
    // instead of crashing the test.
    if (!sd) return o.str();
    gameswf::rect b = sd->get_bound();
    // Bounds go out as x min, x max, y min, y max, the order in which a SWF rectangle stores them
    // and the script prints them.
    o << "shape " << id << " " << b.m_x_min << " " << b.m_x_max << " " << b.m_y_min << " " << b.m_y_max << " ";
    for (size_t i = 0; i < sd->fills().size(); i++) {
      const auto& f = sd->fills()[i];
      if (i) o << ",";
      // Maps the player's fill kinds back to the file's type numbers, so shape 2 ends in
      // "65/3,64/3". Any kind that is neither solid nor clipped is printed as 64, which is enough
      // for the fills used here.
      if (f.m_kind == gameswf::fill_style::SOLID) o << 0;
      else o << (f.m_kind == gameswf::fill_style::BITMAP_CLIP ? 65 : 64) << "/" << f.m_bitmap_id;
    }
    return o.str();
  };
  auto place_line = [&](int where, const gameswf::place_object_tag* t) {
    std::ostringstream o;
    // The third column of the matrix is the translation in twips. Scale is not compared. An
    // unnamed placement prints "-", the script's default.
    o << "place " << where << " " << t->m_depth << " " << t->m_character_id << " " << t->m_matrix.m_[0][2] << " "
      << t->m_matrix.m_[1][2] << " " << (t->m_has_name ? t->m_name : "-");
    return o.str();
  };
  // Shapes: ours carry no edge count, theirs do (checked below against the writer's).
  std::vector<std::string> theirs_cmp;
  // For shapes the last field, the edge count, is cut off. Action lines are dropped altogether, as
  // the player side builds none; both are checked separately further down.
  for (const auto& l : theirs) {
    if (l.rfind("shape ", 0) == 0) theirs_cmp.push_back(l.substr(0, l.rfind(' ')));
    else if (l.rfind("actions", 0) != 0) theirs_cmp.push_back(l);
  }
  ours.push_back(shape_line(1));
  ours.push_back(shape_line(2));
  auto* sprite = dynamic_cast<gameswf::sprite_def*>(def->get_character_def(4));
  ASSERT_TRUE(sprite);
  ours.push_back("sprite 4 " + std::to_string(sprite->get_frame_count()) + " 6");  // six tags before End
  // Placements are listed before labels, whatever their order in the file. That matches the script
  // only because the sprite's single placement comes before its single label; a placement added
  // after the label would need these loops changed.
  for (const auto& frame : sprite->m_frames)
    for (const auto& t : frame)
      if (auto* p = dynamic_cast<gameswf::place_object_tag*>(t.get())) ours.push_back(place_line(4, p));
  for (const auto& l : sprite->m_labels) ours.push_back("label 4 " + l.first);
  auto* button = dynamic_cast<gameswf::button_def*>(def->get_character_def(5));
  ASSERT_TRUE(button);
  // One button record and two action blocks are expected, giving "button 5 1 2".
  ours.push_back("button 5 " + std::to_string(button->m_records.size()) + " " + std::to_string(button->m_actions.size()));
  for (const auto& t : def->m_frames[0])
    if (auto* p = dynamic_cast<gameswf::place_object_tag*>(t.get())) ours.push_back(place_line(0, p));
  EXPECT_EQ(theirs_cmp, ours);

  // Edge counts as written: 4 straight edges; 8 curves and 4 straight edges.
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), shape_line(1) + " 4"), theirs.end());
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), shape_line(2) + " 12"), theirs.end());
  // The list is flat: the function's body (GetVariable, Add2, Return) comes straight after
  // DefineFunction, ahead of the actions that follow the definition.
  EXPECT_NE(std::find(theirs.begin(), theirs.end(),
                      "actions 0 ConstantPool DefineFunction GetVariable Add2 Return CallFunction Trace SetVariable Stop"),
            theirs.end())
      << ::testing::PrintToString(theirs);
  EXPECT_EQ(log.traces, std::vector<std::string>{"42"});
  EXPECT_EQ(root->get_variable("clip.v"), "set");
}

}  // namespace
}  // namespace swftest
