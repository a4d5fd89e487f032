// The animation file reader against whole files and against each way a file
// can be wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "GAFReader.h"

namespace {

// Returns a sample file from the fuzzer's corpus unchanged, whitespace included. A file that
// cannot be opened gives an empty text, which the reader then refuses, so a wrong path shows up as
// a failed read and not as a crash.
std::string Corpus(const char* name) {
  std::ifstream in(std::string(TOVEL_SOURCE_DIR) + "/tests/gaf/corpus/gaf_reader_fuzzer/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one read with a reader of its own, so no error text carries over between calls. The text is
// copied out before the reader goes away, and it is set after a successful read too, replacing
// what the caller had there.
bool Read(const std::string& text, gaf::GAFFile* file, std::string* error) {
  gaf::GAFReader reader;
  bool ok = reader.read(text.data(), text.size(), "test.gaf", file);
  *error = reader.error();
  return ok;
}

TEST(GafReader, ReadsAWholeAnimation) {
  gaf::GAFFile file;
  std::string error;
  ASSERT_TRUE(Read(Corpus("cat.gaf"), &file, &error)) << error;
  EXPECT_EQ(file.sceneWidth, 200);
  EXPECT_EQ(file.sceneFps, 24);
  EXPECT_EQ(file.sceneColor[0], 255);
  EXPECT_EQ(file.sceneColor[3], 0);

  // Filled in by regionById as a second result: the atlas that holds the region found.
  const gaf::GAFTextureAtlas* atlas = nullptr;
  const gaf::GAFAtlasRegion* region = file.regionById(1, &atlas);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(atlas->image, "cat.png");
  EXPECT_EQ(region->width, 32);
  EXPECT_EQ(region->pivotX, 16);
  ASSERT_NE(file.soundById(7), nullptr);
  EXPECT_EQ(file.soundById(7)->source, "meow.mp3");
  // An id that no sound has gives a null pointer, not an error.
  EXPECT_EQ(file.soundById(8), nullptr);

  const gaf::GAFTimeline& root = file.timelines.front();
  EXPECT_EQ(root.name, "root");
  // The timeline lasts three frames but lists only two records. A position in frames is therefore
  // not a frame number; each record carries its own index.
  EXPECT_EQ(root.framesCount, 3u);
  ASSERT_EQ(root.frames.size(), 2u);
  const gaf::GAFAnimationFrame& first = root.frames[0];
  ASSERT_EQ(first.states.size(), 2u);
  EXPECT_EQ(first.states[0].matrix[4], 10);
  EXPECT_EQ(first.states[1].matrix[0], 1);  // no matrix: identity
  EXPECT_FLOAT_EQ(first.states[1].alpha, 0.5f);
  ASSERT_EQ(first.actions.size(), 1u);
  EXPECT_EQ(first.actions[0].kind, 4);
  EXPECT_EQ(first.actions[0].params[0], "gafPlaySound");
  // The fourth parameter is JSON inside a JSON text. The reader only undoes the escaping and hands
  // it on as plain text, without reading the values in it.
  EXPECT_EQ(first.actions[0].params[3], "{\"id\":7,\"action\":2,\"repeat\":999}");
  EXPECT_EQ(root.frames[1].actions[0].params[0], "");  // no parameters: four empty texts
  ASSERT_EQ(root.sequences.size(), 1u);
  EXPECT_EQ(root.sequences[0].length(), 3u);

  const gaf::GAFTimeline* tail = file.timelineByName("tail");
  ASSERT_NE(tail, nullptr);
  // Compares addresses: looking up by id and by name must lead to the same timeline, not to two
  // equal copies.
  EXPECT_EQ(file.timelineById(5), tail);
  EXPECT_EQ(tail->frames[1].actions[0].params[3], "42");
}

// Each row is one change to a minimal good file, and the reason the reader gives.
struct BadFile {
  // Either a whole file, passed on as it stands, or a fragment with the word TIMELINES, which the
  // test completes with a valid beginning.
  const char* text;
  // A part of the reader's message is enough, so the wording around it may change.
  const char* reason;
};

TEST(GafReader, RefusesWrongFilesWithTheirReason) {
  // Ends in a comma with the outer object still open, so a fragment can go on with further members
  // and has to bring the closing brace itself.
  const std::string head = R"({"format":"tovel-gaf","version":"1.0","scene":{"width":1,"height":1,"fps":1},)";
  // Some rows sit right at a limit: 4294967296 is one more than 32 bits can hold, and 1e999 is too
  // large for a double. Frame indexes count from 1, so index 2 is out of range in a timeline of
  // one frame. Nesting is tried both directly, timeline 0 placing itself, and in a circle through
  // timeline 1.
  const BadFile cases[] = {
      {"", "empty"},
      {"not json", "no JSON"},
      {"[1,2]", "no JSON object"},
      {R"({"format":"other","version":"1.0"})", "format \"other\""},
      {R"({"format":"tovel-gaf","version":"2.0"})", "cannot be played"},
      {R"({"format":"tovel-gaf","version":1})", "\"version\" is no string"},
      {R"({"format":"tovel-gaf","version":"1.0","scene":{"width":1,"height":1,"fps":0},"timelines":[]})",
       "\"fps\" is out of range"},
      {R"({"format":"tovel-gaf","version":"1.0","scene":{"width":1e999,"height":1,"fps":1},"timelines":[]})",
       "\"width\" is out of range"},
      {"TIMELINES[]}", "no timeline"},
      {"TIMELINES[{\"id\":0,\"framesCount\":4294967296}]}", "\"framesCount\" is out of range"},
      {"TIMELINES[{\"id\":0.5,\"framesCount\":1}]}", "\"id\" is no integer"},
      {"TIMELINES[{\"id\":0,\"framesCount\":2,\"frames\":[{\"index\":2},{\"index\":1}]}]}", "increasing order"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"frames\":[{\"index\":2}]}]}", "\"index\" is out of range"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"frames\":[{\"index\":1,\"states\":[{\"object\":3}]}]}]}",
       "unknown object 3"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"objects\":[{\"id\":1,\"type\":\"region\",\"ref\":9}]}]}",
       "refers to nothing"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"objects\":[{\"id\":1,\"type\":\"timeline\",\"ref\":0}]}]}",
       "nested in itself"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"objects\":[{\"id\":1,\"type\":\"timeline\",\"ref\":1}]},"
       "{\"id\":1,\"framesCount\":1,\"objects\":[{\"id\":1,\"type\":\"timeline\",\"ref\":0}]}]}",
       "nested in itself"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1},{\"id\":0,\"framesCount\":1}]}", "timeline id 0 repeats"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"frames\":[{\"index\":1,\"actions\":[{\"kind\":5}]}]}]}",
       "\"kind\" is out of range"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"frames\":[{\"index\":1,\"actions\":[{\"kind\":4,"
       "\"params\":[\"a\",\"b\",\"c\",\"d\",\"e\"]}]}]}]}",
       "more than four"},
      {"TIMELINES[{\"id\":0,\"framesCount\":1,\"frames\":[{\"index\":1,\"states\":[]}],\"objects\":[],"
       "\"sequences\":[{\"name\":\"s\",\"start\":1,\"end\":2}]}]}",
       "\"end\" is out of range"},
      {"\"sounds\":[{\"id\":1,\"source\":\"../../secret.mp3\"}],TIMELINES[{\"id\":0,\"framesCount\":1}]}",
       "leaves the animation's folder"},
      {"\"sounds\":[{\"id\":1,\"source\":\"/etc/passwd\"}],TIMELINES[{\"id\":0,\"framesCount\":1}]}",
       "no relative file name"},
      {"\"atlases\":[{\"id\":1,\"image\":\"a.png\",\"regions\":[{\"id\":1,\"x\":0,\"y\":0,\"width\":0,\"height\":1}]}],"
       "TIMELINES[{\"id\":0,\"framesCount\":1}]}",
       "\"width\" is out of range"},
      {"\"atlases\":[{\"id\":1,\"image\":\"a.png\",\"regions\":[]},{\"id\":1,\"image\":\"b.png\",\"regions\":[]}],"
       "TIMELINES[{\"id\":0,\"framesCount\":1}]}",
       "atlas id 1 repeats"},
  };
  for (const BadFile& c : cases) {
    std::string text = c.text;
    size_t at = text.find("TIMELINES");
    // Text before the word stays in front of the timelines, which is how rows add sounds or
    // atlases. TIMELINES has 9 letters, so "TIMELINES[]}" becomes head followed by
    // "timelines":[]}.
    if (at != std::string::npos) text = head + text.substr(0, at) + "\"timelines\":" + text.substr(at + 9);
    gaf::GAFFile file;
    // A marker that no row has as its format. If it is still there after the read, the reader did
    // not write to the output before it had accepted the whole file.
    file.format = "untouched";
    std::string error;
    EXPECT_FALSE(Read(text, &file, &error)) << text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << text << " -> " << error;
    EXPECT_EQ(file.format, "untouched") << "a refused file leaves the output alone";
  }
}

TEST(GafReader, RefusesAFileLargerThanTheBoundAndDeepNesting) {
  gaf::GAFFile file;
  std::string error;
  // One byte over the limit. A text of blanks would be refused for its content as well, so the
  // message is checked to make sure that the size was the reason.
  std::string big(gaf::GAFReader::kMaxFileBytes + 1, ' ');
  EXPECT_FALSE(Read(big, &file, &error));
  EXPECT_NE(error.find("larger"), std::string::npos);
  // Balanced brackets, so the depth is the trouble and not the syntax. The read has to come back
  // with a refusal instead of using up the stack; which reason it gives is left open.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(Read(deep, &file, &error));
}

// Timelines 0..count-1, each placing `fanOut` objects of the next one; the
// last places one region.
std::string Chain(int count, int fanOut) {
  // Everything but the chain itself is valid and as small as possible, so a refusal can only come
  // from the depth or the number of objects.
  std::string text = R"({"format":"tovel-gaf","version":"1.0","scene":{"width":1,"height":1,"fps":1},)"
                     R"("atlases":[{"id":1,"image":"a.png","regions":[{"id":1,"x":0,"y":0,"width":1,"height":1}]}],)"
                     R"("timelines":[)";
  for (int t = 0; t < count; ++t) {
    text += (t ? "," : "") + std::string("{\"id\":") + std::to_string(t) + ",\"framesCount\":1,\"objects\":[";
    // The last timeline has no next one to place. Its region ends the chain, so each reference
    // leads to something that exists.
    if (t == count - 1) {
      text += R"({"id":1,"type":"region","ref":1})";
    } else {
      // Object ids run from 1 to fanOut within each timeline. The reference points to a timeline
      // further down in the text, so it cannot be resolved at the moment it is read. Chain(3, 2)
      // gives timeline 0 two objects of timeline 1, which has two of timeline 2, so the region is
      // built 4 times.
      for (int o = 0; o < fanOut; ++o)
        text += (o ? "," : "") + std::string("{\"id\":") + std::to_string(o + 1) +
                ",\"type\":\"timeline\",\"ref\":" + std::to_string(t + 1) + "}";
    }
    text += "]}";
  }
  return text + "]}";
}

TEST(GafReader, RefusesTimelinesThatWouldBuildTooManyObjects) {
  // Nesting is walked without recursion, and each object made of a timeline
  // builds everything nested in it: depth and total are bounded.
  const struct {
    // A chain of n timelines has n - 1 steps of nesting, so kMaxNesting + 1 timelines are just
    // allowed and one more is refused. With a fan-out of 1 only the depth grows, while the short
    // chains with 2 or 3 test the total.
    int count, fanOut;
    const char* reason;  // nullptr: read
  } cases[] = {
      {gaf::GAFReader::kMaxNesting + 1, 1, nullptr},
      {gaf::GAFReader::kMaxNesting + 2, 1, "nests timelines deeper than"},
      {50000, 1, "nests timelines deeper than"},
      {20, 2, "builds more than"},  // 2^19 objects from 20 timelines
      {10, 3, nullptr},             // 3^9 = 19683 regions and their timelines
  };
  for (const auto& c : cases) {
    gaf::GAFFile file;
    std::string error;
    bool ok = Read(Chain(c.count, c.fanOut), &file, &error);
    // A row without a reason must be read, and a row with one must be refused.
    EXPECT_EQ(ok, c.reason == nullptr) << c.count << "x" << c.fanOut << " " << error;
    if (c.reason) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

TEST(GafReader, PlaysVersionsOfItsMajorVersionOnly) {
  // The part before the dot is read as a number, so "01.0" counts as version 1, and a later minor
  // version such as "1.12" is accepted. An empty text, a sign or a letter next to the digits makes
  // the version unplayable.
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"1.0", true}, {"1.12", true}, {"2.0", false},
                                                {"0.9", false}, {"", false},   {"x1", false},  {"1x", false},
                                                {"-1", false},  {"01.0", true}};
  for (const auto& [version, playable] : cases)
    EXPECT_EQ(gaf::GAFReader::isVersionPlayable(version), playable) << version;
}

}  // namespace
