// ActionScript: each script of the table runs as the first frame's action of a
// movie and is judged by what it traces.
#include <gtest/gtest.h>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace swftest {
namespace {

using S = std::string;

// Loads small movies built in memory. The log gathers traces, error lines and fscommands, and root
// keeps the last movie alive so that a test can go on driving it.
class SwfAction : public ::testing::Test {
 protected:
  // The extra tags go in front of the script's action, so clips they place already exist when the
  // script runs. Loading runs the first frame, so the traces are complete on return.
  std::vector<std::string> run(const as_assembler& a, std::vector<bytes> extra = {}) {
    log.traces.clear();
    log.lines.clear();
    extra.push_back(do_action(a.finish()));
    extra.push_back(show_frame());
    extra.push_back(end_tag());
    root = load_movie(movie(extra));
    return log.traces;
  }
  player_log log;
  gameswf::gc_ptr<gameswf::root> root;
};

using list = std::vector<std::string>;

TEST_F(SwfAction, ScriptsTable) {
  struct row {
    const char* name;
    as_assembler code;
    list traces;
  };
  std::vector<row> rows;
  {
    as_assembler a;
    // Operands are pushed in reading order and the top of the stack is the right-hand one: pushing
    // 5 then 9 and subtracting gives -4.
    a.push({2, 3}).op(A_ADD2).op(A_TRACE);
    // One string operand turns addition into joining, so "2" and 3 give "23" and not 5.
    a.push({S("2"), 3}).op(A_ADD2).op(A_TRACE);
    a.push({7, 2}).op(A_MODULO).op(A_TRACE);
    a.push({1, 4}).op(A_DIVIDE).op(A_TRACE);
    a.push({1.5, 2}).op(A_MULTIPLY).op(A_TRACE);
    a.push({5, 9}).op(A_SUBTRACT).op(A_TRACE);
    a.push({6, 3}).op(A_BIT_AND).op(A_TRACE);
    a.push({1, 4}).op(A_BIT_LSHIFT).op(A_TRACE);
    a.push({0, 0}).op(A_DIVIDE).op(A_TRACE);
    rows.push_back({"arithmetic", a, {"5", "23", "1", "0.25", "3", "-4", "2", "16", "NaN"}});
  }
  {
    as_assembler a;
    a.push({1, 2}).op(A_LESS2).op(A_TRACE);
    // Two strings compare by their characters, so "b" is not less than "a". The next rows show
    // that "1" equals 1 loosely but not strictly.
    a.push({S("b"), S("a")}).op(A_LESS2).op(A_TRACE);
    a.push({S("1"), 1}).op(A_EQUALS2).op(A_TRACE);
    a.push({S("1"), 1}).op(A_STRICT_EQUALS).op(A_TRACE);
    a.push({null_t{}, undefined_t{}}).op(A_EQUALS2).op(A_TRACE);
    a.push({3, 2}).op(A_GREATER).op(A_TRACE);
    a.push({true}).op(A_NOT).op(A_TRACE);
    rows.push_back({"comparisons", a, {"true", "false", "true", "false", "true", "true", "false"}});
  }
  {
    // i = 0; while (i < 5) i++; trace(i) -- with a jump back and a conditional jump out.
    as_assembler a;
    a.set_var("i", 0).label("top");
    // The test is negated because the only conditional jump is taken on true: it leaves the loop
    // once i < 5 fails, with i at 5.
    a.push({S("i")}).op(A_GET_VARIABLE).push({5}).op(A_LESS2).op(A_NOT).if_true("out");
    // The name is pushed twice. Reading the variable consumes the upper one, and the lower one
    // waits for the assignment.
    a.push({S("i"), S("i")}).op(A_GET_VARIABLE).op(A_INCREMENT).op(A_SET_VARIABLE).jump("top");
    a.label("out").trace_var("i");
    rows.push_back({"loop with jumps", a, {"5"}});
  }
  {
    as_assembler a;
    a.constant_pool({"hello", "world"}).push({constant{0}}).op(A_TRACE).push({constant{1}}).op(A_TRACE);
    rows.push_back({"constant pool", a, {"hello", "world"}});
  }
  {
    as_assembler a;
    // Storing to a register leaves the value on the stack, hence the pop. Register 200 was never
    // written and reads as undefined.
    a.push({42}).store_register(2).op(A_POP).push({reg{2}}).op(A_TRACE).push({reg{200}}).op(A_TRACE);
    rows.push_back({"registers", a, {"42", "undefined"}});
  }
  {
    as_assembler body;
    body.push({S("a")}).op(A_GET_VARIABLE).push({S("b")}).op(A_GET_VARIABLE).op(A_ADD2).op(A_RETURN);
    as_assembler a;
    a.define_function("add", {"a", "b"}, body);
    // Arguments are pushed last first, then their count, then the name. Here a is 3 and b is 4,
    // which makes 7.
    a.push({4, 3, 2, S("add")}).op(A_CALL_FUNCTION).op(A_TRACE);
    rows.push_back({"function", a, {"7"}});
  }
  {
    // function2 with registers: fact(n) = n <= 1 ? 1 : n * fact(n - 1)
    as_assembler body;
    // The parameter n arrives in register 1. For n below 2 the jump is not taken and 1 is
    // returned.
    body.push({reg{1}, 2}).op(A_LESS2).op(A_NOT).if_true("rec").push({1}).op(A_RETURN);
    // The first n stays on the stack beneath the nested call and is multiplied by its result, so a
    // call must leave its caller's stack untouched. From 6 this gives 6 * 5 * 4 * 3 * 2 * 1 = 720.
    body.label("rec").push({reg{1}}).push({reg{1}, 1}).op(A_SUBTRACT).push({1, S("fact")}).op(A_CALL_FUNCTION);
    body.op(A_MULTIPLY).op(A_RETURN);
    as_assembler a;
    a.define_function2("fact", {"n"}, 2, 0, body);
    a.push({6, 1, S("fact")}).op(A_CALL_FUNCTION).op(A_TRACE);
    rows.push_back({"recursion in registers", a, {"720"}});
  }
  {
    // o = {x: 1}; o.get = function () { return this.x + 1 }; trace(o.get()); trace(o.x)
    as_assembler method;
    method.push({S("this")}).op(A_GET_VARIABLE).push({S("x")}).op(A_GET_MEMBER).push({1}).op(A_ADD2).op(A_RETURN);
    as_assembler a;
    a.push({S("o"), S("x"), 1, 1}).op(A_INIT_OBJECT).op(A_SET_VARIABLE);
    // A function defined with an empty name is left on the stack as a value, where the member
    // assignment picks it up.
    a.push({S("o")}).op(A_GET_VARIABLE).push({S("get")}).define_function("", {}, method).op(A_SET_MEMBER);
    // The argument count goes below the object, and the method name goes on top.
    a.push({0, S("o")}).op(A_GET_VARIABLE).push({S("get")}).op(A_CALL_METHOD).op(A_TRACE);
    a.trace_var("o.x");
    a.push({S("o")}).op(A_GET_VARIABLE).op(A_TYPEOF).op(A_TRACE);
    rows.push_back({"objects and methods", a, {"2", "1", "object"}});
  }
  {
    // a = [1, 2, 3]; a.push(4); trace(a.length); trace(a); trace(a.join("-")); a[9] = "x"; trace(a.length)
    as_assembler a;
    // Elements are pushed last first, followed by their count, so 3, 2, 1, 3 builds [1,2,3].
    a.push({S("a"), 3, 2, 1, 3}).op(A_INIT_ARRAY).op(A_SET_VARIABLE);
    // The method push returns the new length, which is popped so that it does not stay on the
    // stack.
    a.push({4, 1, S("a")}).op(A_GET_VARIABLE).push({S("push")}).op(A_CALL_METHOD).op(A_POP);
    a.trace_var("a.length").trace_var("a");
    a.push({S("-"), 1, S("a")}).op(A_GET_VARIABLE).push({S("join")}).op(A_CALL_METHOD).op(A_TRACE);
    // Writing index 9 of a four-element array stretches its length to 10.
    a.push({S("a")}).op(A_GET_VARIABLE).push({S("9"), S("x")}).op(A_SET_MEMBER).trace_var("a.length");
    a.push({0, S("Array")}).op(A_NEW_OBJECT).op(A_TYPEOF).op(A_TRACE);
    rows.push_back({"arrays", a, {"4", "1,2,3,4", "1-2-3-4", "10", "object"}});
  }
  {
    // Slash and dot paths into a named clip.
    as_assembler a;
    // Each value is written in one notation and read back in the other, so both must lead to the
    // same variable.
    a.set_var("/clip:v", S("slash")).trace_var("clip.v");
    a.set_var("_root.clip.w", S("dot")).trace_var("/clip:w");
    a.trace_var("clip._name").trace_var("_root.clip._parent._name");
    a.push({S("clip")}).op(A_GET_VARIABLE).op(A_TYPEOF).op(A_TRACE);
    shape_builder s;
    s.rect(s.add_fill({0, {1, 2, 3}}), 0, 0, 100, 100);
    rows.push_back({"paths", a, {"slash", "dot", "clip", "_level0", "movieclip"}});
  }
  {
    as_assembler a;
    // Only the first four characters are compared, so the row does not depend on the version
    // number that follows them.
    a.push({S("$version")}).op(A_GET_VARIABLE).push({0, 4}).op(0x15).op(A_TRACE);
    a.push({S("abc"), S("def")}).op(A_STRING_ADD).op(A_TRACE);
    // The first "Hello" is not used by the call. It lies under the result and is removed by the
    // final pop.
    a.push({S("Hello")}).push({0, S("Hello")}).push({S("toUpperCase")}).op(A_CALL_METHOD).op(A_TRACE).op(A_POP);
    rows.push_back({"strings and $version", a, {"WIN ", "abcdef", "HELLO"}});
  }
  {
    // addProperty: a getter that answers 10 and a setter that traces.
    as_assembler getter, setter;
    getter.push({10}).op(A_RETURN);
    setter.push({S("set ")}).push({S("v")}).op(A_GET_VARIABLE).op(A_ADD2).op(A_TRACE);
    as_assembler a;
    a.push({S("o"), 0, S("Object")}).op(A_NEW_OBJECT).op(A_SET_VARIABLE);
    // The call is addProperty("p", getter, setter). With arguments pushed last first, the setter
    // is defined before the getter.
    a.define_function("", {"v"}, setter).define_function("", {}, getter).push({S("p"), 3, S("o")});
    a.op(A_GET_VARIABLE).push({S("addProperty")}).op(A_CALL_METHOD).op(A_TRACE);
    a.trace_var("o.p");
    // A plain member write must run the setter, which traces "set 5" instead of storing the value.
    a.push({S("o")}).op(A_GET_VARIABLE).push({S("p"), 5}).op(A_SET_MEMBER);
    rows.push_back({"addProperty", a, {"true", "10", "set 5"}});
  }
  {
    as_assembler body;
    body.trace_var("x");
    as_assembler a;
    a.push({S("o"), S("x"), S("inside"), 1}).op(A_INIT_OBJECT).op(A_SET_VARIABLE);
    // Inside the block x is found on the object; the same trace afterwards finds no x and gives
    // undefined.
    a.push({S("o")}).op(A_GET_VARIABLE).with_block(body);
    a.trace_var("x");
    rows.push_back({"with", a, {"inside", "undefined"}});
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    shape_builder s;
    s.rect(s.add_fill({0, {1, 2, 3}}), 0, 0, 100, 100);
    EXPECT_EQ(run(r.code, {define_sprite(5, 1, {show_frame(), end_tag()}), place_object2(place(5).named("clip"))}),
              r.traces);
    // A row must also run without logging an error, not only trace the right values.
    EXPECT_FALSE(log.has("error")) << log.all();
  }
}

// Each script breaks a different limit: the number of steps, the depth of calls and the size of
// the stack. The log must name the right one, and the movie must go on to its second frame.
TEST_F(SwfAction, RunawayScriptsAreCut) {
  struct row {
    const char* name;
    as_assembler code;
    const char* log;
  };
  std::vector<row> rows;
  {
    as_assembler a;
    a.label("top").jump("top");
    rows.push_back({"endless loop", a, "more than"});
  }
  {
    as_assembler body;
    body.push({0, S("f")}).op(A_CALL_FUNCTION).op(A_RETURN);
    as_assembler a;
    a.define_function("f", {}, body).push({0, S("f")}).op(A_CALL_FUNCTION);
    rows.push_back({"endless recursion", a, "deeper than"});
  }
  {
    as_assembler a;
    // One value is left behind per round, so the stack limit must be reached before the step limit
    // for the expected message to appear.
    a.label("top").push({1}).jump("top");
    rows.push_back({"stack growing for ever", a, "stack grew"});
  }
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    as_assembler second;
    second.trace_value(S("frame 2 runs"));
    log.lines.clear();
    log.traces.clear();
    root = load_movie(movie({do_action(r.code.finish()), show_frame(), do_action(second.finish()), show_frame(),
                             end_tag()},
                            550, 400, 2));
    ASSERT_TRUE(root);
    EXPECT_TRUE(log.has(r.log)) << log.all();
    root->advance(1);
    // The first frame traces nothing, so the list holds exactly the second frame's line.
    EXPECT_EQ(log.traces, list{"frame 2 runs"});
  }
}

