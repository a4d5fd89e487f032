/*
 * Checks how script values become LuaValue objects and how doubles become 32-bit integers. Most
 * tests build a value in a bare Lua state, convert it with lua_toValue and compare type and
 * content. The refusal test instead calls the converter with another item below the value, so that
 * it can also check the stack. The last test needs no Lua state and gives RoundToInt32 its limits
 * directly.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "CCLuaEngine.h"
#include "tovel_cocos/lua_room_service.h"

extern "C" {
#include <lauxlib.h>
}

using cocos2d::LuaValue;
using cocos2d::LuaValueType;

namespace {

// Each test gets its own state, so globals such as v do not carry over between tests. No standard
// libraries are opened, so expressions can use the core language only, not string or math.
class LuaToValueTest : public ::testing::Test {
 protected:
  void SetUp() override { L = luaL_newstate(); }
  void TearDown() override { lua_close(L); }
  // The value is converted before the stack is cleared. A chunk that fails leaves its error text
  // on top, so the test goes on with that text as the value after the failure is recorded.
  LuaValue Eval(const char* expr) {
    std::string code = std::string("return ") + expr;
    EXPECT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
    LuaValue v = tovel_cocos::lua_toValue(L, -1);
    lua_settop(L, 0);
    return v;
  }
  lua_State* L = nullptr;
};

TEST_F(LuaToValueTest, ScalarsFollowTheScriptConventions) {
  // Only the field that matches the type is compared, and the others are fillers. Note that nil
  // becomes BOOLEAN false, while type NIL is kept for refused values.
  struct Case {
    const char* expr;
    LuaValueType type;
    int integer;
    bool boolean;
    const char* text;
  } cases[] = {
      {"nil", LuaValueType::BOOLEAN, 0, false, ""},
      {"true", LuaValueType::BOOLEAN, 0, true, ""},
      {"false", LuaValueType::BOOLEAN, 0, false, ""},
      {"'12'", LuaValueType::INTEGER, 12, false, ""},
      {"' 0x10 '", LuaValueType::INTEGER, 16, false, ""},
      // Rounded to nearest, halves to even (not truncated).
      {"2.5", LuaValueType::INTEGER, 2, false, ""},
      {"3.5", LuaValueType::INTEGER, 4, false, ""},
      {"2.7", LuaValueType::INTEGER, 3, false, ""},
      {"-2.5", LuaValueType::INTEGER, -2, false, ""},
      {"'abc'", LuaValueType::STRING, 0, false, "abc"},
  };
  for (const auto& c : cases) {
    LuaValue v = Eval(c.expr);
    // The type is asserted first because it decides which accessor is read next.
    ASSERT_EQ(v.getType(), c.type) << c.expr;
    if (c.type == LuaValueType::INTEGER) {
      EXPECT_EQ(v.intValue(), c.integer) << c.expr;
    } else if (c.type == LuaValueType::BOOLEAN) {
      EXPECT_EQ(v.booleanValue(), c.boolean) << c.expr;
    } else if (c.type == LuaValueType::STRING) {
      EXPECT_EQ(v.stringValue(), c.text) << c.expr;
    }
  }
}

TEST_F(LuaToValueTest, TablesBecomeDictionariesWithTextKeys) {
  // The positional items 1 and 'x' get the keys 1 and 2, which become "1" and "2". With k and
  // nested that makes four entries; the boolean key is dropped, so the size is not five.
  LuaValue v = Eval("{ 1, 'x', k = true, nested = { a = '7', [2.5] = 'f' }, [true] = 'skipped' }");
  ASSERT_EQ(v.getType(), LuaValueType::DICT);
  const auto& d = v.dictValue();
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at("1").intValue(), 1);
  EXPECT_EQ(d.at("2").stringValue(), "x");
  EXPECT_TRUE(d.at("k").booleanValue());
  const auto& nested = d.at("nested").dictValue();
  EXPECT_EQ(nested.at("a").intValue(), 7);
  // Rounding applies to values, not to keys: 2.5 as a key stays "2.5", though as a value it would
  // become 2.
  EXPECT_EQ(nested.at("2.5").stringValue(), "f");
}

TEST_F(LuaToValueTest, OtherTypesPrintTheirTypeAndGiveZero) {
  // The message goes to standard output, so the capture has to enclose the conversion. The 6
  // looked for below is Lua's type code for a function.
  testing::internal::CaptureStdout();
  LuaValue v = Eval("function() end");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(v.getType(), LuaValueType::INTEGER);
  EXPECT_EQ(v.intValue(), 0);
  EXPECT_NE(out.find("error in lua_toValue 6"), std::string::npos) << out;
}

// Values a careless script may hand over: each is refused (type NIL, the reason
// logged) without touching memory it does not own, and the stack is left as it was.
TEST_F(LuaToValueTest, CyclicDeepHugeAndNonIntegerValuesAreRefused) {
  // The depth counts the outermost table: one table plus 99 loop steps is 100 levels and passes,
  // one more step is refused. Sharing a table is allowed as long as the walk ends within the
  // bounds.
  struct Case {
    const char* name;
    const char* build;  // leaves the value in global v
    bool accepted;
  } cases[] = {
      {"nested 60 deep", "v = {} local t = v for i = 1, 59 do t.x = {} t = t.x end", true},
      {"nested 100 deep", "v = {} local t = v for i = 1, 99 do t.x = {} t = t.x end", true},
      {"nested 101 deep", "v = {} local t = v for i = 1, 100 do t.x = {} t = t.x end", false},
      {"nested 5000 deep", "v = {} local t = v for i = 1, 5000 do t[1] = {} t = t[1] end", false},
      {"contains itself", "v = {a = 1} v.self = v", false},
      {"cycle further down", "v = {b = {c = {}}} v.b.c.up = v.b", false},
      {"shared table, no cycle", "local s = {k = 1} v = {a = s, b = {s, s}}", true},
      // 2^40 conversions if shared subtables were walked without a bound.
      {"shared tables doubling", "local t = {} for i = 1, 40 do t = {l = t, r = t} end v = t", false},
      {"too many values", "v = {} for i = 1, 100001 do v[i] = i end", false},
      {"NaN", "v = {room = 0/0}", false},
      {"infinity", "v = {port = 1/0}", false},
      {"minus infinity", "v = -1/0", false},
      {"above 32 bits", "v = {bitrate = 2^31}", false},
      {"largest 32-bit", "v = {bitrate = 2^31 - 1, low = -2^31}", true},
      {"texts reading as odd numbers stay texts", "v = {a = 'nan', b = 'inf', c = '1e99'}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(luaL_dostring(L, c.build), 0) << lua_tostring(L, -1);
    // The 7 sits in slot 1 and the value in slot 2. After the call both must still be there,
    // whether the value was accepted or refused.
    lua_pushinteger(L, 7);  // something of the caller's below the value
    lua_getglobal(L, "v");
    LuaValue v = tovel_cocos::lua_toValue(L, -1);
    EXPECT_EQ(v.getType() != LuaValueType::NIL, c.accepted);
    EXPECT_EQ(lua_gettop(L), 2);
    EXPECT_EQ(lua_tointeger(L, 1), 7);
    lua_settop(L, 0);
  }
  // Text that reads as a number is converted only if the number fits: '2.5' becomes 2, but '1e99'
  // stays text instead of causing a refusal.
  LuaValue texts = Eval("{a = 'nan', b = 'inf', c = '1e99', d = '2.5'}");
  ASSERT_EQ(texts.getType(), LuaValueType::DICT);
  EXPECT_EQ(texts.dictValue().at("a").stringValue(), "nan");
  EXPECT_EQ(texts.dictValue().at("c").stringValue(), "1e99");
  EXPECT_EQ(texts.dictValue().at("d").intValue(), 2);
}

// The limit applies after rounding: 2147483647.5 rounds to the even 2147483648, one above the
// largest int, and is refused.
TEST(RoundToInt32Test, RoundsHalvesToEvenAndRefusesWhatDoesNotFit) {
  struct Case {
    double in;
    bool ok;
    int out;
  } cases[] = {
      {2.5, true, 2},          {3.5, true, 4},           {2.7, true, 3},   {-2.5, true, -2},
      {2147483647.0, true, 2147483647}, {-2147483648.0, true, INT32_MIN}, {2147483647.5, false, 0},
      {-2147483649.0, false, 0}, {1e300, false, 0},       {NAN, false, 0},  {INFINITY, false, 0},
      {-INFINITY, false, 0},
  };
  for (const auto& c : cases) {
    int out = 0;
    EXPECT_EQ(tovel_cocos::RoundToInt32(c.in, &out), c.ok) << c.in;
    // What a refusal leaves in out is not checked, so the zeros in those rows carry no meaning.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
