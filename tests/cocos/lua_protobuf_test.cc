// The module "protobuf.c" as scripts call it, against the real protocol-buffer
// compiler: descriptor sets and reference encodings made by protoc, and the
// module's encodings read back by protoc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lua_test_support.h"

using cocos_test::LuaModuleFixture;
using cocos_test::TempDir;

namespace {

// The build supplies the directory as a macro. It is the import root for each protoc run on
// note.proto and school.proto, so descriptor sets name those files without a path.
const std::string kProtoDir = TOVEL_PROTO_DIR;

// Stream-buffer iterators copy bytes as they are, without skipping white space. A file that cannot
// be opened gives an empty string and no error, so the mistake shows up only in the caller's later
// checks.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Before each test protoc compiles the schemas, and the resulting descriptor sets become Lua
// globals. A test then registers a set, calls encode or decode from a script, and either checks
// the result in Lua or carries the bytes back through GetBytes and ProtocDecode for protoc to
// judge. Each test registers g_all itself and expects the count 2, so it relies on starting with
// nothing registered.
class ProtobufLuaTest : public LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    // With --include_imports the set holds note.proto and the school.proto it imports, which is
    // why registering it reports 2 files.
    ASSERT_EQ(Protoc("-I" + kProtoDir + " --include_imports --descriptor_set_out=" + Path("all.pb") + " note.proto"), 0);
    // The same compilation without the imports gives a set that cannot stand alone, needed for the
    // test of a missing import.
    ASSERT_EQ(Protoc("-I" + kProtoDir + " --descriptor_set_out=" + Path("note.pb") + " note.proto"), 0);
    SetBytes("g_all", ReadBytes(Path("all.pb")));
    SetBytes("g_note_only", ReadBytes(Path("note.pb")));
    ASSERT_EQ(Run("pb = protobuf.c"), 0);
  }

  std::string Path(const std::string& name) const { return data_.path() + "/" + name; }
  // Returns the status from std::system, 0 on success. Arguments pass through a shell, so paths
  // with spaces would be split.
  static int Protoc(const std::string& args) { return std::system(("protoc " + args + " 2>&1").c_str()); }

  // The length is passed explicitly because descriptor sets and messages contain zero bytes, which
  // would cut off a C string.
  static void SetBytes(const char* name, const std::string& bytes) {
    lua_pushlstring(L(), bytes.data(), bytes.size());
    lua_setglobal(L(), name);
  }
  static std::string GetBytes(const char* name) {
    lua_getglobal(L(), name);
    size_t n = 0;
    const char* s = lua_tolstring(L(), -1, &n);
    // The bytes are copied before the pop, since Lua guarantees the pointer only while the value
    // is on the stack. A global that is nil gives a null pointer and so an empty string.
    std::string bytes = s ? std::string(s, n) : std::string();
    lua_pop(L(), 1);
    return bytes;
  }
  // protoc's text form of bytes of the given type.
  std::string ProtocDecode(const std::string& type, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the whole message is on disk
    // before protoc opens it.
    std::ofstream(Path("in.bin"), std::ios::binary) << bytes;
    // Removing the last output keeps an earlier result from being read if the command never runs.
    std::remove(Path("out.txt").c_str());
    // The exit status is not looked at. Error text goes into the same file, so a failed decode
    // appears in the caller's comparison instead of the expected fields.
    std::system(("protoc -I" + kProtoDir + " --decode=" + type + " note.proto < " + Path("in.bin") + " > " +
                 Path("out.txt") + " 2>&1")
                    .c_str());
    return ReadBytes(Path("out.txt"));
  }
};

