// The movies' JSON object, called from ActionScript the way movies call it.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

using gameswf::player;
using list = std::vector<std::string>;

// Each test assembles ActionScript with the static helpers, and run() plays it as a one-frame
// movie and returns what it traced. The log is a member, so a test can also check logged errors
// after run().
class SwfJson : public ::testing::Test {
 protected:
  // Both settings are static on the player and outlive a test, so they are put back here even when
  // an assertion ends the test early.
  void TearDown() override {
    player::set_case_insensitive(true);
    player::set_builtin_json(true);
  }
  // Runs `prepare`, then traces JSON.stringify(v) or, with parse, the result of
  // JSON.parse(text) handed to `inspect`.
  list run(const as_assembler& a) {
    // Tests call run() in loops; without clearing, a later row would also see the traces of
    // earlier ones.
    log.traces.clear();
    root = load_movie(movie({do_action(a.finish()), show_frame(), end_tag()}));
    return log.traces;
  }
  // A method call takes its arguments first, then their count, the object and the method name on
  // top.
  static void stringify_var(as_assembler& a, const std::string& var) {
    a.push({S(var)}).op(A_GET_VARIABLE);
    a.push({1, S("JSON")}).op(A_GET_VARIABLE).push({S("stringify")}).op(A_CALL_METHOD).op(A_TRACE);
  }
  // The name "r" is pushed first and stays beneath the call's operands, so the final set finds it
  // under the parsed result.
  static void parse_into(as_assembler& a, const std::string& text) {
    a.push({S("r"), S(text), 1, S("JSON")}).op(A_GET_VARIABLE).push({S("parse")}).op(A_CALL_METHOD);
    a.op(A_SET_VARIABLE);
  }
  using S = std::string;
  player_log log;
  gameswf::gc_ptr<gameswf::root> root;
};

TEST_F(SwfJson, StringifyTable) {
  struct row {
    const char* name;
    as_assembler make;  // leaves the value in variable v
    std::string want;
  };
  std::vector<row> rows;
  {
    as_assembler a;
    // Members are pushed as b, a, c but expected as a, b, c: the output is ordered by name, not by
    // insertion.
    a.push({S("v"), S("b"), 1, S("a"), S("x"), S("c"), true, 3}).op(A_INIT_OBJECT).op(A_SET_VARIABLE);
    rows.push_back({"members by name", a, "{\n\t\"a\":\t\"x\",\n\t\"b\":\t1,\n\t\"c\":\ttrue\n}"});
  }
  {
    as_assembler a;
    a.push({S("v")});
    // Pushed from last to first because the top of the stack becomes element 0. Twelve elements
    // show that order is numeric; by name, 10 and 11 would come before 2.
    for (int i = 11; i >= 0; i--) a.push({i});
    a.push({12}).op(A_INIT_ARRAY).op(A_SET_VARIABLE);
    rows.push_back({"array of twelve", a, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"});
  }
  {
    as_assembler a;
    a.push({S("v"), S("length"), 1, S("toString"), 2, S("name"), S("n"), 3}).op(A_INIT_OBJECT).op(A_SET_VARIABLE);
    rows.push_back({"skip names", a, "{\n\t\"name\":\t\"n\"\n}"});
  }
  {
    as_assembler a;
    // The division leaves NaN as the value of "n", so the count of 3 covers u, n and z.
    a.push({S("v"), S("u"), undefined_t{}, S("n"), 0, 0}).op(A_DIVIDE).push({S("z"), null_t{}, 3});
    a.op(A_INIT_OBJECT).op(A_SET_VARIABLE);
    rows.push_back({"undefined, NaN and null", a, "{\n\t\"n\":\t\"NaN\",\n\t\"u\":\t\"undefined\",\n\t\"z\":\tnull\n}"});
  }
  {
    as_assembler a;
    a.set_var("v", S("text"));
    rows.push_back({"string", a, "text"});
  }
  {
    as_assembler a;
    a.set_var("v", 5);
    rows.push_back({"number", a, "5"});
  }
  {
    as_assembler a;
    a.set_var("v", null_t{});
    rows.push_back({"null", a, "null"});
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    stringify_var(r.make, "v");
    EXPECT_EQ(run(r.make), list{r.want});
  }
}

TEST_F(SwfJson, CyclicObjectFailsWithLoggedError) {
  // v = {}; v.self = v; w = [v]
  as_assembler a;
  a.push({S("v"), 0}).op(A_INIT_OBJECT).op(A_SET_VARIABLE);
  // The object, the member name and the value go on the stack in that order, making v its own
  // member.
  a.push({S("v")}).op(A_GET_VARIABLE).push({S("self"), S("v")}).op(A_GET_VARIABLE).op(A_SET_MEMBER);
  stringify_var(a, "v");
  EXPECT_EQ(run(a), list{"undefined"});
  EXPECT_TRUE(log.has("contains itself")) << log.all();
}

TEST_F(SwfJson, ParseTable) {
  struct row {
    const char* name;
    std::string text;
    std::vector<std::string> paths;  // variables traced after parsing into r
    list want;
  } rows[] = {
      {"nested object", "{\"a\": {\"b\": 1}}", {"r.a.b", "r.a"}, {"1", "[object Object]"}},
      {"array of kinds", "[1, \"s\", true, null, {\"k\": [2]}]",
       {"r.length", "r.0", "r.1", "r.2", "r.3", "r.4.k.0", "r.4.k.length"},
       {"5", "1", "s", "true", "", "2", "1"}},
      {"number stays text", "42", {"r"}, {"42"}},
      {"not json", "{oops", {"r"}, {"{oops"}},
      {"array then text", "[7] trailing", {"r.0"}, {"7"}},
  };
  // Text that yields no object or array comes back unchanged, as "42" and "{oops" do, while "[7]
  // trailing" gives the array and ignores the rest.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    as_assembler a;
    parse_into(a, r.text);
    for (const auto& p : r.paths) a.trace_var(p);
    EXPECT_EQ(run(a), r.want);
  }
}

TEST_F(SwfJson, CaseSettingAndBuiltinSwitch) {
  for (bool insensitive : {true, false}) {
    player::set_case_insensitive(insensitive);
    as_assembler a;
    parse_into(a, "{\"x\": 1, \"X\": 2}");
    a.trace_var("r.x").trace_var("r.X");
    // Ignoring case, x and X are one member and the later value 2 wins; otherwise each keeps its
    // own.
    EXPECT_EQ(run(a), insensitive ? (list{"2", "2"}) : (list{"1", "2"}));
  }
  player::set_builtin_json(false);
  as_assembler a;
  a.push({S("_root.JSON")}).op(A_GET_VARIABLE).op(A_TYPEOF).op(A_TRACE);
  EXPECT_EQ(run(a), list{"undefined"});
}

TEST_F(SwfJson, DeepNestingIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  as_assembler a;
  parse_into(a, deep);
  a.trace_var("r.length");
  // The outermost array survives with its one element even though the nesting limit was hit and
  // logged.
  EXPECT_EQ(run(a), list{"1"});
  EXPECT_TRUE(log.has("nest deeper")) << log.all();
}

}  // namespace
}  // namespace swftest