TEST_F(SwfAction, DamagedCodeIsRefused) {
  // The bytes go in raw, without the assembler, which would only produce well-formed records.
  std::vector<std::pair<const char*, bytes>> rows = {
      {"record longer than the code", {0x96, 0xFF, 0x00, 0x00, 'a'}},
      {"record header cut", {0x96, 0x01}},
      {"jump before the code", {0x99, 0x02, 0x00, 0x00, 0x80}},
      {"function body past the code", {0x9B, 0x05, 0x00, 'f', 0, 0, 0, 0xFF}},
      {"unknown push type", {0x96, 0x02, 0x00, 0x63, 0x00, 0x26}},
      {"constant outside the pool", {0x88, 0x04, 0x00, 0x01, 0x00, 'a', 0, 0x96, 0x02, 0x00, 0x08, 0x07, 0x26}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first);
    log.lines.clear();
    root = load_movie(movie({do_action(r.second), show_frame(), end_tag()}));
    // Damaged code must not stop the movie from loading; it only has to leave an error in the log.
    ASSERT_TRUE(root);
    EXPECT_TRUE(log.has("error")) << log.all();
  }
}

TEST_F(SwfAction, FscommandsAndFrameControl) {
  as_assembler a;
  // The prefix is cut off and the target becomes the argument, giving the pair "quit" and "now".
  a.get_url("FSCommand:quit", "now");
  // The same request with its address and target taken from the stack. The ordinary address after
  // it must not reach the fscommand list.
  a.push({S("FSCommand:open"), S("page")}).record(0x9A, {0});
  a.get_url("http://example.invalid/", "_blank");
  a.op(A_STOP);
  as_assembler f3;
  f3.trace_value(S("three"));
  root = load_movie(movie({do_action(a.finish()), show_frame(), show_frame(), frame_label("third"),
                           do_action(f3.finish()), show_frame(), end_tag()},
                          550, 400, 3));
  ASSERT_TRUE(root);
  EXPECT_EQ(log.fscommands, (std::vector<std::pair<std::string, std::string>>{{"quit", "now"}, {"open", "page"}}));
  root->advance(1);
  // Frames count from 0 here, so after the stop an advance leaves the movie on its first frame.
  EXPECT_EQ(root->get_current_frame(), 0);  // stopped
  // Jumping to a label runs that frame's action even though the movie was stopped.
  root->goto_labeled_frame("third");
  EXPECT_EQ(log.traces, list{"three"});
}

TEST_F(SwfAction, CallMethodAndVariablesFromOutside) {
  as_assembler body;
  body.push({S("a")}).op(A_GET_VARIABLE).push({S("b")}).op(A_GET_VARIABLE).op(A_ADD2).op(A_RETURN);
  as_assembler a;
  a.define_function("join2", {"a", "b"}, body);
  root = load_movie(movie({do_action(a.finish()), show_frame(), end_tag()}));
  ASSERT_TRUE(root);
  // A string and a number join as text, so the answer is "x2". Unknown functions and variables
  // answer with an empty string.
  EXPECT_EQ(root->call_method("join2", {gameswf::as_value("x"), gameswf::as_value(2)}), "x2");
  EXPECT_EQ(root->call_method("missing", {}), "");
  // The script never declared this variable; setting it from outside creates it.
  root->set_variable("score", "12");
  EXPECT_EQ(root->get_variable("score"), "12");
  EXPECT_EQ(root->get_variable("nothing"), "");
}

}  // namespace
}  // namespace swftest