// Every kind of field goes out and comes back as it was, 64-bit extremes as text.
TEST_F(ProtobufLuaTest, TablesRoundTripThroughEveryKindOfField) {
  // The chunk returns 1 only after its last assert, so any other value means a failed step, and
  // AllLog is printed. 64-bit values come back as numbers where a double is exact, such as
  // -9007199254740992 (-2^53), and as decimal text at the extremes; map keys follow suit, with 7 a
  // number and the lowest int64 a string. An enum given as 2 returns as its name SECOND, and
  // Wang's unset age returns as the default 7. Only the oneof member that was set appears, so room
  // is 'A1' and seat is nil.
  EXPECT_EQ(Run(R"lua(
    assert(pb.register(g_all) == 2)
    local lesson = {
      title = '数学 lesson', length = 45.25, ratio = 0.5,
      big = '-9223372036854775808', ubig = '18446744073709551615',
      s32 = -2147483648, s64 = -9007199254740992, f32 = 4294967295, f64 = 2^53,
      sf32 = -1, sf64 = '9223372036854775807', u32 = 0, live = true, blob = '\0\1\255',
      pupils = {{name = 'Li', age = 9, grade = 'SECOND', scores = {90, -5, 0}}, {name = 'Wang', grade = 2}},
      next = {title = 'after', next = {seat = 4}},
      marks = {Li = 3, Wang = -1},
      room = 'A1',
      tags = {'x', '', 'z'},
      by_id = {[7] = {name = 'Zhao'}, ['-9223372036854775808'] = {name = 'Qian'}},
    }
    local bytes = assert(pb.encode('school.Lesson', lesson))
    local t = assert(pb.decode('school.Lesson', bytes))
    assert(t.title == '数学 lesson' and t.length == 45.25 and t.ratio == 0.5)
    assert(t.big == '-9223372036854775808' and t.ubig == '18446744073709551615', t.big)
    assert(t.s32 == -2147483648 and t.s64 == -9007199254740992 and t.f32 == 4294967295 and t.f64 == 2^53)
    assert(t.sf32 == -1 and t.sf64 == '9223372036854775807' and t.u32 == 0 and t.live == true)
    assert(t.blob == '\0\1\255')
    assert(#t.pupils == 2)
    local p = t.pupils[1]
    assert(p.name == 'Li' and p.age == 9 and p.grade == 'SECOND' and #p.scores == 3)
    assert(p.scores[1] == 90 and p.scores[2] == -5 and p.scores[3] == 0)
    assert(t.pupils[2].grade == 'SECOND' and t.pupils[2].age == 7)
    assert(t.next.title == 'after' and t.next.next.seat == 4 and t.next.next.room == nil)
    assert(t.next.next.next == nil)
    assert(t.marks.Li == 3 and t.marks.Wang == -1)
    assert(t.room == 'A1' and t.seat == nil)
    assert(#t.tags == 3 and t.tags[1] == 'x' and t.tags[2] == '' and t.tags[3] == 'z')
    assert(t.by_id[7].name == 'Zhao' and t.by_id['-9223372036854775808'].name == 'Qian')
    -- the decoded table encodes to the same bytes' meaning again
    local again = assert(pb.decode('school.Lesson', assert(pb.encode('school.Lesson', t))))
    assert(again.big == t.big and again.pupils[2].name == 'Wang' and again.by_id[7].age == 7)

    local note = assert(pb.decode('school.v3.Note', assert(pb.encode('school.v3.Note',
        {text = '好', mood = 'HAPPY', marks = {-1, 0, '-9223372036854775808'}, lesson = {seat = 1}}))))
    assert(note.text == '好' and note.mood == 'HAPPY' and note.marks[3] == '-9223372036854775808')
    assert(note.lesson.seat == 1 and note.lesson.title == 'untitled')
    return 1)lua"),
            1)
      << AllLog();
}

// Bytes protoc made from text decode to the table that text describes; absent fields
// give their defaults.
TEST_F(ProtobufLuaTest, BytesMadeByProtocDecodeToTheExpectedTable) {
  // In this raw string the backslashes reach protoc, which reads \000\377 as octal, bytes 0 and
  // 255; the script checks the same bytes in Lua's decimal form '\0\255'. The value
  // -9007199254740993 is one beyond -2^53, so a double cannot hold it and the script must receive
  // text.
  std::ofstream(Path("lesson.txt")) << R"(title: "语文"
length: 45.5
big: -9007199254740993
ubig: 18446744073709551615
s32: -5
f64: 12
live: true
blob: "\000\377"
pupils { name: "Li" age: 9 grade: SECOND scores: [90, 85] }
pupils { name: "Wang" }
marks { key: "Li" value: 3 }
by_id { key: 5 value { name: "Sun" } }
seat: 12
next { title: "next" }
tags: "a"
)";
  // Only standard output is redirected, so protoc's complaints stay in the test's output and never
  // mix with the encoded bytes.
  ASSERT_EQ(std::system(("protoc -I" + kProtoDir + " --encode=school.Lesson school.proto < " + Path("lesson.txt") +
                         " > " + Path("lesson.bin"))
                            .c_str()),
            0);
  SetBytes("g_bytes", ReadBytes(Path("lesson.bin")));
  // Absent scalars read as their defaults, and absent repeated and map fields as empty tables, but
  // an absent message or oneof member is nil. In the last check '\16\7' is written by hand: byte
  // 16 is field 2 shifted left by 3 with wire type 0, followed by the value 7, so mood receives a
  // number its enum lacks.
  EXPECT_EQ(Run(R"lua(
    assert(pb.register(g_all) == 2)
    local t = assert(pb.decode('school.Lesson', g_bytes))
    assert(t.title == '语文' and t.length == 45.5 and t.ratio == 0)
    assert(t.big == '-9007199254740993' and t.ubig == '18446744073709551615', t.big)
    assert(t.s32 == -5 and t.f64 == 12 and t.live == true and t.blob == '\0\255')
    assert(#t.pupils == 2)
    assert(t.pupils[1].grade == 'SECOND' and t.pupils[1].scores[2] == 85)
    local wang = t.pupils[2]
    assert(wang.name == 'Wang' and wang.age == 7 and wang.grade == 'FIRST')
    assert(type(wang.scores) == 'table' and #wang.scores == 0)
    assert(t.marks.Li == 3 and t.by_id[5].name == 'Sun')
    assert(t.seat == 12 and t.room == nil)
    assert(t.next.title == 'next' and t.next.next == nil and t.next.live == false)
    assert(#t.tags == 1 and t.tags[1] == 'a')

    local empty = assert(pb.decode('school.Lesson', ''))
    assert(empty.title == 'untitled' and empty.length == 0 and empty.big == 0 and empty.live == false)
    assert(empty.blob == '' and empty.next == nil and empty.seat == nil and empty.room == nil)
    assert(next(empty.marks) == nil and #empty.pupils == 0)
    -- an open enum keeps a number it does not list
    assert(pb.decode('school.v3.Note', '\16\7').mood == 7)
    return 1)lua"),
            1)
      << AllLog();
}

// What the module encodes, protoc reads as the same message.
TEST_F(ProtobufLuaTest, ProtocReadsWhatTheModuleEncodes) {
  // Explicit false is written out rather than dropped as a default, and 2^53 is given as a Lua
  // number to show that a 64-bit field takes one as long as it is whole. The encoded strings stay
  // in globals for the C++ side to fetch.
  EXPECT_EQ(Run(R"lua(
    assert(pb.register(g_all) == 2)
    g_lesson = assert(pb.encode('school.Lesson', {
      title = 'Lesson', big = '-9223372036854775808', ubig = 2^53, live = false,
      pupils = {{name = 'Li', grade = 'SECOND', scores = {1, 2}}}, marks = {Li = 3},
      next = {seat = 7}, blob = '\1\2'}))
    g_note = assert(pb.encode('school.v3.Note', {text = 'hi', mood = 'HAPPY', marks = {-3, 3}}))
    return 1)lua"),
            1)
      << AllLog();
  std::string lesson = ProtocDecode("school.Lesson", GetBytes("g_lesson"));
  // Each piece is searched for separately, so the order of fields does not matter. The blocks are
  // complete from brace to brace, though: the pupils block has no age line, which shows that the
  // default 7 is not written for a field the table left out.
  for (const char* line : {"title: \"Lesson\"\n", "big: -9223372036854775808\n", "ubig: 9007199254740992\n",
                           "live: false\n", "pupils {\n  name: \"Li\"\n  grade: SECOND\n  scores: 1\n  scores: 2\n}\n",
                           "marks {\n  key: \"Li\"\n  value: 3\n}\n", "next {\n  seat: 7\n}\n",
                           "blob: \"\\001\\002\"\n"})
    EXPECT_NE(lesson.find(line), std::string::npos) << line << " in\n" << lesson;
  // Here the whole text is compared, so an extra field or an error message from protoc fails the
  // test too.
  EXPECT_EQ(ProtocDecode("school.v3.Note", GetBytes("g_note")), "text: \"hi\"\nmood: HAPPY\nmarks: -3\nmarks: 3\n");
}

// A set is added whole or not at all; files already there are skipped, a file of
// the same name with other content refused.
TEST_F(ProtobufLuaTest, DescriptorSetsAreAddedWholeOrNotAtAll) {
  TempDir other;
  // The file name matches the registered one on purpose, while package and message differ, so only
  // the name can cause the clash.
  other.Write("school.proto", "syntax = \"proto2\";\npackage other;\nmessage Thing { optional int32 n = 1; }\n");
  ASSERT_EQ(Protoc("-I" + other.path() + " --descriptor_set_out=" + Path("other.pb") + " school.proto"), 0);
  SetBytes("g_other", ReadBytes(Path("other.pb")));
  // The order of these calls matters. The set without its import must come first, while
  // school.proto is still unknown; once g_all has added both files, that same set is accepted and
  // adds 0. The clashing set comes last, to show that its refusal leaves other.Thing unknown and
  // school.Lesson usable.
  EXPECT_EQ(Run(R"lua(
    local n, e = pb.register(g_note_only)
    assert(n == nil and e:find('imports school.proto, which is neither registered nor in the set', 1, true), e)
    assert(pb.encode('school.Lesson', {}) == nil, 'nothing of the failed set stays')
    assert(pb.register(g_all) == 2)
    assert(pb.register(g_all) == 0)
    assert(pb.register(g_note_only) == 0)
    n, e = pb.register(g_other)
    assert(n == nil and e:find('school.proto is already registered with other content', 1, true), e)
    assert(pb.decode('other.Thing', '') == nil)
    assert(pb.decode('school.Lesson', '').title == 'untitled', 'the registered types still work')
    return 1)lua"),
            1)
      << AllLog();
}

// Bad arguments and bad bytes give nil and a message naming what is wrong (and the
// place in the table); the module never raises a Lua error for them.
TEST_F(ProtobufLuaTest, BadInputGivesNilAndAMessage) {
  // The helpers are globals because the cases below run as separate chunks. varint writes seven
  // bits at a time, lowest first: 300 gives 300 % 128 + 128 = 172, then 2. In nested, the bytes
  // 130 and 1 are the varint 130, which is field 16 with wire type 2, so each pass wraps what it
  // has in one more length-prefixed next; nested(1) is 130, 1, 0.
  ASSERT_EQ(Run(R"lua(
    assert(pb.register(g_all) == 2)
    function varint(n)
      local s = ''
      while n >= 128 do s = s .. string.char(n % 128 + 128); n = math.floor(n / 128) end
      return s .. string.char(n)
    end
    -- n levels of Lesson.next as bytes
    function nested(n)
      local b = ''
      for i = 1, n do b = '\130\1' .. varint(#b) .. b end
      return b
    end
    return 1)lua"),
            1);
  // call is a Lua expression pasted into a chunk, and error is a piece that the message must
  // contain, not the whole of it.
  struct Case {
    const char* call;
    const char* error;
  };
  // Several values sit just past a limit: 2^32 for fixed32, 2^31 for sfixed32,
  // '9223372036854775808' for int64. Paths the module builds count from 1, as in pupils[1].grade,
  // but missing required fields count from 0, as in pupils[0].name. A table that contains itself
  // ends at the 64-level bound instead of recursing forever. Doubled backslashes leave Lua's
  // decimal escapes: '\10\3ab' announces three bytes and has two, and '\12' is an end-group tag
  // with no group open. The 1100000 zero bytes are packed one-byte values, over the bound of
  // 1048576.
  const Case kCases[] = {
      {"pb.encode('school.Nope', {})", "unknown message type 'school.Nope'"},
      {"pb.encode(5, {})", "type name expected, got number"},
      {"pb.encode('school.Lesson', 'text')", "table expected, got string"},
      {"pb.encode('school.Lesson', {nosuch = 1})", "no field 'nosuch' in school.Lesson"},
      {"pb.encode('school.Lesson', {[1] = 2})", "field names are strings; got a number key"},
      {"pb.encode('school.Lesson', {title = 5})", "school.Lesson.title: string expected, got number"},
      {"pb.encode('school.Lesson', {u32 = 1.5})", "u32: whole number from 0 in range expected, got 1.5"},
      {"pb.encode('school.Lesson', {u32 = -1})", "u32: whole number from 0 in range expected"},
      {"pb.encode('school.Lesson', {f32 = 2^32})", "4294967296 is out of the range of fixed32"},
      {"pb.encode('school.Lesson', {sf32 = 2^31})", "2147483648 is out of the range of sfixed32"},
      {"pb.encode('school.Lesson', {s32 = 0/0})", "s32: whole number in range expected, got"},
      {"pb.encode('school.Lesson', {big = 2^63})", "big: whole number in range expected"},
      {"pb.encode('school.Lesson', {big = '12x'})", "decimal whole number expected, got '12x'"},
      {"pb.encode('school.Lesson', {big = '9223372036854775808'})", "decimal whole number expected"},
      {"pb.encode('school.Lesson', {ubig = '-1'})", "decimal whole number from 0 expected"},
      {"pb.encode('school.Lesson', {u32 = '5'})", "u32: number expected, got string"},
      {"pb.encode('school.Lesson', {live = 1})", "live: boolean expected, got number"},
      {"pb.encode('school.Lesson', {length = '1'})", "length: number expected, got string"},
      {"pb.encode('school.Lesson', {pupils = {{name = 'a', grade = 'THIRD'}}})",
       "school.Lesson.pupils[1].grade: no value 'THIRD' in enum school.Grade"},
      {"pb.encode('school.Lesson', {pupils = {{name = 'a'}, {name = 'b', grade = 9}}})",
       "pupils[2].grade: no value 9 in enum school.Grade"},
      {"pb.encode('school.Pupil', {age = 3})", "missing required fields: name"},
      {"pb.encode('school.Lesson', {pupils = {{age = 1}}})", "missing required fields: pupils[0].name"},
      {"pb.encode('school.Lesson', {tags = 'x'})", "tags: a sequence {v1, v2, ...} expected, got string"},
      {"pb.encode('school.Lesson', {tags = {a = 'x'}})", "tags: a sequence {v1, v2, ...} expected: keys 1 to n only"},
      {"pb.encode('school.Lesson', {tags = {[1] = 'x', [3] = 'z'}})", "keys 1 to n only"},
      {"pb.encode('school.Lesson', {tags = {'x', 5}})", "tags[2]: string expected, got number"},
      {"pb.encode('school.Lesson', {room = 'a', seat = 1})", "of oneof place are both set"},
      {"pb.encode('school.Lesson', {marks = {[1] = 2}})", "marks[1]: string expected, got number"},
      {"pb.encode('school.Lesson', {marks = {a = 'b'}})", "marks[a]: number expected, got string"},
      {"pb.encode('school.Lesson', {next = 1})", "next: table expected, got number"},
      {"(function() local t = {} t.next = t return pb.encode('school.Lesson', t) end)()",
       "more than 64 levels of nesting"},
      {"(function() local t = {} for i = 1, 100 do t = {next = t} end return pb.encode('school.Lesson', t) end)()",
       "more than 64 levels of nesting"},
      {"(function() local s = {} for i = 1, 1100000 do s[i] = i end "
       "return pb.encode('school.Pupil', {name = 'x', scores = s}) end)()",
       "scores: more than 1048576 values"},
      {"pb.encode('school.v3.Note', {text = 'caf\\233'})", "text: text that is not UTF-8"},
      {"pb.decode('school.Lesson', {})", "string of bytes expected, got table"},
      {"pb.decode('school.Nope', '')", "unknown message type 'school.Nope'"},
      {"pb.decode('school.Lesson.ByIdEntry', '\\8\\7')", "is the entry of a map field, not a message type"},
      {"pb.decode('school.Lesson', '\\255\\255\\255')", "the bytes are not a school.Lesson message"},
      {"pb.decode('school.Lesson', '\\10\\3ab')", "the bytes are not a school.Lesson message"},
      {"pb.decode('school.Lesson', '\\12')", "the bytes are not a school.Lesson message"},
      {"pb.decode('school.Lesson', nested(100))", "the bytes are not a school.Lesson message"},
      {"pb.decode('school.v3.Note', '\\10\\1\\255')", "the bytes are not a school.v3.Note message"},
      {"pb.decode('school.Pupil', '\\16\\1')", "missing required fields: name"},
      {"pb.decode('school.Pupil', '\\10\\1a\\34' .. varint(1100000) .. string.rep('\\0', 1100000))",
       "school.Pupil: more than 1048576 values"},
      {"pb.register('\\255\\1')", "the bytes are not a FileDescriptorSet"},
      {"pb.register('')", "the descriptor set has no files"},
      {"pb.register({})", "descriptor set bytes expected, got table"},
  };
  // All cases share one Lua state and one registration, so a call that damaged the module would
  // also upset the cases after it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    // pcall puts its success flag first, so a normal return of nil and a message fills g_ok, g_v
    // and g_e in turn. The chunk itself returns nothing, hence 0.
    ASSERT_EQ(Run(std::string("g_ok, g_v, g_e = pcall(function() return ") + c.call + " end)"), 0);
    // If the call did raise, g_v holds the Lua error text, which is why it is printed here.
    EXPECT_EQ(Eval("g_ok"), "true") << Global("g_v");
    EXPECT_EQ(Eval("g_v"), "nil");
    // Matching a part lets a case stop before text that varies, such as how 0/0 is printed for
    // s32.
    EXPECT_NE(Global("g_e").find(c.error), std::string::npos) << Global("g_e");
  }
  // Depth within the bound still decodes, and the module works on after all of that.
  EXPECT_EQ(Eval("pb.decode('school.Lesson', nested(60)).next.next.title"), "untitled");
  EXPECT_EQ(Eval("pb.decode('school.Lesson', pb.encode('school.Lesson', {seat = 3})).seat"), "3");
}

}  // namespace
